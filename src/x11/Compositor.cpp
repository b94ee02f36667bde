#include "x11/Compositor.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/Log.h"

namespace panecast {

namespace {

// How long a newly redirected window's program is given to repaint what the screen did not
// show of it.
constexpr double kRepaintDeadline = 0.5;

// X rectangles hold 16-bit fields. A negative size becomes 0, because the unsigned cast would turn
// -1 into 65535; positions and large sizes are cast as they are and have to fit.
xcb_rectangle_t toX(const PixelRect& r) {
    return xcb_rectangle_t{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                           static_cast<std::uint16_t>(std::max(0, r.width)),
                           static_cast<std::uint16_t>(std::max(0, r.height))};
}

// Monotonic time, so a change of the wall clock neither stretches nor cuts short a repaint
// deadline.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The connection is held by reference and used again in the destructor, so it has to outlive this
// object.
Compositor::Compositor(X11CaptureConnection& conn) : conn_(conn) {}

// Adds the margin on all four sides: {10,10,100,50} grown by 5 is {5,5,110,60}.
PixelRect Compositor::grown(const PixelRect& r, int by) {
    return PixelRect{r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

Compositor::~Compositor() {
    xcb_connection_t* c = conn_.raw();
    for (auto& [w, n] : named_) {
        if (n.picture) xcb_render_free_picture(c, n.picture);
        if (n.pixmap) xcb_free_pixmap(c, n.pixmap);
    }
    if (wallpaper_) xcb_render_free_picture(c, wallpaper_);
    if (ownWallpaper_) xcb_free_pixmap(c, ownWallpaper_);
    for (auto& [w, r] : repaints_) xcb_damage_destroy(c, r.damage);
    // The server was asked to redirect once per window however many holders there were, so one
    // unredirect per entry is right whatever its count says.
    for (auto& [w, n] : redirects_) xcb_composite_unredirect_window(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // xcb buffers requests; without the flush the releases above could sit unsent while the
    // connection stays open.
    xcb_flush(c);
}

Status Compositor::acquireRedirect(xcb_window_t window) {
    if (auto it = redirects_.find(window); it != redirects_.end()) {
        ++it->second;
        return Status::success();
    }
    if (!conn_.extensions().composite)
        return captureError(X11CaptureError::extensionMissing, "the X server lacks Composite 0.2");
    xcb_connection_t* c = conn_.raw();
    if (conn_.extensions().damage) {
        // Watched from before the redirect: the server paints the background of the newly
        // exposed parts during the redirect itself, and for a window drawn by its background
        // that is all the repaint there is. Watched from before the probe too: another client
        // (our other capture connection, say) may redirect the window between the probe and our
        // redirect, and the repaint that follows its redirect is the only one there will be.
        // Nothing waits on a reply here: the probe is looked at once a frame asks whether the
        // window has settled.
        Repaint r;
        r.damage = conn_.newId();
        xcb_damage_create(c, r.damage, window, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
        // A new Damage object reports the whole window at once, which is no drawing.
        r.from = xcb_damage_subtract(c, r.damage, XCB_NONE, XCB_NONE).sequence;
        r.probe = conn_.newId();
        r.probed = xcb_composite_name_window_pixmap_checked(c, window, r.probe);
        r.deadline = steadySeconds() + kRepaintDeadline;
        repaints_[window] = std::move(r);
    }
    // Unchecked: a window that went meanwhile answers with an error the event loop drops, and its
    // DestroyNotify ends the count.
    xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Sent at once, so the probe and the redirect reach the server together rather than split
    // by a full buffer around another client's redirect of the same window.
    xcb_flush(c);
    redirects_[window] = 1;
    // A pixmap named before the redirect does not show the window's own pixels.
    dropPicture(window);
    return Status::success();
}

// A call with no matching entry does nothing. That covers holders whose window was destroyed
// first, since forget has erased the count by then and there is no redirect left to undo.
void Compositor::releaseRedirect(xcb_window_t window) {
    auto it = redirects_.find(window);
    if (it == redirects_.end()) return;
    if (--it->second > 0) return;
    redirects_.erase(it);
    // The watch and the picture both depend on the redirect, so they go before it is undone. The
    // window is taken to exist here, so its Damage object has to be destroyed explicitly.
    stopWatching(window, true);
    dropPicture(window);
    xcb_composite_unredirect_window(conn_.raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
}

// Ends the wait for a window's repaint, whether it was satisfied, timed out or lost its point.
// `exists` says whether the Damage object is still on the server; it disappears along with its
// window, and destroying it again would be an error.
void Compositor::stopWatching(xcb_window_t window, bool exists) {
    auto it = repaints_.find(window);
    if (it == repaints_.end()) return;
    if (exists) xcb_damage_destroy(conn_.raw(), it->second.damage);
    // An unresolved watch still has an unread probe answer. Reading it decides whether the id
    // names a pixmap: after an error there is nothing to free.
    if (!it->second.resolved) {
        // Its probe is answered all the same; a pixmap it named is let go.
        if (xcb_generic_error_t* e = xcb_request_check(conn_.raw(), it->second.probed))
            std::free(e);
        else
            xcb_free_pixmap(conn_.raw(), it->second.probe);
    }
    repaints_.erase(it);
}

bool Compositor::handleRepaint(const xcb_generic_event_t& event) {
    const auto& ext = conn_.extensions();
    if (repaints_.empty() || !ext.damage || (event.response_type & 0x7f) != ext.damageEvent + XCB_DAMAGE_NOTIFY)
        return false;
    const auto& d = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    auto it = std::find_if(repaints_.begin(), repaints_.end(), [&](const auto& r) { return r.second.damage == d.damage; });
    if (it == repaints_.end()) return false;
    Repaint& r = it->second;
    if (event.full_sequence < r.from) return true;
    const PixelRect drawn{d.area.x, d.area.y, d.area.width, d.area.height};
    if (!r.resolved) {
        r.drawn.push_back(drawn);
        return true;
    }
    subtractRect(r.missing, drawn);
    if (r.missing.empty()) stopWatching(it->first, true);
    return true;
}

void Compositor::resolveRepaints() {
    std::vector<xcb_window_t> fresh;
    for (auto& [w, r] : repaints_)
        if (!r.resolved) fresh.push_back(w);
    if (fresh.empty()) return;
    xcb_connection_t* c = conn_.raw();
    for (xcb_window_t w : fresh) {
        Repaint& r = repaints_[w];
        if (xcb_generic_error_t* e = xcb_request_check(c, r.probed)) {
            std::free(e);
            r.resolved = true;
        } else {
            xcb_free_pixmap(c, r.probe);
            r.resolved = true;
            stopWatching(w, true);  // it had a pixmap already: all of it is there
        }
    }
    const auto& tops = topLevels();
    std::size_t lowest = tops.size();
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (repaints_.count(tops[i].window)) {
            lowest = i;
            break;
        }
    }
    // The shapes of the windows that may have covered them (a ring-shaped overlay covers little
    // of what its rectangle spans), asked for all at once.
    std::vector<std::optional<xcb_shape_get_rectangles_cookie_t>> shapes(tops.size());
    if (conn_.extensions().shape)
        for (std::size_t i = lowest + 1; i < tops.size(); ++i)
            if (tops[i].viewable && tops[i].inputOutput)
                shapes[i] = xcb_shape_get_rectangles(c, tops[i].window, XCB_SHAPE_SK_BOUNDING);
    std::vector<std::vector<PixelRect>> covers(tops.size());
    for (std::size_t i = lowest + 1; i < tops.size(); ++i) {
        const auto& t = tops[i];
        if (!t.viewable || !t.inputOutput) continue;
        if (!shapes[i]) {
            covers[i].push_back(t.outer);
            continue;
        }
        auto r = conn_.reply(xcb_shape_get_rectangles_reply, *shapes[i]);
        if (!r) continue;  // gone meanwhile
        const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
        int n = xcb_shape_get_rectangles_rectangles_length(r.get());
        for (int k = 0; k < n; ++k)
            covers[i].push_back(PixelRect{t.outer.x + t.border + rects[k].x, t.outer.y + t.border + rects[k].y,
                                          rects[k].width, rects[k].height});
    }
    const PixelRect root{0, 0, conn_.rootWidth(), conn_.rootHeight()};
    std::unordered_set<xcb_window_t> placed;
    for (std::size_t i = lowest; i < tops.size(); ++i) {
        const auto& t = tops[i];
        auto it = repaints_.find(t.window);
        if (it == repaints_.end() || !t.viewable || std::find(fresh.begin(), fresh.end(), t.window) == fresh.end())
            continue;
        Repaint& r = it->second;
        // What the screen did not show of it: beyond the root, and under the windows above.
        std::vector<PixelRect> hidden{t.outer};
        subtractRect(hidden, root);
        for (std::size_t j = i + 1; j < tops.size(); ++j)
            for (const PixelRect& cover : covers[j])
                if (PixelRect on = cover.intersected(t.outer); !on.isEmpty()) hidden.push_back(on);
        r.outer = t.outer;
        r.border = t.border;
        for (const PixelRect& h : hidden) r.missing.push_back(h.translated(-t.outer.x - t.border, -t.outer.y - t.border));
        for (const PixelRect& d : r.drawn) subtractRect(r.missing, d);
        r.drawn.clear();
        placed.insert(t.window);
    }
    // Shown whole, or not a shown top level at all: nothing to wait for.
    for (xcb_window_t w : fresh)
        if (repaints_.count(w) && !placed.count(w)) stopWatching(w, true);
    for (xcb_window_t w : fresh)
        if (auto it = repaints_.find(w); it != repaints_.end() && it->second.missing.empty()) stopWatching(w, true);
}

// True when no watched window touching `area` still lacks pixels. It does not block on repainting:
// the caller asks again after more events or at nextSettleDeadline. Damage events have to keep
// reaching handleEvent meanwhile, or the deadline alone ends the wait.
bool Compositor::settled(const PixelRect& area) {
    if (repaints_.empty()) return true;
    resolveRepaints();
    const double now = steadySeconds();
    // Expired watches are gathered and dropped after the loop, since stopWatching changes the map
    // being walked. They no longer count as waiting, even if parts of the window were not redrawn.
    std::vector<xcb_window_t> late;
    bool waiting = false;
    for (const auto& [w, r] : repaints_) {
        if (now >= r.deadline)
            late.push_back(w);
        else if (r.outer.intersects(area))
            waiting = true;
    }
    for (xcb_window_t w : late) stopWatching(w, true);
    return !waiting;
}

std::vector<PixelRect> Compositor::unsettledParts(const PixelRect& area) const {
    std::vector<PixelRect> parts;
    for (const auto& [w, r] : repaints_) {
        if (!r.resolved || !r.outer.intersects(area)) continue;
        for (const PixelRect& m : r.missing)
            if (PixelRect on = m.translated(r.outer.x + r.border, r.outer.y + r.border).intersected(area); !on.isEmpty())
                parts.push_back(on);
    }
    return parts;
}

double Compositor::nextSettleDeadline() const {
    double next = 0;
    for (const auto& [w, r] : repaints_) next = next == 0 ? r.deadline : std::min(next, r.deadline);
    return next;
}

bool Compositor::handleEvent(const xcb_generic_event_t& event) {
    const xcb_window_t root = conn_.root();
    if (handleRepaint(event)) return false;
    switch (event.response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
            if (e.parent != root) return false;
            mapped_[e.window] = false;  // a window is created unmapped
            dirty_ = true;
            return true;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
            if (e.event != root) return false;
            forget(e.window);
            mapped_.erase(e.window);
            dirty_ = true;
            return true;
        }
        case XCB_MAP_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
            if (e.event != root) return false;
            mapped_[e.window] = true;
            // Composite gives a window a new pixmap each time it is mapped.
            dropPicture(e.window);
            dirty_ = true;
            return true;
        }
        case XCB_UNMAP_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
            if (e.event != root) return false;
            mapped_[e.window] = false;
            stopWatching(e.window, true);  // not shown: nothing to wait for
            dirty_ = true;
            return true;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (e.event != root || e.window == root) return false;
            auto it = named_.find(e.window);
            if (it != named_.end()) {
                int w = e.width + 2 * e.border_width, h = e.height + 2 * e.border_width;
                if (w != it->second.outer.width || h != it->second.outer.height) dropPicture(e.window);
            }
            dirty_ = true;
            return true;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
            if (e.event != root) return false;
            if (e.parent != root) {
                forget(e.window);
                mapped_.erase(e.window);
            } else {
                // A mapped window is unmapped to be reparented and mapped again after, with an
                // event of its own.
                mapped_[e.window] = false;
            }
            dirty_ = true;
            return true;
        }
        case XCB_CIRCULATE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_circulate_notify_event_t&>(event);
            if (e.event != root) return false;
            dirty_ = true;
            return true;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (e.window != root) return false;
            // Desktop tools name their wallpaper in one of these; xsetroot marks its own setting in
            // the last. Any of them changing may mean a new background.
            if (e.atom == conn_.atom("_XROOTPMAP_ID") || e.atom == conn_.atom("ESETROOT_PMAP_ID") ||
                e.atom == conn_.atom("_XSETROOT_ID")) {
                wallpaperDirty_ = true;
                ++wallpaperChanges_;
            }
            return false;
        }
        default:
            return false;
    }
}

// Also erases the record of a failed naming, whose ids are 0, so that pictureOf tries again. It
// does nothing for a window without an entry.
void Compositor::dropPicture(xcb_window_t window) {
    auto it = named_.find(window);
    if (it == named_.end()) return;
    if (it->second.picture) xcb_render_free_picture(conn_.raw(), it->second.picture);
    if (it->second.pixmap) xcb_free_pixmap(conn_.raw(), it->second.pixmap);
    named_.erase(it);
}

void Compositor::forget(xcb_window_t window) {
    stopWatching(window, false);  // its Damage object went with it
    dropPicture(window);
    // A destroyed window's redirection went with it.
    redirects_.erase(window);
}

bool Compositor::mayBeShown(xcb_window_t window) const {
    auto it = mapped_.find(window);
    return it == mapped_.end() || it->second;
}

// The returned reference, and the pointers find hands out, are good until the next refresh. Do not
// keep them across event handling followed by another query.
const std::vector<Compositor::TopLevel>& Compositor::topLevels() {
    if (dirty_) refresh();
    return tops_;
}

const Compositor::TopLevel* Compositor::find(xcb_window_t window) {
    for (const auto& t : topLevels())
        if (t.window == window) return &t;
    return nullptr;
}

void Compositor::refresh() {
    dirty_ = false;
    if (sampledBackground_) wallpaperDirty_ = true;
    xcb_connection_t* c = conn_.raw();
    if (!cmAtom_) {
        int number = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++number)
            if (it.data->root == conn_.root()) break;
        cmAtom_ = conn_.atom("_NET_WM_CM_S" + std::to_string(number));
    }
    auto ownerCookie = xcb_get_selection_owner(c, cmAtom_);
    auto tree = conn_.reply(xcb_query_tree_reply, xcb_query_tree(c, conn_.root()));
    auto owner = conn_.reply(xcb_get_selection_owner_reply, ownerCookie);
    const xcb_window_t cm = owner ? owner->owner : xcb_window_t{0};
    if (cm != cmOwner_) readCompositorDrawing(cm);
    tops_.clear();
    if (!tree) return;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    // Every request first, then the replies: one round trip for the whole tree.
    std::vector<xcb_get_window_attributes_cookie_t> attrs(static_cast<std::size_t>(n));
    std::vector<xcb_get_geometry_cookie_t> geoms(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        attrs[static_cast<std::size_t>(i)] = xcb_get_window_attributes(c, kids[i]);
        geoms[static_cast<std::size_t>(i)] = xcb_get_geometry(c, kids[i]);
    }
    std::unordered_set<xcb_window_t> present;
    tops_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto a = conn_.reply(xcb_get_window_attributes_reply, attrs[static_cast<std::size_t>(i)]);
        auto g = conn_.reply(xcb_get_geometry_reply, geoms[static_cast<std::size_t>(i)]);
        if (!a || !g) continue;  // gone meanwhile
        TopLevel t;
        t.window = kids[i];
        t.border = g->border_width;
        t.outer = PixelRect{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
        t.content = t.outer;
        t.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        t.inputOutput = a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        t.overrideRedirect = a->override_redirect != 0;
        t.depth = g->depth;
        t.visual = a->visual;
        tops_.push_back(t);
        present.insert(t.window);
    }
    if (drawing_.decorations) {
        // The window manager's frames hold the client (in a wrapper) and nothing of their title
        // bar: their children are what their pixmaps show.
        std::vector<std::pair<TopLevel*, xcb_query_tree_cookie_t>> frames;
        for (auto& t : tops_)
            if (t.viewable && t.inputOutput && !t.overrideRedirect)
                frames.emplace_back(&t, xcb_query_tree(c, t.window));
        std::vector<std::pair<TopLevel*, std::vector<xcb_get_geometry_cookie_t>>> inner;
        for (auto& [t, cookie] : frames) {
            auto r = conn_.reply(xcb_query_tree_reply, cookie);
            if (!r || xcb_query_tree_children_length(r.get()) == 0) continue;
            std::vector<xcb_get_geometry_cookie_t> cookies;
            const xcb_window_t* children = xcb_query_tree_children(r.get());
            for (int k = 0; k < xcb_query_tree_children_length(r.get()); ++k)
                cookies.push_back(xcb_get_geometry(c, children[k]));
            inner.emplace_back(t, std::move(cookies));
        }
        for (auto& [t, cookies] : inner) {
            PixelRect content;
            for (auto cookie : cookies)
                if (auto g = conn_.reply(xcb_get_geometry_reply, cookie))
                    content = content.united(PixelRect{t->outer.x + t->border + g->x, t->outer.y + t->border + g->y,
                                                       g->width + 2 * g->border_width, g->height + 2 * g->border_width});
            if (!content.isEmpty()) t->content = content.intersected(t->outer);
        }
    }
    // Pictures of windows that left the tree unnoticed.
    std::vector<xcb_window_t> stale;
    for (auto& [w, named] : named_)
        if (!present.count(w)) stale.push_back(w);
    for (auto w : stale) dropPicture(w);
}

void Compositor::readCompositorDrawing(xcb_window_t owner) {
    // Remembered before anything can fail, so an unreadable name is not asked for again on each
    // refresh. The early returns leave the drawing active, unnamed and without decorations.
    cmOwner_ = owner;
    drawing_ = CompositorDrawing{};
    if (!owner) return;
    drawing_.active = true;
    xcb_connection_t* c = conn_.raw();
    auto check = conn_.reply(xcb_get_property_reply, xcb_get_property(c, 0, conn_.root(),
                                                                      conn_.atom("_NET_SUPPORTING_WM_CHECK"),
                                                                      XCB_ATOM_WINDOW, 0, 1));
    if (!check || xcb_get_property_value_length(check.get()) < 4) return;
    const xcb_window_t wm = *static_cast<const xcb_window_t*>(xcb_get_property_value(check.get()));
    // The length is in 32-bit units, so at most 256 bytes of the name are read.
    auto name = conn_.reply(xcb_get_property_reply,
                            xcb_get_property(c, 0, wm, conn_.atom("_NET_WM_NAME"), conn_.atom("UTF8_STRING"), 0, 64));
    if (!name) return;
    // Property data carries no terminating zero, so its length has to be passed along.
    drawing_.name.assign(static_cast<const char*>(xcb_get_property_value(name.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    // KWin paints decorations from images of its own while it composites; its frames' pixmaps
    // hold whatever the screen showed when they were mapped.
    drawing_.decorations = drawing_.name == "KWin";
}

const Compositor::CompositorDrawing& Compositor::compositorDrawing() {
    if (dirty_) refresh();
    return drawing_;
}

// Climbs parent by parent to the ancestor directly below the root: client, wrapper, frame returns
// the frame, and a window already there returns itself. The result is 0 for the root, for a window
// that went, or after 64 levels. Each level costs a round trip.
xcb_window_t Compositor::frameOf(xcb_window_t window) {
    xcb_connection_t* c = conn_.raw();
    xcb_window_t w = window;
    for (int depth = 0; depth < 64; ++depth) {
        auto r = conn_.reply(xcb_query_tree_reply, xcb_query_tree(c, w));
        if (!r) return 0;
        if (r->parent == conn_.root() || r->parent == XCB_WINDOW_NONE) return r->parent == conn_.root() ? w : 0;
        w = r->parent;
    }
    return 0;
}

// Returns 0 when the window has no pixels of its own to offer. The picture stays owned by named_
// and must not be freed by the caller; it lasts until a remap, a resize, the window's end or the
// release of its redirect.
xcb_render_picture_t Compositor::pictureOf(const TopLevel& top) {
    if (!isRedirected(top.window) || !top.viewable || !top.inputOutput) return 0;
    auto it = named_.find(top.window);
    if (it != named_.end()) {
        // Just the size is compared, since a moved window keeps its pixmap. A remembered failure
        // answers 0 without asking the server again.
        if (it->second.outer.width == top.outer.width && it->second.outer.height == top.outer.height)
            return it->second.failed ? 0 : it->second.picture;
        dropPicture(top.window);
    }
    Named n;
    n.outer = top.outer;
    xcb_render_pictformat_t format = conn_.formatForVisual(top.visual);
    if (!format) format = conn_.formatForDepth(top.depth);
    n.pixmap = conn_.newId();
    // Checked: a window that was unmapped a moment ago answers BadMatch, and must then not be
    // painted at all.
    Status s = conn_.check(xcb_composite_name_window_pixmap_checked(conn_.raw(), top.window, n.pixmap),
                           "name a window pixmap");
    if (!s || !format) {
        // Two different failures meet here. If naming failed, the id stands for nothing and must
        // not be freed; if just the format is unknown, the pixmap exists and has to go.
        if (s) xcb_free_pixmap(conn_.raw(), n.pixmap);
        n.pixmap = 0;
        n.failed = true;
        // The failure is stored as well, which saves a blocking request per frame until
        // dropPicture clears it.
        named_[top.window] = n;
        return 0;
    }
    n.picture = conn_.newId();
    std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(conn_.raw(), n.picture, n.pixmap, format, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);
    named_[top.window] = n;
    return n.picture;
}

void Compositor::loadWallpaper(const PixelRect& area) {
    wallpaperDirty_ = false;
    xcb_connection_t* c = conn_.raw();
    if (wallpaper_) xcb_render_free_picture(c, wallpaper_);
    if (ownWallpaper_) xcb_free_pixmap(c, ownWallpaper_);
    wallpaper_ = 0;
    ownWallpaper_ = 0;
    wallpaperOrigin_ = {0, 0};
    wallpaperArea_ = area;
    sampledBackground_ = false;
    if (!rootPixmapAtom_) rootPixmapAtom_ = conn_.atom("_XROOTPMAP_ID");
    if (rootPixmapAtom_) {
        auto prop = conn_.reply(xcb_get_property_reply,
                                xcb_get_property(c, 0, conn_.root(), rootPixmapAtom_, XCB_ATOM_PIXMAP, 0, 1));
        if (prop && xcb_get_property_value_length(prop.get()) >= 4) {
            xcb_pixmap_t pixmap = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(prop.get()));
            auto g = conn_.reply(xcb_get_geometry_reply, xcb_get_geometry(c, pixmap));
            xcb_render_pictformat_t format = g ? conn_.formatForDepth(g->depth) : 0;
            if (format) {  // else its owner freed it
                wallpaper_ = conn_.newId();
                std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
                if (conn_.check(xcb_render_create_picture_checked(c, wallpaper_, pixmap, format, XCB_RENDER_CP_REPEAT,
                                                                  &repeat),
                                "use the wallpaper"))
                    return;
                wallpaper_ = 0;
            }
        }
    }
    if (compositorDrawing().active)
        loadCompositorBackground(area);
    else
        loadRootBackground(area);
}

void Compositor::checkBackground() {
    if (!ownWallpaper_) return;  // a named wallpaper is read where it lives, and named anew by property
    if (sampledBackground_) {
        // One pixel of the screen: taken again rather than compared.
        wallpaperDirty_ = true;
        return;
    }
    const auto& tops = topLevels();
    std::optional<std::pair<int, int>> bare;
    for (int y = 8; y < conn_.rootHeight() && !bare; y += 64)
        for (int x = 8; x < conn_.rootWidth() && !bare; x += 64) {
            const PixelRect p{x, y, 1, 1};
            if (!wallpaperArea_.intersects(p)) continue;
            if (std::none_of(tops.begin(), tops.end(), [&](const TopLevel& t) { return t.viewable && t.outer.intersects(p); }))
                bare = std::make_pair(x, y);
        }
    if (!bare) {
        wallpaperDirty_ = true;
        return;
    }
    xcb_connection_t* c = conn_.raw();
    const auto [x, y] = *bare;
    auto shown = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(), static_cast<std::int16_t>(x),
                               static_cast<std::int16_t>(y), 1, 1, ~0u);
    auto copied = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, ownWallpaper_,
                                static_cast<std::int16_t>(x - wallpaperOrigin_.first),
                                static_cast<std::int16_t>(y - wallpaperOrigin_.second), 1, 1, ~0u);
    auto a = conn_.reply(xcb_get_image_reply, shown);
    auto b = conn_.reply(xcb_get_image_reply, copied);
    const int n = a ? xcb_get_image_data_length(a.get()) : -1;
    if (!a || !b || n != xcb_get_image_data_length(b.get()) ||
        std::memcmp(xcb_get_image_data(a.get()), xcb_get_image_data(b.get()), static_cast<std::size_t>(n)) != 0)
        wallpaperDirty_ = true;
}

// Makes a private copy of the root background under `area`. On an early return wallpaper_ stays 0
// and paintBehind falls back to black.
void Compositor::loadRootBackground(const PixelRect& area) {
    // The root's own background (a colour or a tile, as xsetroot sets it) cannot be read back,
    // and where a window covers the root it is not on screen. A window whose background is its
    // parent's gets it painted by the server: one at the very bottom of the stack, mapped for a
    // moment over the area, redirected so its pixels land in a pixmap we can copy. On screen it
    // shows just the root's background over itself.
    if (area.isEmpty() || !conn_.extensions().composite) return;
    xcb_connection_t* c = conn_.raw();
    const xcb_screen_t& screen = conn_.screen();
    xcb_window_t w = conn_.newId();
    // Values follow the order of their mask bits: background first, then override-redirect, which
    // keeps the window manager from framing the window.
    std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn_.root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    if (conn_.extensions().shape)  // clicks pass through, should one land in that moment
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0, nullptr);
    // A new window starts on top of its siblings, so it is lowered before it is mapped.
    std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    // Redirect, map, name: this order matters. The redirect makes the server paint the background
    // into a pixmap of the window's own, and that pixmap can be named only once the window is
    // viewable.
    xcb_composite_redirect_window(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_map_window(c, w);
    xcb_pixmap_t named = conn_.newId();
    xcb_composite_name_window_pixmap(c, w, named);
    xcb_pixmap_t own = conn_.newId();
    // The copy has the root's depth, like the window, because CopyArea requires source, target and
    // graphics context to agree on depth.
    xcb_create_pixmap(c, screen.root_depth, own, conn_.root(), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height));
    xcb_gcontext_t gc = conn_.newId();
    xcb_create_gc(c, gc, own, 0, nullptr);
    xcb_copy_area(c, named, own, gc, 0, 0, 0, 0, static_cast<std::uint16_t>(area.width),
                  static_cast<std::uint16_t>(area.height));
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, named);
    // The copy was queued before this, and the server works through requests in order, so the
    // window and its redirect can go at once.
    xcb_destroy_window(c, w);
    xcb_render_pictformat_t format = conn_.formatForVisual(screen.root_visual);
    if (!format) format = conn_.formatForDepth(screen.root_depth);
    if (!format || !conn_.sync()) {
        xcb_free_pixmap(c, own);
        return;
    }
    wallpaper_ = conn_.newId();
    xcb_render_create_picture(c, wallpaper_, own, format, 0, nullptr);
    ownWallpaper_ = own;
    // Records which root position the copy's 0,0 stands for. The copy covers just `area` and does
    // not repeat, unlike an advertised wallpaper, whose origin is the root's.
    wallpaperOrigin_ = {area.x, area.y};
}

