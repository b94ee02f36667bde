/*
 * Keeps the frame list, event log and state flags in step under one mutex.
 */
#include "fakes/FakeRenderer.h"

namespace panecast {

void FakeDisplayLayer::enqueue(const SampleBuffer& buffer) {
    std::lock_guard guard(mutex_);
    enqueueThreads_.insert(std::this_thread::get_id());
    // The mutex is recursive, so the hook may call this layer again.
    if (onEnqueue) onEnqueue(buffer);
    enqueued.push_back(buffer);
    events.emplace_back("enqueue");
    showing_ = true;
}

void FakeDisplayLayer::flush() {
    std::function<void()> hook;
    {
        std::lock_guard guard(mutex_);
        ++flushCount;
        events.emplace_back("flush");
        failed = false;
        showing_ = false;
        // Copied under the lock but run after it, so the hook can wait for another thread using
        // this layer.
        hook = onFlush;
    }
    if (hook) hook();
}

bool FakeDisplayLayer::isFailed() const {
    std::lock_guard guard(mutex_);
    return failed;
}

std::set<std::thread::id> FakeDisplayLayer::enqueueThreads() const {
    std::lock_guard guard(mutex_);
    return enqueueThreads_;
}

}  // namespace panecast
