#pragma once
// X11CaptureContent: what one capture stream shows (a monitor, or one window), on the stream's
// own connection. The stream's thread drives it: prepare once, hand it every X event, and ask
// it for a frame at each paced tick.

#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <optional>
#include <vector>

#include "support/PlatformError.h"
#include "capture/FrameGeometry.h"

namespace panecast {

// Where a frame's pixels come from: `source` (root coordinates) was drawn into `target`
// (frame coordinates). The cursor is placed with it.
struct FramePlacement {
    PixelRect source;
    PixelRect target;
};

class X11CaptureContent {
public:
    virtual ~X11CaptureContent() = default;

    // Finds the display or window and gets ready to read it; displayNotFound or windowNotFound
    // when it is not there.
    virtual Status prepare() = 0;

    // What an event meant for this content.
    struct EventOutcome {
        bool changed = false;  // something shown changed
        bool resized = false;  // the source's size changed: the next frame is delivered
        // A window left out of the frame moved, changed shape, or was mapped or unmapped: a
        // frame painted before this event was seen may show part of it.
        bool excludedLayoutChanged = false;
        std::optional<PlatformError> fatal;  // the source is gone: the stream stops by itself
    };
    virtual void handleEvent(const xcb_generic_event_t& event, EventOutcome& outcome) = 0;

    // The source's own size in pixels now; absent when it has nothing to show.
    virtual std::optional<PixelRect> sourceRect() = 0;

    // Checked at every paced tick: an error when the source stopped having a picture for good
    // (the stream then stops by itself), absent while it is there.
    virtual std::optional<PlatformError> unavailable(double /*now*/) { return std::nullopt; }

    // Called before a frame is read; a content that does not track where it changed starts
    // collecting changes afresh here.
    virtual void beginFrame() = 0;
    // Sets `region` (an XFixes region, frame coordinates of a width x height frame) to where the
    // picture may have changed since the last call, and starts collecting afresh. False when
    // that is not known (the first frame, a window moved): the frame is then read whole.
    virtual bool takeChanges(xcb_xfixes_region_t /*region*/, int /*width*/, int /*height*/) { return false; }
    // After the compositor said a window redirected a moment ago has not repainted all of
    // itself yet: the places of a width x height frame (frame coordinates) that would be painted
    // from what it has not repainted. Empty when the frame uses none of it; absent when the frame
    // cannot tell, and must wait.
    virtual std::optional<std::vector<PixelRect>> unsettledParts(int /*width*/, int /*height*/) { return std::nullopt; }
    // Draws one frame into `dst` (width x height), the source fitted with its aspect kept on
    // black, only inside `only` unless that is XCB_NONE. Absent when there is nothing to show
    // now (an unmapped window).
    virtual std::optional<FramePlacement> render(xcb_render_picture_t dst, int width, int height,
                                                 xcb_xfixes_region_t only) = 0;
};

}  // namespace panecast