void Compositor::loadCompositorBackground(const PixelRect& area) {
    // A compositing manager paints the desktop itself, not from the root's background, and a
    // window mapped to copy that gets what the screen showed there instead: our own windows, the
    // output window's picture of itself. Without a wallpaper pixmap the manager fills the desktop
    // with a colour of its own (KWin and xfwm4 black, picom grey), taken here off the screen at a
    // spot no window nor its shadow reaches.
    sampledBackground_ = true;
    xcb_connection_t* c = conn_.raw();
    std::vector<const TopLevel*> shown;
    for (const auto& t : topLevels())
        if (t.viewable && t.inputOutput) shown.push_back(&t);
    std::vector<std::optional<xcb_shape_get_rectangles_cookie_t>> cookies(shown.size());
    if (conn_.extensions().shape)
        for (std::size_t i = 0; i < shown.size(); ++i)
            cookies[i] = xcb_shape_get_rectangles(c, shown[i]->window, XCB_SHAPE_SK_BOUNDING);
    std::vector<PixelRect> taken;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const TopLevel& t = *shown[i];
        auto r = cookies[i] ? conn_.reply(xcb_shape_get_rectangles_reply, *cookies[i]) : nullptr;
        if (!r) {
            taken.push_back(grown(t.outer, kFrameShadowReach));
            continue;
        }
        // A ring-shaped window (the border around the shared monitor) leaves its inside free.
        const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
        for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(r.get()); ++k)
            taken.push_back(grown(PixelRect{t.outer.x + t.border + rects[k].x, t.outer.y + t.border + rects[k].y,
                                            rects[k].width, rects[k].height},
                                  kFrameShadowReach));
    }
    // The fill is the same on every monitor: the shared one is looked at first, then the rest.
    auto freeSpot = [&](const PixelRect& within) -> std::optional<std::pair<int, int>> {
        constexpr int kSteps = 16;
        for (int j = 0; j < kSteps; ++j)
            for (int i = 0; i < kSteps; ++i) {
                const PixelRect p{within.x + (2 * i + 1) * within.width / (2 * kSteps),
                                  within.y + (2 * j + 1) * within.height / (2 * kSteps), 1, 1};
                if (std::none_of(taken.begin(), taken.end(), [&](const PixelRect& t) { return t.intersects(p); }))
                    return std::make_pair(p.x, p.y);
            }
        return std::nullopt;
    };
    const PixelRect root{0, 0, conn_.rootWidth(), conn_.rootHeight()};
    std::optional<std::pair<int, int>> spot = freeSpot(area.intersected(root));
    if (!spot) spot = freeSpot(root);
    if (!spot) {
        static const Logger log("com.fernquay.panecast", "capture-stream");
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            log.notice("windows cover all of the desktop, so the colour the compositing manager fills it with cannot be "
                       "seen: the picture shows black where Panecast's windows lie over the bare desktop");
        return;
    }
    const xcb_screen_t& screen = conn_.screen();
    xcb_render_pictformat_t format = conn_.formatForVisual(screen.root_visual);
    if (!format) format = conn_.formatForDepth(screen.root_depth);
    if (!format) return;
    // One pixel, copied in the server and tiled.
    xcb_render_picture_t screenPicture = conn_.newId();
    std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(c, screenPicture, conn_.root(), format, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);
    ownWallpaper_ = conn_.newId();
    xcb_create_pixmap(c, screen.root_depth, ownWallpaper_, conn_.root(), 1, 1);
    wallpaper_ = conn_.newId();
    std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
    xcb_render_create_picture(c, wallpaper_, ownWallpaper_, format, XCB_RENDER_CP_REPEAT, &repeat);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, screenPicture, XCB_RENDER_PICTURE_NONE, wallpaper_,
                         static_cast<std::int16_t>(spot->first), static_cast<std::int16_t>(spot->second), 0, 0, 0, 0, 1, 1);
    xcb_render_free_picture(c, screenPicture);
}

