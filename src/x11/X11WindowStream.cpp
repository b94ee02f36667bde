#include "x11/X11WindowStream.h"

#include <xcb/damage.h>

#include <chrono>
#include <string>

#include "capture/FrameGeometry.h"

namespace panecast {

namespace {
// How long a window may stay unmapped before its stream counts it as gone from the screen.
constexpr double kUnmappedGrace = 0.3;

// Monotonic, so a change of the wall clock cannot shorten or stretch the grace period. The `now`
// given to unavailable() has to come from the same clock.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The window a structure event is about; none for other events.
xcb_window_t structureWindow(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
        case XCB_MAP_NOTIFY: return reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        case XCB_UNMAP_NOTIFY: return reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
        case XCB_REPARENT_NOTIFY: return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window;
        case XCB_DESTROY_NOTIFY: return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
        default: return XCB_NONE;
    }
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}
}  // namespace

X11WindowStream::X11WindowStream(X11CaptureConnection& conn, Compositor& compositor, std::uint32_t windowID)
    : conn_(conn), compositor_(compositor), window_(windowID) {}

// Both ids are zero once the server has destroyed the objects or follow() has dropped them, so
// nothing is released twice. The flush sends the requests out even if nobody uses the connection
// afterwards.
X11WindowStream::~X11WindowStream() {
    if (damage_) xcb_damage_destroy(conn_.raw(), damage_);
    if (frame_) compositor_.releaseRedirect(frame_);
    xcb_flush(conn_.raw());
}

Status X11WindowStream::prepare() {
    xcb_connection_t* c = conn_.raw();
    if (window_ == 0 || window_ == conn_.root())
        return captureError(X11CaptureError::windowNotFound, "window " + hex(window_) + " is not a capturable window");
    // Destroy, reparent and unmap of the client itself come on its own StructureNotify.
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Events are selected before the attributes are read, so a change that comes after the read
    // still arrives as an event. The checked request also tells whether the window exists at all.
    Status s = conn_.check(xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask), "watch the window");
    if (!s) return captureError(X11CaptureError::windowNotFound, "window " + hex(window_) + " does not exist");
    auto attrs = conn_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window_));
    if (!attrs || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        return captureError(X11CaptureError::windowNotFound, "window " + hex(window_) + " cannot be captured");
    if (!conn_.extensions().composite)
        return captureError(X11CaptureError::extensionMissing, "the X server lacks Composite 0.2");
    xcb_window_t frame = compositor_.frameOf(window_);
    if (!frame) return captureError(X11CaptureError::windowNotFound, "window " + hex(window_) + " has no top level");
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE)
        return captureError(X11CaptureError::windowNotFound, "window " + hex(window_) + " is not shown");
    follow(frame);
    return Status::success();
}

void X11WindowStream::follow(xcb_window_t frame) {
    if (frame == frame_) return;
    changesKnown_ = false;
    xcb_connection_t* c = conn_.raw();
    if (damage_) xcb_damage_destroy(c, damage_);
    damage_ = 0;
    // Only the frame shown is redirected: the rest of the desktop is composited as before.
    if (frame_) compositor_.releaseRedirect(frame_);
    frame_ = frame;
    if (frame_) compositor_.acquireRedirect(frame_);
    if (frame_ && conn_.extensions().damage) {
        damage_ = conn_.newId();
        xcb_damage_create(c, damage_, frame_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
}

void X11WindowStream::handleEvent(const xcb_generic_event_t& event, EventOutcome& outcome) {
    const std::uint8_t type = event.response_type & 0x7f;
    const auto& ext = conn_.extensions();
    if (const xcb_window_t w = structureWindow(event); w && (w == window_ || w == frame_)) changesKnown_ = false;
    if (type == XCB_DESTROY_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (e.window == window_) {
            // The frame and its Damage object went with it.
            if (frame_ == window_) {
                damage_ = 0;
                frame_ = 0;
            }
            compositor_.handleEvent(event);
            outcome.fatal = captureError(X11CaptureError::windowDestroyed, "window " + hex(window_) + " was destroyed");
            return;
        }
        if (e.window == frame_) {
            damage_ = 0;
            frame_ = 0;  // its redirection went with it
        }
    }
    if (type == XCB_REPARENT_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        if (e.window == window_) {
            compositor_.handleEvent(event);
            // A window manager took the window into a new frame, or gave it up.
            follow(compositor_.frameOf(window_));
            outcome.resized = true;
            return;
        }
    }
    if (type == XCB_UNMAP_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if ((e.window == window_ || e.window == frame_) && !unmappedSince_) unmappedSince_ = steadySeconds();
    } else if (type == XCB_MAP_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        // Shown again only once both the client and its frame are mapped.
        if (e.window == window_ || e.window == frame_) {
            auto attrs = conn_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(conn_.raw(), window_));
            if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) unmappedSince_.reset();
        }
    }
    bool tree = compositor_.handleEvent(event);
    if (tree) {
        if (type == XCB_CONFIGURE_NOTIFY) {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (e.window == frame_) outcome.resized = true;  // also a move: cheap, and the cursor moves with it
        } else if (type == XCB_MAP_NOTIFY) {
            const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
            if (e.window == frame_) outcome.changed = true;
        }
        return;
    }
    if (ext.damage && type == ext.damageEvent + XCB_DAMAGE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        if (e.damage == damage_) outcome.changed = true;
    }
}

