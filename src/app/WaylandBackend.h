#pragma once
// The desktop services of a Wayland session with the ScreenCast portal, as the application
// composes them: the portal session they share, the window server, workspace and capture
// service over it, and the permission as that desktop has it (the portal's chooser: granted
// unless the user cancelled it, and asked again when the user starts or retries).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/DefaultsStore.h"
#include "platform/Desktop.h"
#include "session/ScreenRecordingPermissionAccess.h"
#include "shortcuts/DesktopShortcuts.h"

namespace panecast {

namespace wayland {
class ScreenCastSession;
}

struct WaylandBackend {
    std::shared_ptr<wayland::ScreenCastSession> session;
    Desktop desktop;
    ScreenRecordingPermissionAccess permissionAccess;
};

// Whether this build has the Wayland backend.
bool haveWaylandBackend();

// The backend, or absent with the one-line reason when the session's portal offers no screen
// casts (or the build has no Wayland backend). Needs the GUI application to exist.
std::optional<WaylandBackend> makeWaylandBackend(std::shared_ptr<DefaultsStore> store, std::string& refusal);

// The hot keys as the desktop can hold them for us, for the `offered` actions: its
// GlobalShortcuts portal where it has one, else GNOME's custom keyboard shortcuts running this
// executable with --action; absent where there is neither.
std::shared_ptr<DesktopShortcuts> makeDesktopShortcuts(std::vector<ShortcutAction> offered,
                                                       std::shared_ptr<DefaultsStore> store);

// The guidance for a permission refused through the portal's chooser.
std::optional<std::string> waylandPermissionGuidance(ScreenRecordingPermission permission);

}  // namespace panecast