// Gives the window's shape as a server-side region relative to the corner of `area`; the caller
// must destroy it. For outer.x 350, a border of 2 and area.x 300 the shape moves by 52.
std::uint32_t Compositor::shapeRegion(const TopLevel& top, const PixelRect& area) {
    xcb_xfixes_region_t r = conn_.newId();
    xcb_connection_t* c = conn_.raw();
    if (conn_.extensions().shape) {
        // The bounding shape is relative to the window's inner origin, inside the border.
        xcb_xfixes_create_region_from_window(c, r, top.window, XCB_SHAPE_SK_BOUNDING);
        xcb_xfixes_translate_region(c, r, static_cast<std::int16_t>(top.outer.x + top.border - area.x),
                                    static_cast<std::int16_t>(top.outer.y + top.border - area.y));
    } else {
        xcb_rectangle_t rect = toX(top.outer.translated(-area.x, -area.y));
        xcb_xfixes_create_region(c, r, 1, &rect);
    }
    return r;
}

bool Compositor::paintBehind(xcb_render_picture_t dst, const PixelRect& area,
                             const std::unordered_map<xcb_window_t, int>& excluded, std::uint32_t only,
                             std::uint32_t painted) {
    if (painted) xcb_xfixes_set_region(conn_.raw(), painted, 0, nullptr);
    if (excluded.empty()) return false;
    const auto& tops = topLevels();
    xcb_connection_t* c = conn_.raw();

    // Where the excluded windows (with their shadows' reach) lie on `area`, root coordinates.
    PixelRect bounds;
    for (const auto& t : tops) {
        auto it = excluded.find(t.window);
        if (it == excluded.end() || !t.viewable) continue;
        bounds = bounds.united(grown(t.outer, it->second).intersected(area));
    }
    if (bounds.isEmpty()) return false;
    const PixelRect background = backgroundOfWholeRoot_ ? PixelRect{0, 0, conn_.rootWidth(), conn_.rootHeight()} : area;
    if (wallpaperDirty_ || (ownWallpaper_ && !(wallpaperArea_ == background))) loadWallpaper(background);

    auto newRegion = [&](const xcb_rectangle_t* rects, std::uint32_t n) {
        xcb_xfixes_region_t r = conn_.newId();
        xcb_xfixes_create_region(c, r, n, rects);
        return r;
    };
    const xcb_rectangle_t whole = toX(PixelRect{0, 0, area.width, area.height});
    const xcb_xfixes_region_t frame = newRegion(&whole, 1);
    // Top to bottom. `open`: where every window passed so far is excluded (one at least), so the
    // screen shows one of ours there and the picture needs what lies below. `covered`: where a
    // window passed so far that is not excluded lies, so the screen shows it (or what lies above
    // it) already. Each window below ours is painted where it comes out on top in `open`, and
    // takes that part out of it: every pixel is painted once.
    const xcb_xfixes_region_t open = newRegion(nullptr, 0);
    const xcb_xfixes_region_t covered = newRegion(nullptr, 0);
    const xcb_xfixes_region_t part = newRegion(nullptr, 0);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        const TopLevel& t = *it;
        const auto ex = excluded.find(t.window);
        const int reach = ex != excluded.end() ? ex->second : 0;
        if (!t.viewable || !grown(t.outer, reach).intersects(bounds)) continue;
        if (ex == excluded.end() && !t.inputOutput) continue;
        xcb_xfixes_region_t s = shapeRegion(t, area);
        if (ex != excluded.end()) {
            if (reach > 0) {
                // What the compositing manager draws around it: its shadow.
                xcb_rectangle_t around = toX(grown(t.outer, reach).translated(-area.x, -area.y));
                xcb_xfixes_set_region(c, s, 1, &around);
            }
            xcb_xfixes_intersect_region(c, s, frame, s);
            if (only) xcb_xfixes_intersect_region(c, s, only, s);
            xcb_xfixes_subtract_region(c, s, covered, part);
            xcb_xfixes_union_region(c, open, part, open);
            if (painted) xcb_xfixes_union_region(c, painted, part, painted);
            xcb_xfixes_destroy_region(c, s);
            continue;
        }
        // On screen it covers all of its shape, whether or not it is painted from its pixmap.
        xcb_xfixes_union_region(c, covered, s, covered);
        // Without a pixmap (not under ours, or not redirected yet) it is not painted: what is
        // below shows.
        if (xcb_render_picture_t pic = pictureOf(t)) {
            if (!(t.content == t.outer)) {
                // Only the client shows: where the title bar was, what lies beneath it does.
                xcb_rectangle_t inner = toX(t.content.translated(-area.x, -area.y));
                xcb_xfixes_region_t r = newRegion(&inner, 1);
                xcb_xfixes_intersect_region(c, s, r, s);
                xcb_xfixes_destroy_region(c, r);
            }
            xcb_xfixes_intersect_region(c, open, s, part);
            xcb_xfixes_subtract_region(c, open, s, open);
            xcb_xfixes_set_picture_clip_region(c, dst, part, 0, 0);
            xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, pic, XCB_RENDER_PICTURE_NONE, dst, 0, 0, 0, 0,
                                 static_cast<std::int16_t>(t.outer.x - area.x), static_cast<std::int16_t>(t.outer.y - area.y),
                                 static_cast<std::uint16_t>(t.outer.width), static_cast<std::uint16_t>(t.outer.height));
        }
        xcb_xfixes_destroy_region(c, s);
    }
    // What no window covers shows the desktop's own background.
    xcb_xfixes_set_picture_clip_region(c, dst, open, 0, 0);
    if (wallpaper_) {
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, wallpaper_, XCB_RENDER_PICTURE_NONE, dst,
                             static_cast<std::int16_t>(area.x - wallpaperOrigin_.first),
                             static_cast<std::int16_t>(area.y - wallpaperOrigin_.second), 0, 0, 0, 0,
                             static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height));
    } else {
        xcb_render_color_t black{0, 0, 0, 0xffff};
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dst, black, 1, &whole);
    }
    xcb_xfixes_set_picture_clip_region(c, dst, XCB_NONE, 0, 0);
    for (xcb_xfixes_region_t r : {frame, open, covered, part}) xcb_xfixes_destroy_region(c, r);
    return true;
}

