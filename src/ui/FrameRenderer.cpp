/*
 * Holds a single frame slot that capture fills and a view empties by drawing, with one mutex
 * guarding the slot, its generation and the counters. A change bumps the generation and is passed
 * to the sink under that lock; the view or its drawer later answers with that generation, which
 * lets late and repeated reports be told apart.
 */
#include "ui/FrameRenderer.h"

namespace panecast {

namespace {

bool drawable(const SampleBuffer& frame) {
    const PixelBuffer* p = frame.pixels.get();
    // Four bytes per pixel: a row 100 pixels wide needs at least 400 bytes, and padding beyond
    // that is fine.
    return p && p->data() && p->width() > 0 && p->height() > 0 && p->bytesPerRow() >= 4 * p->width();
}

}  // namespace

void FrameDisplayLayer::enqueue(const SampleBuffer& buffer) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    ++stats_.enqueued;
    // A frame handed to a drawer is left out, since the drawer reports its fate itself and it
    // would count twice.
    if (current_ && !currentHandedOver_ && lastShownGeneration_ != generation_) ++stats_.droppedUndrawn;
    ++generation_;
    currentHandedOver_ = false;
    const bool held = current_.has_value();
    if (drawable(buffer)) {
        current_ = buffer;
    } else {
        failed_ = true;
        current_.reset();
    }
    if (holdsFrame_ && held != current_.has_value()) holdsFrame_(current_.has_value());
    tellSink();
}

void FrameDisplayLayer::flush() {
    std::function<void(bool)> holdsFrame;
    {
        std::lock_guard lock(mutex_);
        if (current_) holdsFrame = holdsFrame_;
    }
    // Called unlocked, and before the slot is cleared, so the handler runs ahead of the sink's
    // null frame.
    if (holdsFrame) holdsFrame(false);
    std::lock_guard lock(mutex_);
    ++stats_.flushes;
    current_.reset();
    currentHandedOver_ = false;
    failed_ = false;
    ++generation_;
    // With frame 5 flushed as generation 6, a late report for 5 is below 6 and is ignored.
    clearedGeneration_ = generation_;
    tellSink();
}

bool FrameDisplayLayer::isFailed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

FrameDisplayLayer::Current FrameDisplayLayer::current() const {
    std::lock_guard lock(mutex_);
    return Current{current_, generation_};
}

std::uint64_t FrameDisplayLayer::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void FrameDisplayLayer::setSink(Sink sink) {
    // Sinks run under this lock, so once setSink(nullptr) returns none is still running; the
    // views' destructors rely on that.
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void FrameDisplayLayer::redisplay() {
    std::lock_guard lock(mutex_);
    tellSink();
}

void FrameDisplayLayer::tellSink() {
    if (!sink_) return;
    const bool handedOver = sink_(current_ ? &*current_ : nullptr, generation_);
    // Set but not reset here: a redisplay the sink declines leaves an earlier handover's report
    // still due.
    if (current_ && handedOver) currentHandedOver_ = true;
}

void FrameDisplayLayer::frameShown(const SampleBuffer& buffer, std::uint64_t generation, double drawnAt) {
    std::function<void(const SampleBuffer&, double)> observer;
    {
        std::lock_guard lock(mutex_);
        // Drawn before the clear that followed it, which the drawer shows in order after it: the
        // frame is off screen already and is not counted as shown after the clear. Generations
        // are drawn in order, so one at or below the last counted is a redraw.
        if (generation < clearedGeneration_ || generation <= lastShownGeneration_) return;
        lastShownGeneration_ = generation;
        ++stats_.drawn;
        // Copied out so that the observer runs without the lock.
        observer = drawnObserver_;
    }
    if (observer) observer(buffer, drawnAt);
}

void FrameDisplayLayer::frameDroppedByDrawer() {
    std::lock_guard lock(mutex_);
    ++stats_.droppedUndrawn;
}

void FrameDisplayLayer::setHoldsFrameHandler(std::function<void(bool holdsFrame)> handler) {
    std::lock_guard lock(mutex_);
    holdsFrame_ = std::move(handler);
}

void FrameDisplayLayer::markFailed() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    current_.reset();
    ++generation_;
    tellSink();
}

FrameDisplayLayer::Statistics FrameDisplayLayer::statistics() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void FrameDisplayLayer::setFrameDrawnObserver(std::function<void(const SampleBuffer&, double drawnAt)> observer) {
    std::lock_guard lock(mutex_);
    drawnObserver_ = std::move(observer);
}

FrameRenderer::FrameRenderer(FrameView::Backend backend, const FramePresenterFactory& presenters)
    : view_(FrameView::create(layer_, backend, presenters)) {
    widget_ = view_->widget();
}

FrameRenderer::~FrameRenderer() {
    // Runs while layer_ still exists, which the view's destructor needs to detach its sink.
    if (widget_) delete widget_.data();
}

}  // namespace panecast
