#include "ui/FrameRenderer.h"

#include <chrono>

namespace panecast {

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void FrameDisplayLayer::enqueue(const SampleBuffer& buffer) {
    if (failed_) return;
    ++stats_.enqueued;
    if (current_ && !currentDrawn_ && !currentHandedOver_) ++stats_.droppedUndrawn;
    current_ = buffer;
    currentDrawn_ = false;
    currentHandedOver_ = false;
    ++generation_;
    if (needsDisplay_) needsDisplay_();
}

void FrameDisplayLayer::flush() {
    ++stats_.flushes;
    current_.reset();
    currentDrawn_ = false;
    currentHandedOver_ = false;
    failed_ = false;
    ++generation_;
    clearedGeneration_ = generation_;
    if (needsDisplay_) needsDisplay_();
}

void FrameDisplayLayer::frameDrawn() {
    if (!current_ || currentDrawn_) return;  // a repaint of a frame already counted
    currentDrawn_ = true;
    ++stats_.drawn;
    if (drawnObserver_) drawnObserver_(*current_, steadySeconds());
}

void FrameDisplayLayer::frameShown(const SampleBuffer& buffer, std::uint64_t generation, double drawnAt) {
    // Drawn before the clear that followed it, which the drawer shows in order after it: the
    // frame is off screen already and is not counted as shown after the clear.
    if (generation < clearedGeneration_) return;
    if (generation == generation_) {
        if (!current_ || currentDrawn_) return;  // a redraw of a frame already counted
        currentDrawn_ = true;
    }
    ++stats_.drawn;
    if (drawnObserver_) drawnObserver_(buffer, drawnAt);
}

void FrameDisplayLayer::markFailed() {
    failed_ = true;
    current_.reset();
    ++generation_;
}

FrameRenderer::FrameRenderer(FrameView::Backend backend, const FramePresenterFactory& presenters)
    : view_(FrameView::create(layer_, backend, presenters)) {
    widget_ = view_->widget();
}

FrameRenderer::~FrameRenderer() {
    if (widget_) delete widget_.data();
}

}  // namespace panecast