PixelRect Compositor::paintFitted(xcb_render_picture_t src, int sw, int sh, xcb_render_picture_t dst, int dw, int dh,
                                  int sx, int sy) {
    xcb_connection_t* c = conn_.raw();
    PixelRect to = letterbox(sw, sh, dw, dh);
    if (to.isEmpty()) return to;
    // Black bars around the picture, each pixel painted once.
    std::vector<xcb_rectangle_t> bars;
    if (to.y > 0) bars.push_back(toX(PixelRect{0, 0, dw, to.y}));
    if (to.bottom() < dh) bars.push_back(toX(PixelRect{0, to.bottom(), dw, dh - to.bottom()}));
    if (to.x > 0) bars.push_back(toX(PixelRect{0, to.y, to.x, to.height}));
    if (to.right() < dw) bars.push_back(toX(PixelRect{to.right(), to.y, dw - to.right(), to.height}));
    if (!bars.empty()) {
        xcb_render_color_t black{0, 0, 0, 0xffff};
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dst, black, static_cast<std::uint32_t>(bars.size()),
                                   bars.data());
    }
    auto fixed = [](double v) { return static_cast<xcb_render_fixed_t>(std::lround(v * 65536.0)); };
    bool scaled = to.width != sw || to.height != sh;
    // A scaled part starts where the transform puts it; an unscaled one where the copy starts.
    xcb_render_transform_t m{fixed(scaled ? static_cast<double>(sw) / to.width : 1), 0, scaled ? fixed(sx) : 0,
                             0, fixed(scaled ? static_cast<double>(sh) / to.height : 1), scaled ? fixed(sy) : 0,
                             0, 0, fixed(1)};
    xcb_render_set_picture_transform(c, src, m);
    if (scaled) {
        static const char bilinear[] = "bilinear";
        xcb_render_set_picture_filter(c, src, sizeof bilinear - 1, bilinear, 0, nullptr);
        // Edge pixels repeat outwards instead of blending with transparent black.
        std::uint32_t pad = XCB_RENDER_REPEAT_PAD;
        xcb_render_change_picture(c, src, XCB_RENDER_CP_REPEAT, &pad);
    }
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, src, XCB_RENDER_PICTURE_NONE, dst,
                         static_cast<std::int16_t>(scaled ? 0 : sx), static_cast<std::int16_t>(scaled ? 0 : sy), 0, 0,
                         static_cast<std::int16_t>(to.x), static_cast<std::int16_t>(to.y),
                         static_cast<std::uint16_t>(to.width), static_cast<std::uint16_t>(to.height));
    if (scaled) {
        xcb_render_transform_t identity{fixed(1), 0, 0, 0, fixed(1), 0, 0, 0, fixed(1)};
        xcb_render_set_picture_transform(c, src, identity);
        std::uint32_t none = XCB_RENDER_REPEAT_NONE;
        xcb_render_change_picture(c, src, XCB_RENDER_CP_REPEAT, &none);
    }
    return to;
}

}  // namespace panecast
