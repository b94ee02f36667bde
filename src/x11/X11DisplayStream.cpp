#include "x11/X11DisplayStream.h"

#include <xcb/damage.h>
#include <xcb/randr.h>

#include <string>

#include "x11/X11Monitors.h"

namespace panecast {

X11DisplayStream::X11DisplayStream(X11CaptureConnection& conn, Compositor& compositor, std::uint32_t displayID,
                                   std::vector<std::uint32_t> excludedWindows)
    : conn_(conn), compositor_(compositor), displayID_(displayID), excludedWindows_(std::move(excludedWindows)) {}

X11DisplayStream::~X11DisplayStream() {
    xcb_connection_t* c = conn_.raw();
    if (damage_) xcb_damage_destroy(c, damage_);
    if (rootPicture_) xcb_render_free_picture(c, rootPicture_);
    if (scratchPicture_) xcb_render_free_picture(c, scratchPicture_);
    if (scratch_) xcb_free_pixmap(c, scratch_);
    xcb_flush(c);
}

std::vector<X11DisplayStream::Monitor> X11DisplayStream::monitors(X11CaptureConnection& conn) {
    std::vector<Monitor> out;
    // Without RandR 1.5 the whole root is the one monitor, named as the window server names it.
    const Monitor wholeRoot{monitorDisplayNumber("screen"), PixelRect{0, 0, conn.rootWidth(), conn.rootHeight()}};
    if (!conn.extensions().randr15) return {wholeRoot};
    xcb_connection_t* c = conn.raw();
    auto r = conn.reply(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, conn.root(), 1));
    if (!r) return {wholeRoot};
    std::vector<xcb_get_atom_name_cookie_t> names;
    std::vector<PixelRect> rects;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        names.push_back(xcb_get_atom_name(c, it.data->name));
        rects.push_back(PixelRect{it.data->x, it.data->y, it.data->width, it.data->height});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto n = conn.reply(xcb_get_atom_name_reply, names[i]);
        if (!n) continue;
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
    }
    if (!excludedWindows_.empty()) {
        // Redirected before the first frame, so the windows below ours have pixmaps to paint from.
        if (Status s = compositor_.redirect(); !s) return s;
        compositor_.setTrackDamage(true);
    }
    resolveExcluded();
    return Status::success();
}

void X11DisplayStream::resolveExcluded() {
    excludedDirty_ = false;
    excludedFrames_.clear();
    for (std::uint32_t w : excludedWindows_) {
        if (xcb_window_t f = compositor_.frameOf(w)) excludedFrames_.insert(f);
    }
}

bool X11DisplayStream::touchesExcluded(const xcb_generic_event_t& event) const {
    xcb_window_t w = XCB_NONE;
    switch (event.response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: w = reinterpret_cast<const xcb_configure_notify_event_t&>(event).window; break;
        case XCB_MAP_NOTIFY: w = reinterpret_cast<const xcb_map_notify_event_t&>(event).window; break;
        case XCB_UNMAP_NOTIFY: w = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window; break;
        case XCB_REPARENT_NOTIFY: w = reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window; break;
        default: return true;  // shapes and stacking: assume the worst
    }
    if (excludedFrames_.count(w)) return true;
    for (std::uint32_t id : excludedWindows_)
        if (id == w) return true;
    return false;
}

void X11DisplayStream::handleEvent(const xcb_generic_event_t& event, EventOutcome& outcome) {
    const std::uint8_t type = event.response_type & 0x7f;
    const auto& ext = conn_.extensions();
    if (compositor_.handleEvent(event)) {
        if (type == XCB_REPARENT_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_CREATE_NOTIFY ||
            type == XCB_DESTROY_NOTIFY)
            excludedDirty_ = true;
        // Moving or mapping an excluded window changes what lies behind it.
        if (!excludedFrames_.empty()) outcome.changed = true;
        if (!excludedWindows_.empty() && touchesExcluded(event)) outcome.excludedLayoutChanged = true;
        return;
    }
    if (ext.damage && type == ext.damageEvent + XCB_DAMAGE_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        bool touches = false;
        if (e.damage == damage_) {
            PixelRect r{e.area.x, e.area.y, e.area.width, e.area.height};
            touches = r.intersects(area_);
        } else if (auto t = compositor_.damageTouches(e, area_)) {
            touches = *t;
        } else {
            return;
        }
        if (touches)
            outcome.changed = true;
        else  // keep the region empty so the next change here is reported again
            xcb_damage_subtract(conn_.raw(), e.damage, XCB_NONE, XCB_NONE);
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
        if (!(m.rect == area_)) outcome.changed = true;
        area_ = m.rect;
        return;
    }
    outcome.fatal = captureError(X11CaptureError::displayRemoved, "the monitor went away");
}

void X11DisplayStream::beginFrame() {
    if (damage_) xcb_damage_subtract(conn_.raw(), damage_, XCB_NONE, XCB_NONE);
    compositor_.subtractDamage();
}

void X11DisplayStream::paintNative(xcb_render_picture_t dst) {
    xcb_connection_t* c = conn_.raw();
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
    if (excludedWindows_.empty()) return;
    if (excludedDirty_) resolveExcluded();
    compositor_.paintBehind(dst, area_, excludedFrames_);
}

std::optional<FramePlacement> X11DisplayStream::render(xcb_render_picture_t dst, int width, int height) {
    if (area_.isEmpty()) return std::nullopt;
    if (width == area_.width && height == area_.height) {
        paintNative(dst);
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
    paintNative(scratchPicture_);
    PixelRect to = compositor_.paintFitted(scratchPicture_, area_.width, area_.height, dst, width, height);
    return FramePlacement{area_, to};
}

}  // namespace panecast
