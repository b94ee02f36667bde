/*
 * Keeps a single repeating timer alive by having each queued callback post the next. The scheduler
 * owns the Timer and the callbacks hold it weakly, so dropping it ends the chain.
 */
#include "sources/TimerSourceRefreshScheduler.h"

namespace panecast {

void TimerSourceRefreshScheduler::schedule(double interval, std::function<Task<void>()> operation) {
    cancel();
    auto timer = std::make_shared<Timer>();
    // Written so that NaN, which fails the comparison, also gives the minimum; 0.0002 becomes
    // 0.001 and 5 stays 5.
    timer->interval = interval >= minimumInterval ? interval : minimumInterval;
    timer->operation = std::move(operation);
    timer_ = timer;
    arm(timer);
}

void TimerSourceRefreshScheduler::cancel() {
    if (!timer_) return;
    timer_->next.cancel();
    timer_.reset();
}

void TimerSourceRefreshScheduler::arm(const std::shared_ptr<Timer>& timer) {
    std::weak_ptr<Timer> weak = timer;
    timer->next = MainQueue::current().postAfter(timer->interval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Re-arm first: the operation may cancel or replace the schedule.
        arm(self);
        // The local pointer keeps the Timer and its operation alive during this call, even if the
        // operation cancels the schedule.
        if (self->operation) spawn(self->operation());
    });
}

}  // namespace panecast
