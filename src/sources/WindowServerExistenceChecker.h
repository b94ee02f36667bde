#pragma once
// Judges a remembered manual window against the window server: gone for good when its window
// or its owner is gone or has changed hands, out of sight for now when the session is locked or
// the list cannot be read, and never condemned while the lock state is unknown.

#include <memory>
#include <unordered_set>

#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "sources/SourceVisibility.h"
#include "support/Subscription.h"

namespace panecast {

class WindowServerExistenceChecker final : public WindowExistenceChecking {
public:
    // Watches the workspace for terminated applications from now on.
    WindowServerExistenceChecker(std::shared_ptr<WindowServer> windowServer, std::shared_ptr<Workspace> workspace);

    WindowExistence existence(const ManualWindowSelection& selection, SessionLockState lockState) override;

    // Every owner seen terminating; it only grows.
    const std::unordered_set<WindowOwnerIdentity>& terminatedOwners() const { return state_->terminatedOwners; }

private:
    struct State {
        std::unordered_set<WindowOwnerIdentity> terminatedOwners;
    };
    std::shared_ptr<WindowServer> windowServer_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Subscription observer_;
};

}  // namespace panecast
