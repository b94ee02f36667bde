#include "capture/FramePacer.h"

#include <algorithm>

namespace panecast {

namespace {
double clampInterval(double s) { return std::clamp(s, 1.0 / 240, 10.0); }
}  // namespace

FramePacer::FramePacer(double minimumInterval, double refreshInterval)
    : interval_(clampInterval(minimumInterval)), refresh_(refreshInterval) {}

void FramePacer::setMinimumInterval(double seconds, double now) {
    interval_ = clampInterval(seconds);
    next_ = std::min(next_, now + interval_);
    earliest_ = std::min(earliest_, now + interval_);
}

void FramePacer::start(double now) {
    next_ = now;
    earliest_ = now;
    changed_ = false;
    forced_ = false;
    notePending(now);
    forced_ = true;
    lastDelivered_ = -1e300;
}

void FramePacer::notePending(double now) {
    if (!hasPendingChange()) pendingSince_ = now;
}

void FramePacer::noteChange(double now) {
    notePending(now);
    changed_ = true;
}

void FramePacer::forceNext(double now) {
    notePending(now);
    forced_ = true;
}

FramePacer::Decision FramePacer::tick(double now) {
    if (now < nextTick()) return Decision::wait;
    bool stale = now - lastDelivered_ >= refresh_;
    double slot;
    if (hasPendingChange()) {
        // Due since the change came or since the last read allowed it, whichever is later.
        slot = std::max(earliest_, pendingSince_);
    } else {
        slot = next_;
        if (!stale) {
            next_ = std::max(next_ + interval_, now);
            return Decision::skip;
        }
    }
    // Behind (the read came late), the next one is due at once: the stream keeps up with the
    // rate it can reach instead of losing a whole interval each time.
    earliest_ = next_ = std::max(slot + interval_, now);
    lastCaptureTick_ = now;
    lastWasForced_ = forced_;
    lastWasChanged_ = changed_ || stale;
    forced_ = false;
    changed_ = false;
    return Decision::capture;
}

void FramePacer::retry() {
    if (!lastWasForced_ && !lastWasChanged_) return;
    earliest_ = std::min(earliest_, lastCaptureTick_ + interval_ / 4);
    if (!hasPendingChange()) pendingSince_ = earliest_;
    forced_ = forced_ || lastWasForced_;
    changed_ = changed_ || lastWasChanged_;
}

}  // namespace panecast
