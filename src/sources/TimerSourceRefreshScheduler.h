#pragma once
// Runs the source refresh again and again on the main queue. Each tick starts the operation as
// a task of its own and does not wait for the previous run; the coordinator drops overlaps.

#include <functional>
#include <memory>

#include "sources/SourceVisibility.h"
#include "support/MainQueue.h"

namespace panecast {

class TimerSourceRefreshScheduler final : public SourceRefreshScheduling {
public:
    TimerSourceRefreshScheduler() = default;
    ~TimerSourceRefreshScheduler() override { cancel(); }
    TimerSourceRefreshScheduler(const TimerSourceRefreshScheduler&) = delete;
    TimerSourceRefreshScheduler& operator=(const TimerSourceRefreshScheduler&) = delete;

    bool isScheduled() const override { return timer_ != nullptr; }
    // Replaces any earlier schedule; the first run comes one interval from now.
    void schedule(double interval, std::function<Task<void>()> operation) override;
    // No further runs start; a run already under way goes on.
    void cancel() override;

    // The shortest interval; shorter or invalid ones are raised to it so a tick always lies in
    // the future.
    static constexpr double minimumInterval = 0.001;

private:
    struct Timer {
        double interval = 0;
        std::function<Task<void>()> operation;
        DelayedWork next;
    };
    static void arm(const std::shared_ptr<Timer>& timer);

    std::shared_ptr<Timer> timer_;
};

}  // namespace panecast