std::optional<PixelRect> X11WindowStream::sourceRect() {
    if (!frame_) return std::nullopt;
    const auto* top = compositor_.find(frame_);
    if (!top) return std::nullopt;
    return top->content;
}

// With an unmap at 10.0 s, a call at 10.2 s still returns nothing, while one at 10.5 s returns the
// windowUnmapped error. A map in between clears the time and the stream goes on.
std::optional<PlatformError> X11WindowStream::unavailable(double now) {
    if (!unmappedSince_ || now - *unmappedSince_ < kUnmappedGrace) return std::nullopt;
    return captureError(X11CaptureError::windowUnmapped, "window " + hex(window_) + " was unmapped");
}

void X11WindowStream::beginFrame() {}

bool X11WindowStream::takeChanges(xcb_xfixes_region_t region, int width, int height) {
    const auto* top = frame_ ? compositor_.find(frame_) : nullptr;
    // Only a frame that shows the window at its own size (centred on black where the frame is
    // larger, as under KWin, whose title bar is left out) has its pixels where Damage names them.
    const PixelRect to = top ? letterbox(top->content.width, top->content.height, width, height) : PixelRect{};
    const bool known = changesKnown_ && damage_ && top && to.width == top->content.width && to.height == top->content.height;
    changesKnown_ = true;
    if (!damage_) return false;
    xcb_damage_subtract(conn_.raw(), damage_, XCB_NONE, region);
    // Damage counts from inside the border; the frame shows the window from `to`'s corner.
    if (top) {
        const int dx = top->border - (top->content.x - top->outer.x) + to.x;
        const int dy = top->border - (top->content.y - top->outer.y) + to.y;
        if (dx || dy)
            xcb_xfixes_translate_region(conn_.raw(), region, static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy));
    }
    return known;
}

std::optional<FramePlacement> X11WindowStream::render(xcb_render_picture_t dst, int width, int height,
                                                      xcb_xfixes_region_t only) {
    if (!frame_ || unmappedSince_) return std::nullopt;
    const auto* top = compositor_.find(frame_);
    if (!top || !top->viewable) return std::nullopt;
    xcb_render_picture_t pic = compositor_.pictureOf(*top);
    if (!pic) return std::nullopt;
    if (only) xcb_xfixes_set_picture_clip_region(conn_.raw(), dst, only, 0, 0);
    // Where the compositing manager draws the title bar itself, the frame's pixmap holds there
    // what the screen showed when it was mapped: only the client inside is the window's own.
    const PixelRect& shown = top->content;
    PixelRect to = compositor_.paintFitted(pic, shown.width, shown.height, dst, width, height, shown.x - top->outer.x,
                                           shown.y - top->outer.y);
    if (only) xcb_xfixes_set_picture_clip_region(conn_.raw(), dst, XCB_NONE, 0, 0);
    return FramePlacement{shown, to};
}

}  // namespace panecast
