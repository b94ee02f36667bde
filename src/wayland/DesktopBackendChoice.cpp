/*
 * Judges the session once, in isWaylandSession, and lets both the backend choice and the refusal
 * text branch on that answer, so the message fits the session that was refused.
 */
#include "wayland/DesktopBackendChoice.h"

namespace panecast::wayland {

namespace {
bool set(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

bool isWaylandSession(const SessionFacts& facts) {
    // A session type that is present decides alone: "tty" or even an empty string means not
    // Wayland, whatever WAYLAND_DISPLAY holds.
    if (facts.sessionType) return *facts.sessionType == "wayland";
    return set(facts.waylandDisplay) && !set(facts.display);
}

DesktopBackend chooseDesktopBackend(const SessionFacts& facts) {
    // A Wayland session missing any of the three conditions gets none, not x11, even when DISPLAY
    // is set.
    if (isWaylandSession(facts))
        return facts.waylandBackendBuilt && facts.screenCastPortal && set(facts.waylandDisplay) ? DesktopBackend::wayland
                                                                                                 : DesktopBackend::none;
    return set(facts.display) ? DesktopBackend::x11 : DesktopBackend::none;
}

std::string refusalLine(const SessionFacts& facts) {
    if (isWaylandSession(facts)) {
        if (!facts.waylandBackendBuilt)
            return "panecast: Panecast needs an X11 session; this is a Wayland session and this build has no "
                   "Wayland support (log in with an X11 session)";
        return "panecast: Panecast needs an X11 session or the ScreenCast portal; this Wayland session has no "
               "ScreenCast portal (install xdg-desktop-portal for your desktop, or log in with an X11 session)";
    }
    return "panecast: Panecast needs an X11 session; DISPLAY is not set";
}

}  // namespace panecast::wayland
