#pragma once
// The four functions through which the session controller reaches the permission service.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/CaptureSessionState.h"

namespace panecast {

class PermissionGuard;

struct ScreenRecordingPermissionAccess {
    // Finds the permission, asking the user through the system's prompt if it is not granted.
    std::function<ScreenRecordingPermission()> ensure;
    // Finds the permission without asking.
    std::function<ScreenRecordingPermission()> current;
    // Shows the application's own permission alert (modal).
    std::function<void(ScreenRecordingPermission)> presentAlert;
    // Opens the screen-recording page of the system settings.
    std::function<void()> openPreferences;
    // What to tell the user to do about a permission that is not granted, where the desktop's
    // way of granting it differs from the system settings' page; absent: the usual guidance.
    std::function<std::optional<std::string>(ScreenRecordingPermission)> guidance;

    // The system's access, through the process-wide guard.
    static ScreenRecordingPermissionAccess live();
    // Access through the given guard.
    static ScreenRecordingPermissionAccess over(std::shared_ptr<PermissionGuard> guard);
};

}  // namespace panecast
