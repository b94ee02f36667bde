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
    if (current_ && !currentDrawn_) ++stats_.droppedUndrawn;
    current_ = buffer;
    currentDrawn_ = false;
    ++generation_;
    if (needsDisplay_) needsDisplay_();
}

void FrameDisplayLayer::flush() {
    ++stats_.flushes;
    current_.reset();
    currentDrawn_ = false;
    failed_ = false;
    ++generation_;
    if (needsDisplay_) needsDisplay_();
}

void FrameDisplayLayer::frameDrawn() {
    if (!current_ || currentDrawn_) return;  // a repaint of a frame already counted
    currentDrawn_ = true;
    ++stats_.drawn;
    if (drawnObserver_) drawnObserver_(*current_, steadySeconds());
}

void FrameDisplayLayer::markFailed() {
    failed_ = true;
    current_.reset();
    ++generation_;
}

FrameRenderer::FrameRenderer(FrameView::Backend backend) : view_(FrameView::create(layer_, backend)) {
    widget_ = view_->widget();
}

FrameRenderer::~FrameRenderer() {
    if (widget_) delete widget_.data();
}

}  // namespace panecast
