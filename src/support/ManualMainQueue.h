#pragma once
// A main queue for tests: nothing runs until the test says so, and time is virtual, so a
// debounce or a 5-second refresh is tested in no real time and every interleaving repeats.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "support/MainQueue.h"

namespace panecast {

class ManualMainQueue final : public MainQueue {
public:
    // Installs itself as the current queue; the previous one comes back on destruction.
    ManualMainQueue();
    ~ManualMainQueue() override;
    ManualMainQueue(const ManualMainQueue&) = delete;
    ManualMainQueue& operator=(const ManualMainQueue&) = delete;

    void post(UniqueFunction<void()> fn) override;
    DelayedWork postAfter(double seconds, UniqueFunction<void()> fn) override;
    double now() const override;

    // Runs posted work, and timers already due, until none is left. Returns how many ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `seconds`, running each timer at its due time in due order
    // (ties in the order they were made) and the work they post meanwhile.
    void advance(double seconds);
    // Runs at most one posted item; false when none was pending.
    bool runOne();

    std::size_t pendingPosts() const;
    std::size_t pendingTimers() const;  // not cancelled
    // Drops all pending work without running it (what a queue going away does).
    void dropAll();

private:
    struct Timer {
        UniqueFunction<void()> fn;
        std::shared_ptr<DelayedWork::State> state;
    };
    bool runDueTimer();

    mutable std::mutex mutex_;
    std::deque<UniqueFunction<void()>> posts_;
    std::map<std::pair<double, std::uint64_t>, Timer> timers_;
    std::uint64_t seq_ = 0;
    double now_ = 1000.0;
    MainQueue* previous_ = nullptr;
};

}  // namespace panecast
