/*
 * Reads back what an X server really holds and sends pointer input to it, on one connection that
 * lives as long as the object. Queries send a request and block for its reply, and a missing reply
 * turns into an invalid colour, a null image, an absent value, an empty list or false instead of
 * an exception. The pointer and close methods end in sync(), so the server has processed their
 * requests when they return. windowPixel first climbs with topLevelOf and remembers in redirected_
 * which top levels it has already redirected.
 */
#include "XProbe.h"

#include <xcb/composite.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace panecast::test {

namespace {

// XCB hands out replies from malloc, so they must go back through free and not delete. With this
// deleter an early return cannot leak one.
struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Red sits in bits 16 to 23 and the top byte is ignored: 0xffff8000 gives 255, 128, 0.
QColor fromPixel(std::uint32_t v) { return QColor((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

}  // namespace

XProbe::XProbe() {
    // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
    // destructor must still disconnect to free it. After a failure root_ stays 0.
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    // Composite expects a client to exchange versions before its other requests. The reply is
    // fetched only to be freed.
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 4), nullptr));
}

XProbe::~XProbe() {
    if (conn_) xcb_disconnect(conn_);
}

// The server handles one connection's requests in order, so once this reply is here the earlier
// ones are done. A flush would only have sent them.
void XProbe::sync() {
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

xcb_atom_t XProbe::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QColor XProbe::screenPixel(int x, int y) {
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                             static_cast<std::int16_t>(y), 1, 1, ~0u),
        nullptr));
    // GetImage fails when the pixel lies outside the root window, which ends here as an invalid
    // colour.
    if (!r) return QColor();
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(r.get()), 4);
    return fromPixel(v);
}

QImage XProbe::screenImage(const QRect& rect) {
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(rect.x()),
                             static_cast<std::int16_t>(rect.y()), static_cast<std::uint16_t>(rect.width()),
                             static_cast<std::uint16_t>(rect.height()), ~0u),
        nullptr));
    // A 100 x 50 rectangle needs 20000 bytes; a server packing 16 bits a pixel sends 10000 and
    // gives a null image instead of a read past the reply.
    if (!r || xcb_get_image_data_length(r.get()) < rect.width() * rect.height() * 4) return QImage();
    // A QImage built on foreign memory does not own it, and the reply is freed on return, hence
    // the deep copy.
    return QImage(xcb_get_image_data(r.get()), rect.width(), rect.height(), rect.width() * 4, QImage::Format_RGB32).copy();
}

std::optional<QColor> XProbe::windowPixel(xcb_window_t window, int x, int y) {
    xcb_window_t top = topLevelOf(window);
    if (std::find(redirected_.begin(), redirected_.end(), top) == redirected_.end()) {
        // Automatic redirection gives the top level a pixmap of its own while the server goes on
        // painting it to the screen.
        xcb_composite_redirect_window(conn_, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_.push_back(top);
    }
    // Inside a manager's frame the client sits at an offset.
    int dx = 0, dy = 0;
    // The pixmap belongs to the top level, so the client's origin is translated into it: with a
    // client at 4, 24 in its frame, pixel 10, 10 is read at 14, 34.
    if (top != window) {
        Reply<xcb_translate_coordinates_reply_t> t(
            xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, top, 0, 0), nullptr));
        if (t) {
            dx = t->dst_x;
            dy = t->dst_y;
        }
    }
    xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    // The pixmap is named anew on each call, because a resize or remap gives the window another
    // one. The checked form brings the error back here, for example for a window that is not
    // viewable, and the caller gets no value.
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, top, pixmap));
    if (error) {
        std::free(error);
        return std::nullopt;
    }
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(x + dx),
                             static_cast<std::int16_t>(y + dy), 1, 1, ~0u),
        nullptr));
    // Freed before the reply is tested, so both ways out release the name; the pixels are already
    // in client memory.
    xcb_free_pixmap(conn_, pixmap);
    if (!r) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(r.get()), 4);
    return fromPixel(v);
}

std::optional<QRect> XProbe::rootGeometry(xcb_window_t window) {
    // Both requests go out before either reply is awaited, which costs one round trip instead of
    // two.
    auto gc = xcb_get_geometry(conn_, window);
    auto tc = xcb_translate_coordinates(conn_, window, root_, 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, gc, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(conn_, tc, nullptr));
    if (!g || !t) return std::nullopt;
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

xcb_window_t XProbe::topLevelOf(xcb_window_t window) {
    xcb_window_t current = window;
    // Climbs parent by parent: client, wrapper, frame, root returns the frame. If a reply is
    // missing, the window reached so far is returned.
    for (int depth = 0; depth < 16; ++depth) {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, current), nullptr));
        if (!r || r->parent == r->root || r->parent == XCB_WINDOW_NONE) return current;
        current = r->parent;
    }
    return current;
}

bool XProbe::isViewable(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    // Viewable needs the ancestors mapped too, so a mapped window inside an unmapped frame gives
    // false.
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool XProbe::isOverrideRedirect(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    return r && r->override_redirect;
}

std::optional<std::uint32_t> XProbe::cardinalProperty(xcb_window_t window, const char* name) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // A property of another type comes back with its real format but no bytes, so the length has
    // to be tested as well as the format.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    return v;
}

std::vector<std::string> XProbe::atomListProperty(xcb_window_t window, const char* name) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_ATOM_ATOM, 0, 1024), nullptr));
    std::vector<std::string> names;
    if (!r || r->format != 32) return names;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int count = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atoms[i]), nullptr));
        // Atom names in a reply carry no terminator, hence the explicit length.
        if (n) names.emplace_back(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
    }
    return names;
}

std::vector<xcb_window_t> XProbe::stackingOrder() {
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!r) return {};
    const xcb_window_t* children = xcb_query_tree_children(r.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(r.get()));
}

void XProbe::movePointer(int x, int y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
}

void XProbe::button(int number, bool press) {
    xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(number),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void XProbe::click(int x, int y, int buttonNumber) {
    movePointer(x, y);
    button(buttonNumber, true);
    button(buttonNumber, false);
}

// Tries the grab itself, as X has no query for it. The closing sync makes sure the ungrab is done
// before a following click.
bool XProbe::pointerIsFree() {
    Reply<xcb_grab_pointer_reply_t> r(xcb_grab_pointer_reply(
        conn_, xcb_grab_pointer(conn_, 0, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                XCB_CURRENT_TIME),
        nullptr));
    const bool free = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    if (free) xcb_ungrab_pointer(conn_, XCB_CURRENT_TIME);
    sync();
    return free;
}

void XProbe::requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the message to the client that created the
    // window, and that program decides what to do.
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sync();
}

}  // namespace panecast::test
