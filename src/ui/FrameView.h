#pragma once
// The view that hosts the display layer: it draws the layer's current frame scaled to fit with its
// aspect kept, on black. Three ways to draw:
// - server: the window system scales the frame straight into the view's own native window (a
//   FramePresenter the desktop makes, on a thread of its own; on X11 from the shared memory the
//   frame was captured into). The client copies and scales nothing and the main thread only hands
//   frames over; with a GPU behind the server the scaling runs there. The default wherever the
//   desktop makes presenters (on X11: where the server offers Render and shared pixmaps).
// - raster: the frame's memory is scaled (FrameScaler) straight into the window's backing store,
//   which the X server then copies to the window. With a software OpenGL (Mesa llvmpipe, as on
//   Xvfb) this costs a small fraction of the OpenGL path, which adds an upload, a composition pass
//   and a read-back, all on the CPU.
// - OpenGL: the frame's memory is uploaded into a texture (BGRA, no conversion) and drawn as one
//   scaled quad; the better choice with a GPU.
// Both keep drawing while the window is parked off every screen or covered.

#include <QWidget>

#include "platform/FramePresenter.h"
#include "platform/PlatformWindow.h"

namespace panecast {

class FrameDisplayLayer;

class FrameView : public PlatformView {
public:
    enum class Backend { automatic, raster, openGL, server };

    // A new view drawing `layer`; the caller owns the widget. `automatic` takes the environment's
    // PANECAST_FRAME_VIEW ("server", "raster" or "opengl") when set, else the server where
    // `presenters` makes one, else OpenGL only with a hardware renderer. A server view without a
    // presenter draws with raster instead.
    static FrameView* create(FrameDisplayLayer& layer, Backend backend, const FramePresenterFactory& presenters = {});
    // What `automatic` resolves to on this machine with `presenters` (OpenGL's renderer is asked
    // once).
    static Backend automaticBackend(const FramePresenterFactory& presenters);

    virtual QWidget* widget() = 0;
    virtual Backend backend() const = 0;
    virtual FrameDisplayLayer& layer() = 0;
};

// The rectangle that shows a frame of `frame` pixels inside `bounds` with its aspect kept,
// centred, in whole pixels.
QRect fittedFrameRect(QSize frame, QRect bounds);

}  // namespace panecast
