#pragma once
// FramePacer: when a capture stream reads a frame. The one pacing rule for every stream kind,
// kept free of X so it is tested on its own with a made-up clock.
//
// - Reads are at least one minimum frame interval apart. A change (Damage, the cursor) is read
//   as soon as that allows: one that comes while the stream idles is read at once, not at the
//   next tick of a fixed schedule, so a source drawing at the stream's rate is read at that rate
//   however its frames fall against our clock.
// - While nothing changes, ticks come once per interval and are skipped, except that the last
//   delivered frame is read again once it is a refresh interval old: Damage is a hint, not a
//   promise, on some drivers. A start, a retarget or a resize forces the next frame.
// - A read that came late (a read slower than the interval, a busy server) makes the next one
//   due at once, but missed reads are not made up: a stall is followed by one frame more at
//   most, never a burst.
// - A read that could not happen (no free buffer) keeps what was pending for one interval later.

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
    // Something shown changed at `now` (steady-clock seconds) since the last read.
    void noteChange(double now);
    // The next frame is delivered whatever Damage says.
    void forceNext(double now);
    bool hasPendingChange() const { return changed_ || forced_; }

    // Steady-clock seconds of the next tick: the earliest read when a change is pending, else
    // the next idle tick.
    double nextTick() const { return hasPendingChange() ? earliest_ : next_; }
    // At or after nextTick(): whether to read a frame now. Before it: wait.
    Decision tick(double now);
    // The frame decided at the last tick went out.
    void delivered(double now) { lastDelivered_ = now; }
    // The frame decided at the last tick could not be read; it stays pending, due again a quarter
    // of an interval after that tick: a frame dropped for a window that moved or mapped a moment
    // ago, or is still being repainted, is made up within its interval instead of lost.
    void retry();

private:
    void notePending(double now);

    double interval_;
    double refresh_;
    double next_ = 0;       // the next idle tick
    double earliest_ = 0;   // the earliest the next read may be
    double pendingSince_ = 0;
    double lastDelivered_ = -1e300;
    bool changed_ = false;
    bool forced_ = false;
    double lastCaptureTick_ = 0;
    bool lastWasForced_ = false;
    bool lastWasChanged_ = false;
};

}  // namespace panecast
