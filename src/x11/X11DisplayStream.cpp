#include "x11/X11DisplayStream.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shape.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "capture/StackVisibility.h"
#include "support/Log.h"

#include "x11/X11Monitors.h"

namespace panecast {

namespace {

// How long a compositing manager may take to show a changed layout: a frame read meanwhile may
// still show windows where they were, and only its repaint of those places tells they changed.
constexpr std::chrono::seconds kCompositorCatchUp{1};

const Logger& streamLog() {
    static const Logger log("com.fernquay.panecast", "capture-stream");
    return log;
}

}  // namespace

// Sends nothing to the server; that starts in prepare. The connection and the compositor are held
// by reference and the destructor uses both, so they must outlive the stream.
X11DisplayStream::X11DisplayStream(X11CaptureConnection& conn, Compositor& compositor, std::uint32_t displayID,
                                   std::vector<std::uint32_t> excludedWindows)
    : conn_(conn), compositor_(compositor), displayID_(displayID), excludedWindows_(std::move(excludedWindows)) {}

X11DisplayStream::~X11DisplayStream() {
    xcb_connection_t* c = conn_.raw();
    while (!tracked_.empty()) untrack(tracked_.begin()->first, true);
    if (damage_) xcb_damage_destroy(c, damage_);
    if (scratchRegion_) xcb_xfixes_destroy_region(c, scratchRegion_);
    if (paintedRegion_) xcb_xfixes_destroy_region(c, paintedRegion_);
    if (restRegion_) xcb_xfixes_destroy_region(c, restRegion_);
    if (rootPicture_) xcb_render_free_picture(c, rootPicture_);
    if (scratchPicture_) xcb_render_free_picture(c, scratchPicture_);
    if (scratch_) xcb_free_pixmap(c, scratch_);
    xcb_flush(c);
}

std::vector<X11DisplayStream::Monitor> X11DisplayStream::monitors(X11CaptureConnection& conn) {
    std::vector<Monitor> out;
    // Without RandR 1.5 the whole root is the one monitor, named as the window server names it.
    const Monitor wholeRoot{monitorDisplayNumber("screen"), PixelRect{0, 0, conn.rootWidth(), conn.rootHeight()}};
    // The same fallback serves a server that lacks RandR 1.5 and a query that fails, so the caller
    // still finds one monitor.
    if (!conn.extensions().randr15) return {wholeRoot};
    xcb_connection_t* c = conn.raw();
    auto r = conn.reply(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, conn.root(), 1));
    if (!r) return {wholeRoot};
    // All names are requested before the first reply is awaited, so several monitors cost about
    // one round trip instead of one each. names and rects grow together, so index i means the same
    // monitor in both.
    std::vector<xcb_get_atom_name_cookie_t> names;
    std::vector<PixelRect> rects;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        names.push_back(xcb_get_atom_name(c, it.data->name));
        rects.push_back(PixelRect{it.data->x, it.data->y, it.data->width, it.data->height});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto n = conn.reply(xcb_get_atom_name_reply, names[i]);
        // A monitor whose name cannot be read is left out, as its display number is derived from
        // the name. To the callers here it then looks like a monitor that does not exist.
        if (!n) continue;
        // The name in the reply is not null-terminated, so its length has to be passed.
        std::string name(xcb_get_atom_name_name(n.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(n.get())));
        out.push_back(Monitor{monitorDisplayNumber(name), rects[i]});
    }
    return out;
}

