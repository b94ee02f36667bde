#pragma once
// X11FramePresenter: shows frames in an X window by having the X server scale them there.
//
// A captured frame already lies in a shared-memory segment the X server can read. The presenter
// attaches that segment on a connection of its own, wraps it in a pixmap and composites it into
// the window with Render, scaled with a bilinear filter (after exact 2:1 halvings while the
// picture is at most half the frame, so a 4K screen shown small does not alias). The pixels are
// never copied back and forth, no client thread touches them, and where the X server has a GPU
// the scaling runs there. Frames in ordinary memory are copied once into a segment of our own.
// A frame at least twice the picture's size is halved once on the presenter's thread instead:
// a single-threaded X server (no GPU) would otherwise read the whole large frame while it also
// serves the capture, and lose frames for it.
//
// The window keeps what was drawn: only the tiles where a frame differs from the one the window
// shows are scaled into it (each window pixel sampled as the whole pass would). The capture says
// where a frame may differ, and only there is it compared; frames that do not say are compared
// whole. Anything that may have
// spoilt the window's content (an exposure, another window or size, the same frame handed over
// again) draws the frame whole.
//
// present() is called on the main thread and only hands the frame over: a thread of the
// presenter draws the newest frame handed over (an older one not drawn yet is dropped), waits
// until the server has drawn it and then tells the handler. The frame's memory is held until
// then, so it is never reused under the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/FramePresenter.h"

namespace panecast {

class X11FramePresenter final : public FramePresenter {
public:
    // Null when the server lacks what this needs (Render, MIT-SHM with shared pixmaps).
    static std::unique_ptr<X11FramePresenter> create(const std::string& display, Handlers handlers);
    // Presenters on the server of DISPLAY.
    static FramePresenterFactory factory();
    ~X11FramePresenter() override;
    X11FramePresenter(const X11FramePresenter&) = delete;
    X11FramePresenter& operator=(const X11FramePresenter&) = delete;

    // `windowNumber` is an X window; the size is in X pixels.
    void present(std::int64_t windowNumber, int width, int height, std::shared_ptr<const PixelBuffer> pixels,
                 std::uint64_t token) override;

    struct Statistics {
        std::uint64_t drawn = 0;
        std::uint64_t dropped = 0;
        std::uint64_t copied = 0;  // frames copied in (not in shared memory) or halved on our thread
        std::uint64_t toldChanges = 0;  // frames compared only where the capture said they changed
    };
    Statistics statistics() const;

    class Worker;

private:
    explicit X11FramePresenter(std::unique_ptr<Worker> worker);
    std::unique_ptr<Worker> worker_;
};

}  // namespace panecast
