#pragma once
// Where captured frames are shown: a display layer that keeps the newest frame enqueued and the
// view that draws it, fitted into the view with its aspect kept on black. The capture engine
// enqueues on its sample queue, straight from the capture, and flushes on the main thread; the
// view hands each frame to its drawer at once (the X server view) or draws it on its next paint.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QPointer>

#include "capture/FrameRendering.h"
#include "ui/FrameView.h"

namespace panecast {

// Frames replace one another: only the newest undrawn frame is kept (an older one that was never
// drawn is dropped, never shown after a newer one). A frame that cannot be drawn (no pixels, or
// a row shorter than its width) fails the layer; it then ignores frames until it is flushed.
// Every member may be called on any thread.
class FrameDisplayLayer final : public DisplayLayer {
public:
    struct Statistics {
        std::uint64_t enqueued = 0;
        std::uint64_t drawn = 0;
        std::uint64_t droppedUndrawn = 0;  // replaced by a newer frame before it was drawn
        std::uint64_t flushes = 0;
    };

    void enqueue(const SampleBuffer& buffer) override;
    void flush() override;
    bool isFailed() const override;

    // The frame to draw (none since the last flush) and the generation it belongs to, which grows
    // with every enqueue and flush, so a view can tell whether what it drew is still current.
    struct Current {
        std::optional<SampleBuffer> frame;
        std::uint64_t generation = 0;
    };
    Current current() const;
    std::uint64_t generation() const;

    // Told of each change, on the thread that made it, with the layer locked, so that changes
    // reach it in order: the new frame (null after a flush or a failure) and its generation. It
    // must not call the layer back. It returns whether it handed the frame to a drawer that will
    // report with frameShown() or frameDroppedByDrawer(); otherwise the frame counts as dropped
    // undrawn if a newer one replaces it before the view's frameShown().
    using Sink = std::function<bool(const SampleBuffer* frame, std::uint64_t generation)>;
    void setSink(Sink sink);
    // Tells the sink about the current frame once more (the view's window or size changed).
    void redisplay();

    // A frame of `generation` was put on screen at steady-clock second `drawnAt`. Each generation
    // counts once; one drawn before a later flush is off screen already and does not count.
    void frameShown(const SampleBuffer& buffer, std::uint64_t generation, double drawnAt);
    void frameDroppedByDrawer();
    // A drawing failure the view found itself (an OpenGL upload).
    void markFailed();
    // Told when the layer comes to hold a frame after it held none, and when a flush empties it,
    // on the thread that made the change; it must not call the layer back. A flush tells it
    // before the sink hears of the empty layer, so whoever shows the view can hide it first.
    void setHoldsFrameHandler(std::function<void(bool holdsFrame)> handler);

    Statistics statistics() const;
    // Told about every frame drawn, on the thread that reports it (the main thread for the views
    // here), with the steady-clock second it was drawn at.
    void setFrameDrawnObserver(std::function<void(const SampleBuffer&, double drawnAt)> observer);

private:
    void tellSink();

    mutable std::mutex mutex_;
    std::optional<SampleBuffer> current_;
    bool currentHandedOver_ = false;
    bool failed_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t clearedGeneration_ = 0;  // the generation of the last flush
    std::uint64_t lastShownGeneration_ = 0;
    Statistics stats_;
    Sink sink_;
    std::function<void(bool)> holdsFrame_;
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