Status X11DisplayStream::prepare() {
    bool found = false;
    for (const auto& m : monitors(conn_)) {
        if (m.displayID == displayID_) {
            area_ = m.rect;
            found = true;
            break;
        }
    }
    if (!found) return captureError(X11CaptureError::displayNotFound, "no monitor has display number " + std::to_string(displayID_));
    xcb_connection_t* c = conn_.raw();
    rootPicture_ = conn_.newId();
    std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_pictformat_t format = conn_.formatForVisual(conn_.screen().root_visual);
    if (!format) format = conn_.rgbFormat();
    xcb_render_create_picture(c, rootPicture_, conn_.root(), format, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);
    if (conn_.extensions().damage) {
        damage_ = conn_.newId();
        xcb_damage_create(c, damage_, conn_.root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        scratchRegion_ = conn_.newId();
        xcb_xfixes_create_region(c, scratchRegion_, 0, nullptr);
    }
    if (!excludedWindows_.empty()) {
        if (!conn_.extensions().composite)
            return captureError(X11CaptureError::extensionMissing, "the X server lacks Composite 0.2");
        // Their shape changes (the border ring follows what it marks) are changes of their area.
        if (conn_.extensions().shape)
            for (std::uint32_t w : excludedWindows_) xcb_shape_select_input(c, w, 1);
        paintedRegion_ = conn_.newId();
        xcb_xfixes_create_region(c, paintedRegion_, 0, nullptr);
        restRegion_ = conn_.newId();
        xcb_xfixes_create_region(c, restRegion_, 0, nullptr);
    }
    resolveExcluded();
    // Redirected before the first frame, so the windows below ours have pixmaps to paint from.
    updateTracking();
    return Status::success();
}

std::vector<std::vector<PixelRect>> X11DisplayStream::boundingShapes(const std::vector<const Compositor::TopLevel*>& tops) {
    std::vector<std::vector<PixelRect>> out(tops.size());
    if (!conn_.extensions().shape) {
        for (std::size_t i = 0; i < tops.size(); ++i) out[i] = {tops[i]->outer};
        return out;
    }
    xcb_connection_t* c = conn_.raw();
    std::vector<xcb_shape_get_rectangles_cookie_t> cookies;
    cookies.reserve(tops.size());
    for (const auto* t : tops) cookies.push_back(xcb_shape_get_rectangles(c, t->window, XCB_SHAPE_SK_BOUNDING));
    for (std::size_t i = 0; i < tops.size(); ++i) {
        auto r = conn_.reply(xcb_shape_get_rectangles_reply, cookies[i]);
        if (!r) continue;  // gone meanwhile
        const auto& t = *tops[i];
        const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
        int n = xcb_shape_get_rectangles_rectangles_length(r.get());
        // The bounding shape is relative to the window's inner origin, inside the border.
        for (int k = 0; k < n; ++k)
            out[i].push_back(PixelRect{t.outer.x + t.border + rects[k].x, t.outer.y + t.border + rects[k].y,
                                       rects[k].width, rects[k].height});
    }
    return out;
}

const std::vector<PixelRect>& X11DisplayStream::excludedRects() {
    if (!excludedRectsDirty_) return excludedRects_;
    excludedRectsDirty_ = false;
    excludedRects_.clear();
    if (excludedDirty_) resolveExcluded();
    std::vector<const Compositor::TopLevel*> tops;
    for (const auto& t : compositor_.topLevels())
        if (excludedFrames_.count(t.window) && t.viewable && t.outer.intersects(area_)) tops.push_back(&t);
    for (auto& shape : boundingShapes(tops)) excludedRects_.insert(excludedRects_.end(), shape.begin(), shape.end());
    return excludedRects_;
}

void X11DisplayStream::untrack(xcb_window_t window, bool exists) {
    auto it = tracked_.find(window);
    if (it == tracked_.end()) return;
    if (exists && it->second) xcb_damage_destroy(conn_.raw(), it->second);
    trackedDamage_.erase(it->second);
    tracked_.erase(it);
    if (redirected_.erase(window) && exists) compositor_.releaseRedirect(window);
}

std::unordered_map<xcb_window_t, bool> X11DisplayStream::windowsToTrack() {
    std::unordered_map<xcb_window_t, bool> wanted;
    const auto& tops = compositor_.topLevels();
    // Where the excluded windows are on the monitor, with their shadows' reach: only the windows
    // meeting that may show through them or lie over them.
    PixelRect bounds;
    for (const auto& t : tops)
        if (auto it = excludedFrames_.find(t.window); it != excludedFrames_.end() && t.viewable)
            bounds = bounds.united(Compositor::grown(t.outer, it->second).intersected(area_));
    if (bounds.isEmpty()) return wanted;
    std::vector<const Compositor::TopLevel*> members;
    for (const auto& t : tops) {
        if (!t.viewable) continue;
        auto it = excludedFrames_.find(t.window);
        if (it != excludedFrames_.end() ? Compositor::grown(t.outer, it->second).intersects(bounds)
                                        : t.inputOutput && t.outer.intersects(bounds))
            members.push_back(&t);
    }
    auto shapes = boundingShapes(members);
    std::vector<StackedWindow> stack(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& t = *members[i];
        auto it = excludedFrames_.find(t.window);
        stack[i].leftOut = it != excludedFrames_.end();
        if (stack[i].leftOut && it->second > 0)
            stack[i].shape = {Compositor::grown(t.outer, it->second)};  // the shadow a compositing manager draws
        else
            stack[i].shape = std::move(shapes[i]);
        if (!(t.content == t.outer)) stack[i].own = t.content;
    }
    const StackVisibility v = visibilityThroughLeftOut(stack, area_);
    for (std::size_t i = 0; i < members.size(); ++i)
        if (v.showsThrough[i] || v.coversLeftOut[i]) wanted[members[i]->window] = v.showsThrough[i];
    return wanted;
}

void X11DisplayStream::updateTracking() {
    if (excludedDirty_) resolveExcluded();
    trackingDirty_ = false;
    if (excludedWindows_.empty()) return;
    // Redirected: the windows that show through ours, painted from their pixmaps. Watched with
    // Damage: those, and the ones lying over ours, whose drawing there the root's Damage does not
    // tell from our own windows' repaints.
    const auto wanted = windowsToTrack();
    std::vector<xcb_window_t> gone;
    for (const auto& [w, d] : tracked_)
        if (!wanted.count(w)) gone.push_back(w);
    for (xcb_window_t w : gone) untrack(w, true);
    if (!gone.empty()) changesKnown_ = false;
    for (const auto& [w, redirect] : wanted) {
        if (redirect && !redirected_.count(w)) {
            changesKnown_ = false;
            if (!compositor_.acquireRedirect(w)) continue;
            redirected_.insert(w);
        } else if (!redirect && redirected_.erase(w)) {
            changesKnown_ = false;
            compositor_.releaseRedirect(w);
        }
        if (tracked_.count(w)) continue;
        changesKnown_ = false;
        xcb_damage_damage_t d = 0;
        if (conn_.extensions().damage) {
            d = conn_.newId();
            xcb_damage_create(conn_.raw(), d, w, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
            trackedDamage_[d] = w;
        }
        tracked_[w] = d;
    }
}

// Maps the excluded windows to the top levels that hold them. Both results derived from that map,
// the rectangles and the tracking, are marked stale along with it.
void X11DisplayStream::resolveExcluded() {
    excludedDirty_ = false;
    excludedRectsDirty_ = true;
    trackingDirty_ = true;
    excludedFrames_.clear();
    for (std::uint32_t w : excludedWindows_) {
        // Several excluded windows may sit in one frame, which then keeps the largest reach; a new
        // entry starts at 0. A window without a frame is passed over until the next resolve.
        if (xcb_window_t f = compositor_.frameOf(w))
            excludedFrames_[f] = std::max(excludedFrames_[f], shadowReach(w, f));
    }
    const auto& drawing = compositor_.compositorDrawing();
    // Shared by all streams of the process, so the notice appears once. The exchange stands last
    // in the condition, so a stream with nothing to tell does not use it up.
    static std::atomic<bool> told{false};
    if (drawing.active && !excludedFrames_.empty() && !told.exchange(true)) {
        const std::string who = drawing.name.empty() ? std::string("the compositing manager") : drawing.name;
        streamLog().notice(
            drawing.decorations
                ? str(who, " draws title bars, borders and shadows of its own, which no window holds: where Panecast's "
                           "windows cover other windows on the shared monitor, the picture shows those windows without "
                           "them; keep the output window off the shared monitor to avoid it")
                : str(who, " draws shadows of its own, which no window holds: where Panecast's windows cover the "
                           "shadows of other windows on the shared monitor, the picture shows what lies beneath them"));
    }
}

int X11DisplayStream::shadowReach(xcb_window_t window, xcb_window_t frame) {
    if (!compositor_.compositorDrawing().active) return 0;
    // A window that asks for a shadow of its own names its size; the frames a window manager
    // makes get the manager's shadow, whose size no property tells.
    int reach = frame != window ? Compositor::kFrameShadowReach : 0;
    xcb_connection_t* c = conn_.raw();
    auto r = conn_.reply(xcb_get_property_reply, xcb_get_property(c, 0, window, conn_.atom("_KDE_NET_WM_SHADOW"),
                                                                  XCB_ATOM_CARDINAL, 0, 12));
    // Eight pixmaps, then the paddings top, right, bottom, left.
    if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 48) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        for (int k = 8; k < 12; ++k) reach = std::max(reach, static_cast<int>(std::min<std::uint32_t>(v[k], 512)));
    }
    return reach;
}

