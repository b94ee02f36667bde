#pragma once
// Which desktop backend a start uses: the X11 one in an X11 session, the Wayland one in a
// Wayland session whose portal offers screen casts, and none otherwise (the caller refuses in
// one line). Pure: the portal probe's answer is passed in.

#include <optional>
#include <string>

namespace panecast::wayland {

enum class DesktopBackend { x11, wayland, none };

struct SessionFacts {
    std::optional<std::string> display;         // $DISPLAY
    std::optional<std::string> waylandDisplay;  // $WAYLAND_DISPLAY
    std::optional<std::string> sessionType;     // $XDG_SESSION_TYPE
    bool screenCastPortal = false;              // the portal answers with a ScreenCast version
    bool waylandBackendBuilt = false;           // this build has the Wayland backend
};

// A Wayland session: it says so, or it has a Wayland socket and no X display. Xwayland's
// DISPLAY in a Wayland session shows only the X clients, so it does not make it an X11 one.
bool isWaylandSession(const SessionFacts& facts);

DesktopBackend chooseDesktopBackend(const SessionFacts& facts);

// The one line said when no backend fits.
std::string refusalLine(const SessionFacts& facts);

}  // namespace panecast::wayland
