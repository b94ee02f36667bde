/*
 * Collects the texts for what a GNOME Wayland session withholds from the application.
 */
#include "wayland/WaylandLimits.h"

#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

DesktopLimits gnomeLimits(bool globalShortcutsPortal) {
    DesktopLimits limits;
    limits.focusedApplication = texts::focusedApplicationLimit;
    limits.hiddenMode = texts::hiddenModeLimit;
    limits.alwaysOnTop = texts::alwaysOnTopLimit;
    limits.borderOverlay = texts::borderOverlayLimit;
    // Depends on the session: with the portal present the field keeps its default, so no limit
    // text is set.
    if (!globalShortcutsPortal) limits.globalShortcuts = texts::globalShortcutsLimit;
    limits.outputWindowOnSharedDisplay = texts::outputWindowOnSharedDisplay;
    return limits;
}

}  // namespace panecast::wayland
