/*
 * Answers permission queries by running the plugged-in checks afresh and falling back on two
 * remembered flags when access is not reported. Earlier calls therefore shape later answers: once
 * ensure() or current() has seen access, a later refusal reads as revoked. The alert path keeps no
 * state and leaves the flags alone.
 */
#include "session/PermissionGuard.h"

#include "session/SessionTexts.h"

namespace panecast {

PermissionGuard::PermissionGuard(Platform platform) : platform_(std::move(platform)) {}

const std::shared_ptr<PermissionGuard>& PermissionGuard::shared() {
    // With preflight answering true, ensure() returns before reaching request; runAlert stays
    // empty until setAlertRunner() fills it.
    static const std::shared_ptr<PermissionGuard> guard = std::make_shared<PermissionGuard>(Platform{
        .preflight = [] { return true; },
        .request = [] { return true; },
        .runAlert = {},
        .openScreenRecordingSettings = {},
    });
    return guard;
}

ScreenRecordingPermission PermissionGuard::ensure() {
    if (platform_.preflight && platform_.preflight()) {
        wasGranted_ = true;
        return ScreenRecordingPermission::granted;
    }
    // Set before the prompt, so after a refusal current() gives denied rather than notDetermined.
    hasRequestedAccess_ = true;
    if (platform_.request && platform_.request()) {
        wasGranted_ = true;
        return ScreenRecordingPermission::granted;
    }
    return wasGranted_ ? ScreenRecordingPermission::revoked : ScreenRecordingPermission::denied;
}

ScreenRecordingPermission PermissionGuard::current() {
    if (platform_.preflight && platform_.preflight()) {
        wasGranted_ = true;
        return ScreenRecordingPermission::granted;
    }
    // Tested before hasRequestedAccess_: with both flags set, as when a prompt was accepted and
    // access later withdrawn, the answer is revoked.
    if (wasGranted_) return ScreenRecordingPermission::revoked;
    if (hasRequestedAccess_) return ScreenRecordingPermission::denied;
    return ScreenRecordingPermission::notDetermined;
}

PermissionAlert PermissionGuard::permissionAlert(ScreenRecordingPermission permission) {
    PermissionAlert alert;
    alert.style = PermissionAlert::Style::warning;
    alert.messageText =
        permission == ScreenRecordingPermission::revoked ? texts::permissionRevoked : texts::permissionRequired;
    alert.informativeText = texts::permissionAlertInformative;
    alert.buttons = {texts::permissionAlertOpenSettings, texts::permissionAlertLater};
    return alert;
}

void PermissionGuard::presentPermissionAlert(ScreenRecordingPermission permission) {
    if (!platform_.runAlert) return;
    // The runner may be replaced while its dialog runs; keep this one alive until it returns.
    auto run = platform_.runAlert;
    // Index 0 is the open-settings button, placed first by permissionAlert(); 1 or a negative
    // value opens nothing.
    if (run(permissionAlert(permission)) == 0) openScreenRecordingPreferences();
}

void PermissionGuard::openScreenRecordingPreferences() {
    if (platform_.openScreenRecordingSettings) platform_.openScreenRecordingSettings();
}

}  // namespace panecast
