#pragma once
// Maps points to screens and screens to display numbers. Points and frames are in screen space
// (bottom-left origin of the primary monitor).

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Screen.h"
#include "platform/WindowServer.h"

namespace panecast {

class ScreenGeometry {
public:
    // The first screen, in list order, whose frame contains the point (left and bottom edges
    // inside, right and top edges outside); none when no frame contains it.
    static std::optional<Screen> screen(Point point, const std::vector<Screen>& screens);
    // The display number of the screen; none when the screen has none.
    static std::optional<std::uint32_t> displayID(const Screen& screen);
    // The display of the screen under the pointer; else the main screen's display; else none.
    static std::optional<std::uint32_t> displayIDUnderMouse(WindowServer& windowServer);
};

}  // namespace panecast
