/*
 * Looks up the screen that holds a point and the display number that goes with a screen, and joins
 * both for the pointer's position.
 */
#include "sources/ScreenGeometry.h"

namespace panecast {

std::optional<Screen> ScreenGeometry::screen(Point point, const std::vector<Screen>& screens) {
    for (auto& s : screens) {
        if (s.frame.contains(point)) return s;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ScreenGeometry::displayID(const Screen& screen) { return screen.displayNumber; }

std::optional<std::uint32_t> ScreenGeometry::displayIDUnderMouse(WindowServer& windowServer) {
    if (auto under = screen(windowServer.mouseLocation(), windowServer.screens())) {
        // A screen without a number falls through to the main screen, just as when no frame holds
        // the pointer.
        if (auto id = displayID(*under)) return id;
    }
    if (auto main = windowServer.mainScreen()) return displayID(*main);
    return std::nullopt;
}

}  // namespace panecast
