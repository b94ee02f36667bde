#pragma once
// FramePacer: when a capture stream reads a frame. The one pacing rule for every stream kind,
// kept free of X so it is tested on its own with a made-up clock.
//
// - Ticks come on a fixed schedule of one per minimum frame interval. A late tick makes the
//   next one due at once (a stream slower than its rate goes as fast as it can), but missed
//   ticks are not made up: a stall is followed by one frame more at most, never a burst.
// - At a tick a frame is read only when something changed (Damage, the cursor), when the next
//   frame was forced (a start, a retarget, a resize) or when the last delivered frame is a
//   refresh interval old: Damage is a hint, not a promise, on some drivers.
// - A change or force seen after the decision to read waits for the next tick; a read that
//   could not happen (no free buffer) keeps what was pending.

namespace panecast {

class FramePacer {
public:
    enum class Decision { wait, skip, capture };

    explicit FramePacer(double minimumInterval = 1.0 / 30, double refreshInterval = 1.0);

    // Changes the rate; the next tick comes no later than one new interval from now.
    void setMinimumInterval(double seconds, double now);
    double minimumInterval() const { return interval_; }

    // Starts the schedule: the first tick is due at `now` and its frame is forced.
    void start(double now);
    // Something shown changed since the last read.
    void noteChange() { changed_ = true; }
    // The next frame is delivered whatever Damage says.
    void forceNext() { forced_ = true; }
    bool hasPendingChange() const { return changed_ || forced_; }

    // Steady-clock seconds of the next tick.
    double nextTick() const { return next_; }
    // At or after nextTick(): whether to read a frame now. Before it: wait.
    Decision tick(double now);
    // The frame decided at the last tick went out.
    void delivered(double now) { lastDelivered_ = now; }
    // The frame decided at the last tick could not be read; it stays pending for the next tick.
    void retry();

private:
    double interval_;
    double refresh_;
    double next_ = 0;
    double lastDelivered_ = -1e300;
    bool changed_ = false;
    bool forced_ = false;
    bool lastWasForced_ = false;
    bool lastWasChanged_ = false;
};

}  // namespace panecast
