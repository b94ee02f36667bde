/*
 * Turns test calls into notifications: the attached server is changed first and the observers run
 * afterwards, so a handler that queries the server sees the new desktop. Without a server only the
 * notification happens. Handlers run inside the firing call, in the order they were registered,
 * because their ids ascend.
 */
#include "fakes/FakeWorkspace.h"

namespace panecast {

void FakeWorkspace::activateApplication(std::optional<std::int32_t> processID) {
    if (processID && server_) server_->setFrontmostPID(*processID);
    fire(activation_);
}

void FakeWorkspace::fireTermination(const RunningApplication& app) { fire(termination_, app); }

void FakeWorkspace::quitApplication(std::int32_t processID) {
    RunningApplication gone{processID, std::nullopt, std::nullopt};
    if (server_) {
        // The identity is copied before the server forgets it; an unknown process id is announced
        // with the id alone.
        if (auto app = server_->application(processID)) {
            gone.bundleIdentifier = app->bundleIdentifier;
            gone.localizedName = app->name;
        }
        server_->quitApplication(processID);
    }
    fireTermination(gone);
}

void FakeWorkspace::fireSessionEvent(SessionEvent event) { fire(session_, event); }

void FakeWorkspace::moveMouse(std::optional<Point> to) {
    if (to && server_) server_->setMouseLocation(*to);
    // Counts every announcement, even without a point or an observer.
    ++mouseMoves_;
    fire(mouse_);
}

Subscription FakeWorkspace::observeApplicationActivation(std::function<void()> handler) {
    return add(activation_, std::move(handler));
}

Subscription FakeWorkspace::observeApplicationTermination(std::function<void(const RunningApplication&)> handler) {
    return add(termination_, std::move(handler));
}

Subscription FakeWorkspace::observeSessionEvents(std::function<void(SessionEvent)> handler) {
    return add(session_, std::move(handler));
}

Subscription FakeWorkspace::addMouseMovedMonitor(std::function<void()> handler) { return add(mouse_, std::move(handler)); }

}  // namespace panecast