bool X11DisplayStream::touchesExcluded(const xcb_generic_event_t& event) const {
    xcb_window_t w = XCB_NONE;
    switch (event.response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: w = reinterpret_cast<const xcb_configure_notify_event_t&>(event).window; break;
        case XCB_MAP_NOTIFY: w = reinterpret_cast<const xcb_map_notify_event_t&>(event).window; break;
        case XCB_UNMAP_NOTIFY: w = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window; break;
        case XCB_REPARENT_NOTIFY: w = reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window; break;
        // A window is created unmapped, and one destroyed while mapped is unmapped first (with
        // its UnmapNotify): neither moves anything on screen.
        case XCB_CREATE_NOTIFY:
        case XCB_DESTROY_NOTIFY: return false;
        default: return true;  // stacking: assume the worst
    }
    if (excludedFrames_.count(w)) return true;
    for (std::uint32_t id : excludedWindows_)
        if (id == w) return true;
    return false;
}

bool X11DisplayStream::changesNothingShown(const xcb_generic_event_t& event) const {
    switch (event.response_type & 0x7f) {
        // A mapped window is unmapped to be reparented and mapped again after, each with an
        // event of its own.
        case XCB_REPARENT_NOTIFY: return true;
        // A window manager placing a window it frames before it maps it.
        case XCB_CONFIGURE_NOTIFY:
            return !compositor_.mayBeShown(reinterpret_cast<const xcb_configure_notify_event_t&>(event).window);
        default: return false;
    }
}

