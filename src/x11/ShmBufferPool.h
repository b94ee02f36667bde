#pragma once
// ShmBufferPool: frame memory that the X server writes into directly.
//
// Each buffer is a System V shared-memory segment attached to the capture connection and, where
// the server offers shared pixmaps, wrapped in a 32-bit pixmap with a Render picture: rendering
// into the picture is rendering into the very memory we hand out, so a frame needs no copy on our
// side. Without shared pixmaps the picture is one server pixmap read back into the segment with
// an SHM GetImage; without MIT-SHM at all, with a plain GetImage into ordinary memory. The mode is
// chosen once per pool, the first time logged.
//
// A buffer goes back to the pool when the last reference to the handed-out PixelBuffer goes, on
// whatever thread that is. The pool itself (and its X resources) belongs to the capture thread;
// buffers still held downstream when it goes keep their memory until they are released.

#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/CaptureService.h"
#include "x11/X11CaptureConnection.h"

namespace panecast {

// One frame of the pool, as handed out: BGRA, alpha 255 where the source is opaque.
class ShmPixelBuffer final : public PixelBuffer {
public:
    struct Slot;
    explicit ShmPixelBuffer(std::shared_ptr<Slot> slot);
    ~ShmPixelBuffer() override;
    int width() const override;
    int height() const override;
    int bytesPerRow() const override;
    const std::uint8_t* data() const override;
    // For the capture thread only, before the buffer is handed out (the cursor is drawn in).
    std::uint8_t* mutableData();
    // The System V segment that holds the pixels, so another connection can show them straight
    // from the server's side; -1 when they are in ordinary memory.
    int sharedMemoryID() const;
    const FrameChanges* changes() const override { return changes_ ? &*changes_ : nullptr; }
    // For the capture thread only, before the buffer is handed out.
    void setChanges(FrameChanges changes) { changes_ = std::move(changes); }

private:
    friend class ShmBufferPool;
    std::shared_ptr<Slot> slot_;
    std::optional<FrameChanges> changes_;
};

class ShmBufferPool {
public:
    enum class Mode { sharedPixmap, shmImage, plain };

    // A pool of at most `capacity` buffers of width x height. Buffers are made on demand.
    static Result<std::unique_ptr<ShmBufferPool>> create(X11CaptureConnection& conn, int width, int height,
                                                         int capacity);
    ~ShmBufferPool();
    ShmBufferPool(const ShmBufferPool&) = delete;
    ShmBufferPool& operator=(const ShmBufferPool&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    Mode mode() const { return mode_; }

    // A buffer being filled: render into `picture`, then call finish().
    // Dropping it unfinished gives the buffer back.
    struct Frame {
        xcb_render_picture_t picture = 0;
        std::shared_ptr<ShmPixelBuffer> buffer;
    };
    // A free buffer; absent when all `capacity` buffers are still held downstream (skip the frame),
    // or when a new one could not be made (`error` says why). `sparingLast`: not the buffer of the
    // frame handed out last, which the new one is to be painted from in part.
    std::optional<Frame> begin(std::optional<PlatformError>* error = nullptr, bool sparingLast = false);
    // Waits until the server has written what was rendered into the frame's memory and hands
    // the buffer out. The round trip happens here.
    Result<std::shared_ptr<ShmPixelBuffer>> finish(Frame& frame);

    // Reading only what changed. With shared-memory pixmaps each buffer keeps the picture it was
    // last filled with and learns, frame by frame, where the source changed since: `changed` is
    // where it changed since the last frame began (frame coordinates; XCB_NONE when not known).
    // Returns the region the frame must be drawn in (the rest of its buffer shows the source
    // already), XCB_NONE when it must be drawn whole. Call once per frame, before drawing.
    xcb_xfixes_region_t drawingRegion(Frame& frame, xcb_xfixes_region_t changed);
    // The frame was drawn and is handed out: from here its buffer shows the source except in
    // `overdrawn` (the cursor drawn in). A buffer drawn but never handed out is drawn whole next.
    void filled(const ShmPixelBuffer& buffer, std::optional<PixelRect> overdrawn);

    // The picture of the frame handed out last, as it was handed out but for the cursor drawn
    // in: 0 when its buffer was taken for another frame since (or forgotten), and without
    // shared-memory pixmaps, where frames have no picture of their own.
    xcb_render_picture_t lastFilledPicture() const;
    // The frames handed out so far show another source than the ones to come.
    void forgetLastFilled() { lastFilled_ = nullptr; }

    // How many buffers are held downstream now.
    int held() const;

private:
    ShmBufferPool(X11CaptureConnection& conn, int width, int height, int capacity, Mode mode);
    Status setUp();
    Result<std::shared_ptr<ShmPixelBuffer::Slot>> makeSlot();

    X11CaptureConnection& conn_;
    int width_;
    int height_;
    int capacity_;
    Mode mode_;
    // The one render target of the shmImage and plain modes.
    xcb_pixmap_t pixmap_ = 0;
    xcb_render_picture_t picture_ = 0;
    std::vector<std::shared_ptr<ShmPixelBuffer::Slot>> slots_;
    ShmPixelBuffer::Slot* lastFilled_ = nullptr;
};

}  // namespace panecast
