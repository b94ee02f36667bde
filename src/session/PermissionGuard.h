#pragma once
// The screen-recording permission as this run has seen it. The guard remembers whether the
// permission was ever seen granted and whether the user was ever asked, which is what tells
// "revoked" (granted earlier in this run, not now) from "denied" (asked in this run, never seen
// granted) and from "notDetermined" (neither). The platform's own checks are plugged in, so a
// platform with a permission service provides them and one without simply reports access.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/CaptureSessionState.h"

namespace panecast {

// The application's own permission alert, described for whoever can show a modal dialog.
struct PermissionAlert {
    enum class Style { warning = 0, informational = 1, critical = 2 };
    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // in order; the first is the default
};

// Shows the alert modally and gives the index of the pressed button (0 for the first), or a
// negative value when it was closed without one.
using PermissionAlertRunner = std::function<int(const PermissionAlert&)>;

class PermissionGuard {
public:
    struct Platform {
        // True when the process may capture the screen now; never prompts.
        std::function<bool()> preflight;
        // Asks the system to prompt the user; true when access is granted.
        std::function<bool()> request;
        // Runs an alert modally; absent: alerts are not shown.
        PermissionAlertRunner runAlert;
        // Opens the screen-recording page of the system settings; absent: nothing happens.
        std::function<void()> openScreenRecordingSettings;
    };

    explicit PermissionGuard(Platform platform);

    // The process-wide guard. This desktop has no permission service: capture is always
    // allowed, so it reports granted and never prompts.
    static const std::shared_ptr<PermissionGuard>& shared();

    // Finds the permission, prompting when it is not granted.
    ScreenRecordingPermission ensure();
    // Finds the permission without prompting.
    ScreenRecordingPermission current();
    // Shows the alert for `permission`; opens the settings when the first button is pressed.
    void presentPermissionAlert(ScreenRecordingPermission permission);
    void openScreenRecordingPreferences();

    // The user interface installs the modal dialog here.
    void setAlertRunner(PermissionAlertRunner runner) { platform_.runAlert = std::move(runner); }

    bool wasGranted() const { return wasGranted_; }
    bool hasRequestedAccess() const { return hasRequestedAccess_; }

    static PermissionAlert permissionAlert(ScreenRecordingPermission permission);

private:
    Platform platform_;
    // Both only ever turn from false to true during a run.
    bool wasGranted_ = false;
    bool hasRequestedAccess_ = false;
};

}  // namespace panecast
