#pragma once
// A scriptable workspace for the logic tests: the test fires activations, terminations, session
// events and mouse moves, and each reaches the installed observers at once, on the calling
// (main) thread. Attached to a FakeWindowServer, the convenience calls also change the desktop:
// activating an application makes it frontmost, moving the mouse moves the pointer, quitting an
// application removes it and its windows before the termination is announced.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "fakes/FakeWindowServer.h"
#include "platform/Workspace.h"

namespace panecast {

class FakeWorkspace : public Workspace {
public:
    FakeWorkspace() = default;
    explicit FakeWorkspace(std::shared_ptr<FakeWindowServer> windowServer) : server_(std::move(windowServer)) {}

    // ---- scripting ----
    void setInitialSessionState(InitialSessionState state) { initial_ = state; }

    // Announces an activation; with a pid and an attached server, that application becomes
    // frontmost first.
    void activateApplication(std::optional<std::int32_t> processID = std::nullopt);
    // Announces a termination as given.
    void fireTermination(const RunningApplication& app);
    // With an attached server: removes the application and its windows, then announces its
    // termination with the identity the server knew (pid, bundle identifier, name).
    void quitApplication(std::int32_t processID);
    void fireSessionEvent(SessionEvent event);
    // Announces a pointer movement; with a point and an attached server, the pointer moves first.
    void moveMouse(std::optional<Point> to = std::nullopt);

    // ---- observation ----
    std::size_t activationObserverCount() const { return activation_->size(); }
    std::size_t terminationObserverCount() const { return termination_->size(); }
    std::size_t sessionObserverCount() const { return session_->size(); }
    std::size_t mouseMonitorCount() const { return mouse_->size(); }
    int mouseMovesFired() const { return mouseMoves_; }

    // ---- Workspace ----
    Subscription observeApplicationActivation(std::function<void()> handler) override;
    Subscription observeApplicationTermination(std::function<void(const RunningApplication&)> handler) override;
    Subscription observeSessionEvents(std::function<void(SessionEvent)> handler) override;
    InitialSessionState initialSessionState() override { return initial_; }
    Subscription addMouseMovedMonitor(std::function<void()> handler) override;

private:
    template <class Fn>
    using Registry = std::map<std::uint64_t, Fn>;

    template <class Fn>
    Subscription add(const std::shared_ptr<Registry<Fn>>& registry, Fn fn) {
        auto id = nextID_++;
        registry->emplace(id, std::move(fn));
        std::weak_ptr<Registry<Fn>> weak = registry;
        return Subscription([weak, id] {
            if (auto r = weak.lock()) r->erase(id);
        });
    }
    // Calls every handler present when the event fires; a handler may end any subscription.
    template <class Fn, class... Args>
    static void fire(const std::shared_ptr<Registry<Fn>>& registry, const Args&... args) {
        std::vector<std::uint64_t> ids;
        for (auto& [id, fn] : *registry) ids.push_back(id);
        for (auto id : ids) {
            auto it = registry->find(id);
            if (it == registry->end()) continue;
            auto fn = it->second;
            fn(args...);
        }
    }

    std::shared_ptr<FakeWindowServer> server_;
    InitialSessionState initial_ = InitialSessionState::active;
    std::uint64_t nextID_ = 1;
    int mouseMoves_ = 0;
    std::shared_ptr<Registry<std::function<void()>>> activation_ = std::make_shared<Registry<std::function<void()>>>();
    std::shared_ptr<Registry<std::function<void(const RunningApplication&)>>> termination_ =
        std::make_shared<Registry<std::function<void(const RunningApplication&)>>>();
    std::shared_ptr<Registry<std::function<void(SessionEvent)>>> session_ =
        std::make_shared<Registry<std::function<void(SessionEvent)>>>();
    std::shared_ptr<Registry<std::function<void()>>> mouse_ = std::make_shared<Registry<std::function<void()>>>();
};

}  // namespace panecast