void X11DisplayStream::handleEvent(const xcb_generic_event_t& event, EventOutcome& outcome) {
    const std::uint8_t type = event.response_type & 0x7f;
    const auto& ext = conn_.extensions();
    if (type == XCB_DESTROY_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (e.event == conn_.root()) untrack(e.window, false);  // its Damage and redirection went with it
    }
    // Judged as of the events before this one, which the compositor is about to take in.
    const bool ours = !excludedWindows_.empty() && touchesExcluded(event);
    const bool unseen = ours && changesNothingShown(event);
    if (compositor_.handleEvent(event)) {
        trackingDirty_ = true;
        changesKnown_ = false;
        if (compositor_.compositedAsLastRead())
            screenCatchingUpUntil_ = std::chrono::steady_clock::now() + kCompositorCatchUp;
        if (type == XCB_REPARENT_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_CREATE_NOTIFY ||
            type == XCB_DESTROY_NOTIFY)
            excludedDirty_ = true;
        // Moving or mapping an excluded window changes what lies behind it.
        if (!excludedFrames_.empty()) outcome.changed = true;
        if (ours) {
            // A frame read meanwhile may show part of it, unless nothing moved on screen.
            if (!unseen) outcome.excludedLayoutChanged = true;
            excludedRectsDirty_ = true;
        }
        return;
    }
    if (ext.shape && type == ext.shapeEvent + XCB_SHAPE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_shape_notify_event_t&>(event);
        for (std::uint32_t id : excludedWindows_)
            if (id == e.affected_window) {
                excludedDirty_ = true;
                changesKnown_ = false;
                trackingDirty_ = true;
                outcome.changed = true;
                outcome.excludedLayoutChanged = true;
            }
        return;
    }
    if (ext.damage && type == ext.damageEvent + XCB_DAMAGE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        bool touches = false;
        if (e.damage == damage_) {
            PixelRect r = PixelRect{e.area.x, e.area.y, e.area.width, e.area.height}.intersected(area_);
            // Our own windows repainting themselves (the output window drawing the frame it was
            // just sent) are left out of the picture: no change.
            touches = !r.isEmpty() && (excludedWindows_.empty() || !coveredBy(r, excludedRects()));
        } else if (auto it = trackedDamage_.find(e.damage); it != trackedDamage_.end()) {
            // A watched window drew: it matters where it shows through an excluded window, the
            // rest reaches the root's own Damage.
            // While the tree is to be read again, its drawing counts as a change rather than
            // cost a read of the tree per event: a window moved as fast as a client can would
            // otherwise keep the thread from reading any frame.
            const auto* t = compositor_.treeChanged() ? nullptr : compositor_.find(it->second);
            if (!t) {
                touches = true;
                changesKnown_ = false;
            } else {
                PixelRect r{t->outer.x + t->border + e.area.x, t->outer.y + t->border + e.area.y, e.area.width,
                            e.area.height};
                r = r.intersected(area_);
                for (const PixelRect& x : excludedRects())
                    if (r.intersects(x)) touches = true;
            }
        } else {
            return;
        }
        if (touches)
            outcome.changed = true;
        else if (e.damage == damage_ || !redirected_.count(trackedDamage_[e.damage]))
            dismiss(e.damage, e.area);  // so the next change here is reported again
        // A redirected window's drawing stays for the next frame to read: the root's report of
        // it is too coarse (the root's Damage still says that it drew).
        return;
    }
    bool screenChanged = false;
    if (ext.randr15 && (type == ext.randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == ext.randrEvent + XCB_RANDR_NOTIFY)) {
        if (type == ext.randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
            const auto& e = reinterpret_cast<const xcb_randr_screen_change_notify_event_t&>(event);
            conn_.setRootSize(e.width, e.height);
        }
        screenChanged = true;
    }
    if (type == XCB_CONFIGURE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (e.window == conn_.root()) {
            conn_.setRootSize(e.width, e.height);
            screenChanged = true;
        }
    }
    if (!screenChanged) return;
    for (const auto& m : monitors(conn_)) {
        if (m.displayID != displayID_) continue;
        if (m.rect.width != area_.width || m.rect.height != area_.height) outcome.resized = true;
        if (!(m.rect == area_)) {
            outcome.changed = true;
            trackingDirty_ = true;
            changesKnown_ = false;
        }
        area_ = m.rect;
        return;
    }
    outcome.fatal = captureError(X11CaptureError::displayRemoved, "the monitor went away");
}

