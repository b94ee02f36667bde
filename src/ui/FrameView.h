#pragma once
// The view that hosts the display layer: it draws the layer's current frame scaled to fit with its
// aspect kept, on black. Three ways to draw:
// - server: the X server scales the frame, which it already holds in shared memory, straight into
//   the view's own native window (X11FramePresenter, on a thread of its own). The client copies
//   and scales nothing and the main thread only hands frames over; with a GPU behind the X server
//   the scaling runs there. The default wherever the server offers Render and shared pixmaps.
// - raster: the frame's memory is scaled (FrameScaler) straight into the window's backing store,
//   which the X server then copies to the window. With a software OpenGL (Mesa llvmpipe, as on
//   Xvfb) this costs a small fraction of the OpenGL path, which adds an upload, a composition pass
//   and a read-back, all on the CPU.
// - OpenGL: the frame's memory is uploaded into a texture (BGRA, no conversion) and drawn as one
//   scaled quad; the better choice with a GPU.
// Both keep drawing while the window is parked off every screen or covered.

#include <QWidget>

#include "platform/PlatformWindow.h"

namespace panecast {

class FrameDisplayLayer;

class FrameView : public PlatformView {
public:
    enum class Backend { automatic, raster, openGL, server };

    // A new view drawing `layer`; the caller owns the widget. `automatic` takes the environment's
    // PANECAST_FRAME_VIEW ("server", "raster" or "opengl") when set, else the server where it can,
    // else OpenGL only with a hardware renderer. A server view that cannot reach the X server
    // draws with raster instead.
    static FrameView* create(FrameDisplayLayer& layer, Backend backend);
    // What `automatic` resolves to on this machine (decided once).
    static Backend automaticBackend();

    virtual QWidget* widget() = 0;
    virtual Backend backend() const = 0;
};

// The rectangle that shows a frame of `frame` pixels inside `bounds` with its aspect kept,
// centred, in whole pixels.
QRect fittedFrameRect(QSize frame, QRect bounds);

}  // namespace panecast
