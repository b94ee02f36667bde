#pragma once
// Where captured frames are shown: a display layer that keeps the newest frame enqueued and the
// view that draws it, fitted into the view with its aspect kept on black. The capture engine
// enqueues and flushes on the main thread; the view draws on its next paint.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>

#include "capture/FrameRendering.h"
#include "ui/FrameView.h"

namespace panecast {

// Frames replace one another: only the newest undrawn frame is kept (an older one that was never
// drawn is dropped, never shown after a newer one). A frame that cannot be drawn (no pixels, or
// a row shorter than its width) fails the layer; it then ignores frames until it is flushed.
class FrameDisplayLayer final : public DisplayLayer {
public:
    struct Statistics {
        std::uint64_t enqueued = 0;
        std::uint64_t drawn = 0;
        std::uint64_t droppedUndrawn = 0;  // replaced by a newer frame before a paint
        std::uint64_t flushes = 0;
    };

    void enqueue(const SampleBuffer& buffer) override;
    void flush() override;
    bool isFailed() const override { return failed_; }

    // The frame to draw; null when none has come since the last flush.
    const SampleBuffer* current() const { return current_ ? &*current_ : nullptr; }
    // Grows with every enqueue and flush, so a view can tell whether what it drew is still current.
    std::uint64_t generation() const { return generation_; }

    // Called by the view when it has put the current frame on screen, and when it could not.
    void frameDrawn();
    void markFailed();
    // For a view that draws elsewhere and later: the current frame was handed to the drawer (it
    // is not dropped undrawn when a newer one comes), and a frame handed over was drawn at
    // `drawnAt` or dropped by the drawer for a newer one.
    void frameHandedOver() { currentHandedOver_ = true; }
    void frameShown(const SampleBuffer& buffer, std::uint64_t generation, double drawnAt);
    void frameDroppedByDrawer() { ++stats_.droppedUndrawn; }

    Statistics statistics() const { return stats_; }
    // Told about every frame drawn, with the steady-clock second it was drawn at.
    void setFrameDrawnObserver(std::function<void(const SampleBuffer&, double drawnAt)> observer) {
        drawnObserver_ = std::move(observer);
    }
    void setNeedsDisplayHandler(std::function<void()> handler) { needsDisplay_ = std::move(handler); }

private:
    std::optional<SampleBuffer> current_;
    bool currentDrawn_ = false;
    bool currentHandedOver_ = false;
    bool failed_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t clearedGeneration_ = 0;  // the generation of the last flush
    Statistics stats_;
    std::function<void()> needsDisplay_;
    std::function<void(const SampleBuffer&, double)> drawnObserver_;
};

class FrameRenderer final : public FrameRendering {
public:
    // `presenters` serves a server view (FrameView::create).
    explicit FrameRenderer(FrameView::Backend backend = FrameView::Backend::automatic,
                           const FramePresenterFactory& presenters = {});
    ~FrameRenderer() override;
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // The view to put into the output container; it shows black until a frame comes.
    PlatformView* view() override { return widget_ ? view_ : nullptr; }
    DisplayLayer& displayLayer() override { return layer_; }
    // Removes the frame shown.
    void flush() override { layer_.flush(); }

    FrameView* frameView() const { return widget_ ? view_ : nullptr; }
    FrameDisplayLayer& frameLayer() { return layer_; }

private:
    FrameDisplayLayer layer_;
    FrameView* view_;
    QPointer<QWidget> widget_;  // owned here unless the container it sits in deletes it first
};

}  // namespace panecast
