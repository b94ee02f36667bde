/*
 * Judges a window from two kinds of evidence: owners recorded as they terminate, and a window list
 * fetched anew for each query. Termination callbacks reach the record through the main queue, so a
 * query made before that hop runs relies on the live list alone. With the session unlocked, the
 * record is consulted first, then the window number, then its owner's process and bundle
 * identifiers.
 */
#include "sources/WindowServerExistenceChecker.h"

#include <algorithm>

#include "support/MainQueue.h"

namespace panecast {

WindowServerExistenceChecker::WindowServerExistenceChecker(std::shared_ptr<WindowServer> windowServer,
                                                           std::shared_ptr<Workspace> workspace)
    : windowServer_(std::move(windowServer)) {
    // Held weakly so that a hop running after the checker is destroyed finds no state and does
    // nothing.
    std::weak_ptr<State> weak = state_;
    observer_ = workspace->observeApplicationTermination([weak](const RunningApplication& app) {
        // An owner identity needs a bundle identifier, so a termination without one is not
        // recorded.
        if (!app.bundleIdentifier || app.bundleIdentifier->empty()) return;
        WindowOwnerIdentity owner{app.processID, *app.bundleIdentifier};
        postToMain([weak, owner] {
            if (auto state = weak.lock()) state->terminatedOwners.insert(owner);
        });
    });
}

WindowExistence WindowServerExistenceChecker::existence(const ManualWindowSelection& selection,
                                                        SessionLockState lockState) {
    // While locked or not known to be unlocked, nothing the window server shows is trusted.
    if (lockState == SessionLockState::locked) return WindowExistence::temporarilyUnavailable;
    if (lockState == SessionLockState::unknown) return WindowExistence::unknown;
    // Checked before the list, so a recorded owner stays terminated even if a later process
    // matches both its identifiers.
    if (state_->terminatedOwners.contains(selection.owner)) return WindowExistence::terminated;

    const auto list = windowServer_->windowList(WindowListOption::excludeDesktopElements);
    if (!list) return WindowExistence::temporarilyUnavailable;
    auto entry = std::find_if(list->begin(), list->end(),
                              [&](const WindowInfo& w) { return w.number == selection.windowID; });
    if (entry == list->end()) return WindowExistence::terminated;
    // A missing owner proves no change of hands, so the answer stays temporary.
    if (!entry->ownerPID) return WindowExistence::temporarilyUnavailable;
    // The window number now belongs to another process.
    if (*entry->ownerPID != selection.owner.processID) return WindowExistence::terminated;
    // The process identifier now belongs to another application, or the process is gone.
    const auto app = windowServer_->runningApplication(selection.owner.processID);
    if (!app || !app->bundleIdentifier || *app->bundleIdentifier != selection.owner.bundleIdentifier)
        return WindowExistence::terminated;
    return WindowExistence::exists;
}

}  // namespace panecast
