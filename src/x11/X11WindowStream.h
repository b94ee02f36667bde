#pragma once
// X11WindowStream: the frames of one window alone, read from its Composite pixmap, so it keeps
// showing its own pixels while other windows cover it. The window is the client a window list
// names; what is captured is the top level holding it (the frame with its decorations), the
// size a window list reports, but only the client inside where the compositing manager draws
// the decorations itself (KWin). After a resize the frame keeps the configured size with the
// window fitted into it on black until the stream is reconfigured. A destroyed window ends the
// stream with windowDestroyed. An unmapped one (minimised, withdrawn, on another desktop) has no
// picture: once it stays unmapped for a moment (a window manager taking a window into a new frame
// unmaps and maps it again at once) the stream ends with windowUnmapped, so that the last frame is
// not left on screen as if it were live. Where the window drew between frames is known from its
// Damage while the frame shows it at its own size.

#include <cstdint>
#include <optional>

#include "x11/Compositor.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureContent.h"

namespace panecast {

class X11WindowStream final : public X11CaptureContent {
public:
    X11WindowStream(X11CaptureConnection& conn, Compositor& compositor, std::uint32_t windowID);
    ~X11WindowStream() override;

    Status prepare() override;
    void handleEvent(const xcb_generic_event_t& event, EventOutcome& outcome) override;
    std::optional<PixelRect> sourceRect() override;
    std::optional<PlatformError> unavailable(double now) override;
    void beginFrame() override;
    bool takeChanges(xcb_xfixes_region_t region, int width, int height) override;
    std::optional<FramePlacement> render(xcb_render_picture_t dst, int width, int height,
                                         xcb_xfixes_region_t only) override;

private:
    void follow(xcb_window_t frame);

    X11CaptureConnection& conn_;
    Compositor& compositor_;
    xcb_window_t window_;
    xcb_window_t frame_ = 0;
    xcb_damage_damage_t damage_ = 0;
    // Whether the damage since the last takeChanges() tells every change of the picture: not
    // after the window moved, was resized, mapped or taken into another frame.
    bool changesKnown_ = false;
    // Steady-clock seconds of the unmap that took the picture away; absent while it is shown.
    std::optional<double> unmappedSince_;
};

}  // namespace panecast
