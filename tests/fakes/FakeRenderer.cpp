/*
 * Records layer calls without rendering; failed does not block enqueue(), it lasts until flush()
 * or the test resets it.
 */
#include "fakes/FakeRenderer.h"

namespace panecast {

void FakeDisplayLayer::checkThread() const {
    if (std::this_thread::get_id() != creator_) ++offThread_;
}

void FakeDisplayLayer::enqueue(const SampleBuffer& buffer) {
    checkThread();
    // Inside the callback, enqueued still holds only the earlier frames.
    if (onEnqueue) onEnqueue(buffer);
    enqueued.push_back(buffer);
    events.emplace_back("enqueue");
    showing_ = true;
}

void FakeDisplayLayer::flush() {
    checkThread();
    ++flushCount;
    events.emplace_back("flush");
    failed = false;
    showing_ = false;
}

bool FakeDisplayLayer::isFailed() const {
    checkThread();
    return failed;
}

}  // namespace panecast
