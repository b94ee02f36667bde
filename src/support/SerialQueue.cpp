/*
 * Feeds a deque of work to one owned thread, which sleeps on a condition variable while there is
 * none. Items run outside the mutex, so they can queue more.
 */
#include "support/SerialQueue.h"

#include <future>

namespace panecast {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void SerialQueue::async(UniqueFunction<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

void SerialQueue::sync() {
    std::promise<void> done;
    auto f = done.get_future();
    // Work is taken in order, so this marker runs only after everything queued earlier.
    async([&done] { done.set_value(); });
    f.wait();
}

void SerialQueue::run() {
    for (;;) {
        UniqueFunction<void()> fn;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // Woken with nothing left means stopping; while work remains, the stop flag is ignored
            // and the queue drains.
            if (work_.empty()) return;
            fn = std::move(work_.front());
            work_.pop_front();
        }
        fn();
    }
}

}  // namespace panecast
