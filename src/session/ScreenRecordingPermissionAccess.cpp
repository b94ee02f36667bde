/*
 * Builds the permission functions by forwarding each to a PermissionGuard that must not be null.
 * The lambdas share its ownership, so it lives as long as any of them.
 */
#include "session/ScreenRecordingPermissionAccess.h"

#include "session/PermissionGuard.h"

namespace panecast {

ScreenRecordingPermissionAccess ScreenRecordingPermissionAccess::live() { return over(PermissionGuard::shared()); }

ScreenRecordingPermissionAccess ScreenRecordingPermissionAccess::over(std::shared_ptr<PermissionGuard> guard) {
    // `guidance` is left empty, which stands for the usual guidance.
    return ScreenRecordingPermissionAccess{
        .ensure = [guard] { return guard->ensure(); },
        .current = [guard] { return guard->current(); },
        .presentAlert = [guard](ScreenRecordingPermission p) { guard->presentPermissionAlert(p); },
        .openPreferences = [guard] { guard->openScreenRecordingPreferences(); },
    };
}

}  // namespace panecast
