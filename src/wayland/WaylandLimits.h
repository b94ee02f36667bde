#pragma once
// What a Wayland session does not let an ordinary client do, in the words the views show.

#include "platform/Desktop.h"

namespace panecast::wayland {

// GNOME's: no focused application for other clients, no placing or stacking of our own
// windows, no layer shell for the border, global shortcuts only through their portal.
DesktopLimits gnomeLimits(bool globalShortcutsPortal);

}  // namespace panecast::wayland