void X11DisplayStream::dismiss(xcb_damage_damage_t damage, const xcb_rectangle_t& area) {
    // Only what the report said: damage added since, elsewhere, was reported on its own, and a
    // frame still has to read it.
    xcb_xfixes_set_region(conn_.raw(), scratchRegion_, 1, &area);
    xcb_damage_subtract(conn_.raw(), damage, scratchRegion_, XCB_NONE);
}

void X11DisplayStream::beginFrame() {
    if (trackingDirty_) updateTracking();
}

bool X11DisplayStream::takeChanges(xcb_xfixes_region_t region, int width, int height) {
    const std::uint64_t wallpaper = compositor_.wallpaperChanges();
    bool known = changesKnown_ && width == area_.width && height == area_.height && wallpaper == wallpaperChanges_;
    changesKnown_ = true;
    wallpaperChanges_ = wallpaper;
    if (!damage_) return false;
    xcb_connection_t* c = conn_.raw();
    // What the screen shows, and what the watched windows drew (painted where ours cover them).
    xcb_damage_subtract(c, damage_, XCB_NONE, region);
    xcb_xfixes_translate_region(c, region, static_cast<std::int16_t>(-area_.x), static_cast<std::int16_t>(-area_.y));
    if (!excludedWindows_.empty()) {
        // Where ours lie the picture is painted from the windows below them (and shows those
        // above), whose own Damage tells their drawing: the screen's there is our own repainting.
        std::vector<xcb_rectangle_t> ours;
        for (const PixelRect& r : excludedRects()) {
            const PixelRect f = r.translated(-area_.x, -area_.y).intersected(PixelRect{0, 0, width, height});
            if (!f.isEmpty())
                ours.push_back(xcb_rectangle_t{static_cast<std::int16_t>(f.x), static_cast<std::int16_t>(f.y),
                                               static_cast<std::uint16_t>(f.width), static_cast<std::uint16_t>(f.height)});
        }
        if (!ours.empty()) {
            xcb_xfixes_set_region(c, scratchRegion_, static_cast<std::uint32_t>(ours.size()), ours.data());
            xcb_xfixes_subtract_region(c, region, scratchRegion_, region);
        }
    }
    // The server reports a redirected window's drawing on the screen as the box around all it
    // drew since it last showed it (a band and a bar make the whole window): where such a window
    // shows, its own Damage (below) tells better what changed. Not while a compositing manager
    // catches up with a changed layout: there its repaint is the change (the place a window left,
    // read a moment before, still showed that window).
    const auto& tops = compositor_.topLevels();
    const bool catchingUp = std::chrono::steady_clock::now() < screenCatchingUpUntil_;
    for (std::size_t i = 0; i < tops.size() && !catchingUp; ++i) {
        const auto& t = tops[i];
        const auto tr = tracked_.find(t.window);
        if (!t.viewable || !redirected_.count(t.window) || tr == tracked_.end() || !tr->second) continue;
        const xcb_xfixes_region_t shows = compositor_.shapeRegion(t, area_);
        for (std::size_t k = i + 1; k < tops.size(); ++k) {
            if (!tops[k].viewable || !tops[k].outer.intersects(t.outer)) continue;
            const xcb_xfixes_region_t above = compositor_.shapeRegion(tops[k], area_);
            xcb_xfixes_subtract_region(c, shows, above, shows);
            xcb_xfixes_destroy_region(c, above);
        }
        xcb_xfixes_subtract_region(c, region, shows, region);
        xcb_xfixes_destroy_region(c, shows);
    }
    for (const auto& [w, d] : tracked_) {
        if (!d) continue;
        xcb_damage_subtract(c, d, XCB_NONE, scratchRegion_);
        const auto* t = compositor_.find(w);
        if (!t) {
            known = false;
            continue;
        }
        xcb_xfixes_translate_region(c, scratchRegion_, static_cast<std::int16_t>(t->outer.x + t->border - area_.x),
                                    static_cast<std::int16_t>(t->outer.y + t->border - area_.y));
        xcb_xfixes_union_region(c, region, scratchRegion_, region);
    }
    const xcb_rectangle_t frame{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_xfixes_set_region(c, scratchRegion_, 1, &frame);
    xcb_xfixes_intersect_region(c, region, scratchRegion_, region);
    return known;
}

std::optional<std::vector<PixelRect>> X11DisplayStream::unsettledParts(int width, int height) {
    if (width != area_.width || height != area_.height) return std::nullopt;  // fitted: not worth telling
    // Only where ours lie (with the shadows a compositing manager draws around them) is anything
    // painted from the windows' pixmaps; elsewhere the screen is read.
    if (excludedDirty_) resolveExcluded();
    std::vector<PixelRect> ours = excludedRects();
    for (const auto& t : compositor_.topLevels())
        if (auto it = excludedFrames_.find(t.window); it != excludedFrames_.end() && it->second > 0 && t.viewable)
            ours.push_back(Compositor::grown(t.outer, it->second));
    std::vector<PixelRect> parts;
    for (const PixelRect& owed : compositor_.unsettledParts(area_))
        for (const PixelRect& r : ours)
            if (PixelRect on = owed.intersected(r); !on.isEmpty()) parts.push_back(on.translated(-area_.x, -area_.y));
    return parts;
}

void X11DisplayStream::paintNative(xcb_render_picture_t dst, xcb_xfixes_region_t only) {
    xcb_connection_t* c = conn_.raw();
    // Behind ours first: what is painted there is not read from the screen as well (there the
    // screen shows our own windows).
    xcb_xfixes_region_t rest = only;
    if (!excludedWindows_.empty()) {
        if (excludedDirty_) resolveExcluded();
        if (compositor_.paintBehind(dst, area_, excludedFrames_, only, paintedRegion_)) {
            if (!only) {
                const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(area_.width),
                                          static_cast<std::uint16_t>(area_.height)};
                xcb_xfixes_set_region(c, restRegion_, 1, &all);
            } else {
                xcb_xfixes_copy_region(c, only, restRegion_);
            }
            xcb_xfixes_subtract_region(c, restRegion_, paintedRegion_, restRegion_);
            rest = restRegion_;
        }
    }
    if (rest) xcb_xfixes_set_picture_clip_region(c, dst, rest, 0, 0);
    PixelRect onRoot = area_.intersected(PixelRect{0, 0, conn_.rootWidth(), conn_.rootHeight()});
    if (!(onRoot == area_)) {
        // Reading beyond the root is an error; what lies beyond it is black.
        xcb_render_color_t black{0, 0, 0, 0xffff};
        xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(area_.width), static_cast<std::uint16_t>(area_.height)};
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dst, black, 1, &all);
    }
    if (!onRoot.isEmpty())
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, rootPicture_, XCB_RENDER_PICTURE_NONE, dst,
                             static_cast<std::int16_t>(onRoot.x), static_cast<std::int16_t>(onRoot.y), 0, 0,
                             static_cast<std::int16_t>(onRoot.x - area_.x), static_cast<std::int16_t>(onRoot.y - area_.y),
                             static_cast<std::uint16_t>(onRoot.width), static_cast<std::uint16_t>(onRoot.height));
    if (rest) xcb_xfixes_set_picture_clip_region(c, dst, XCB_NONE, 0, 0);
}

