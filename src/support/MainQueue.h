#pragma once
// The one main thread that runs all logic. post() is safe from any thread; postAfter() and now()
// belong to the main thread. The application runs it on Qt's event loop; tests use
// ManualMainQueue with a virtual clock.

#include <atomic>
#include <memory>

#include "support/UniqueFunction.h"

namespace panecast {

// A handle to delayed work. Cancelling it guarantees the work never runs; dropping the handle
// does not cancel it.
class DelayedWork {
public:
    DelayedWork() = default;
    void cancel() const {
        if (state_) state_->cancelled.store(true);
    }
    bool isCancelled() const { return state_ && state_->cancelled.load(); }
    explicit operator bool() const { return state_ != nullptr; }

    struct State {
        std::atomic<bool> cancelled{false};
    };
    explicit DelayedWork(std::shared_ptr<State> s) : state_(std::move(s)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;

    // Runs fn on the main thread after the work already posted. Safe from any thread.
    virtual void post(UniqueFunction<void()> fn) = 0;
    // Runs fn on the main thread once `seconds` have passed, unless cancelled first.
    virtual DelayedWork postAfter(double seconds, UniqueFunction<void()> fn) = 0;
    // Monotonic seconds.
    virtual double now() const = 0;

    // The queue of this process; set once by the application or by each test.
    static MainQueue& current();
    static void setCurrent(MainQueue* queue);
    static bool hasCurrent();
};

// Posts to the current main queue.
inline void postToMain(UniqueFunction<void()> fn) { MainQueue::current().post(std::move(fn)); }

}  // namespace panecast
