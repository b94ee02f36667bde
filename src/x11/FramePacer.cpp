#include "x11/FramePacer.h"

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
}

void FramePacer::start(double now) {
    next_ = now;
    forced_ = true;
    changed_ = false;
    lastDelivered_ = -1e300;
}

FramePacer::Decision FramePacer::tick(double now) {
    if (now < next_) return Decision::wait;
    // Behind schedule (a read slower than the interval, a busy server), the next tick is due at
    // once: the stream keeps up with the rate it can reach instead of losing a whole interval
    // each time. Missed ticks are not made up, so a stall is followed by one frame more at most.
    next_ = std::max(next_ + interval_, now);
    bool stale = now - lastDelivered_ >= refresh_;
    if (!forced_ && !changed_ && !stale) return Decision::skip;
    lastWasForced_ = forced_;
    lastWasChanged_ = changed_ || stale;
    forced_ = false;
    changed_ = false;
    return Decision::capture;
}

void FramePacer::retry() {
    forced_ = forced_ || lastWasForced_;
    changed_ = changed_ || lastWasChanged_;
}

}  // namespace panecast
