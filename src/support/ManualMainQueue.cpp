/*
 * Runs posted work and virtual-time timers on the thread that drives it. Posts wait in a deque and
 * timers in a map ordered by due time, both under one mutex that is released before any work is
 * called, so work can post more. Posted work goes before due timers.
 */
#include "support/ManualMainQueue.h"

#include <vector>

namespace panecast {

ManualMainQueue::ManualMainQueue() {
    // Asks hasCurrent() first because current() aborts when no queue is installed.
    previous_ = MainQueue::hasCurrent() ? &MainQueue::current() : nullptr;
    MainQueue::setCurrent(this);
}

ManualMainQueue::~ManualMainQueue() {
    // Dropped while this queue is still current, so work posted by the destructors of dropped work
    // lands here and is dropped too.
    dropAll();
    MainQueue::setCurrent(previous_);
}

void ManualMainQueue::post(UniqueFunction<void()> fn) {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(fn));
}

DelayedWork ManualMainQueue::postAfter(double seconds, UniqueFunction<void()> fn) {
    auto state = std::make_shared<DelayedWork::State>();
    std::lock_guard lock(mutex_);
    // The sequence number keeps equal due times apart and in creation order; a negative delay
    // counts as zero.
    timers_.emplace(std::make_pair(now_ + (seconds > 0 ? seconds : 0), seq_++), Timer{std::move(fn), state});
    return DelayedWork(state);
}

double ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualMainQueue::runOne() {
    UniqueFunction<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (posts_.empty()) return false;
        fn = std::move(posts_.front());
        posts_.pop_front();
    }
    fn();
    return true;
}

bool ManualMainQueue::runDueTimer() {
    Timer timer;
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > now_) return false;
        timer = std::move(it->second);
        timers_.erase(it);
    }
    // A cancelled timer is skipped but still returns true, so runUntilIdle() counts it and goes on
    // to the next.
    if (!timer.state->cancelled.load()) timer.fn();
    return true;
}

std::size_t ManualMainQueue::runUntilIdle() {
    std::size_t n = 0;
    for (;;) {
        if (runOne()) {
            ++n;
            continue;
        }
        if (runDueTimer()) {
            ++n;
            continue;
        }
        return n;
    }
}

void ManualMainQueue::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + seconds;
    }
    // Pending work runs at the old time first, since it may create timers that fall before the
    // target.
    runUntilIdle();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first.first > target) break;
            // The clock stops at each due time: from 1000, advance(5) with a timer at 1002 runs it
            // at 1002, and a 2-second timer it makes then runs at 1004, before the clock ends at
            // 1005.
            if (it->first.first > now_) now_ = it->first.first;
        }
        runUntilIdle();
    }
    {
        std::lock_guard lock(mutex_);
        now_ = target;
    }
    runUntilIdle();
}

std::size_t ManualMainQueue::pendingPosts() const {
    std::lock_guard lock(mutex_);
    return posts_.size();
}

std::size_t ManualMainQueue::pendingTimers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [k, t] : timers_)
        if (!t.state->cancelled.load()) ++n;
    return n;
}

void ManualMainQueue::dropAll() {
    // Destroying queued work may post more (a dropped resumption tears its task down), so
    // repeat until nothing is left; the work is destroyed outside the lock.
    for (;;) {
        std::deque<UniqueFunction<void()>> posts;
        std::map<std::pair<double, std::uint64_t>, Timer> timers;
        {
            std::lock_guard lock(mutex_);
            if (posts_.empty() && timers_.empty()) return;
            posts.swap(posts_);
            timers.swap(timers_);
        }
    }
}

}  // namespace panecast