std::optional<FramePlacement> X11DisplayStream::render(xcb_render_picture_t dst, int width, int height,
                                                       xcb_xfixes_region_t only) {
    if (area_.isEmpty()) return std::nullopt;
    if (width == area_.width && height == area_.height) {
        paintNative(dst, only);
        return FramePlacement{area_, PixelRect{0, 0, width, height}};
    }
    // The monitor changed size and the stream was not reconfigured yet: keep the configured
    // size and fit the monitor into it.
    xcb_connection_t* c = conn_.raw();
    if (scratchWidth_ != area_.width || scratchHeight_ != area_.height) {
        if (scratchPicture_) xcb_render_free_picture(c, scratchPicture_);
        if (scratch_) xcb_free_pixmap(c, scratch_);
        scratch_ = conn_.newId();
        xcb_create_pixmap(c, 32, scratch_, conn_.root(), static_cast<std::uint16_t>(area_.width),
                          static_cast<std::uint16_t>(area_.height));
        scratchPicture_ = conn_.newId();
        xcb_render_create_picture(c, scratchPicture_, scratch_, conn_.argbFormat(), 0, nullptr);
        scratchWidth_ = area_.width;
        scratchHeight_ = area_.height;
    }
    paintNative(scratchPicture_, XCB_NONE);
    PixelRect to = compositor_.paintFitted(scratchPicture_, area_.width, area_.height, dst, width, height);
    return FramePlacement{area_, to};
}

}  // namespace panecast
