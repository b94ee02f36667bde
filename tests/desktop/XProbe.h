#pragma once
// The desktop suites' one view of the X server, on a connection of the test's own: pixels of the
// root window and of a window's own content (its Composite pixmap, there while it is off every
// monitor too), where a window really is, its attributes and properties, and pointer input through
// XTest (raw motion events, unlike a warp).

#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QRect>

namespace panecast::testing {

class XProbe {
public:
    // On `display`, else on $DISPLAY.
    explicit XProbe(const std::string& display = {});
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool connected() const { return conn_ != nullptr; }
    xcb_connection_t* raw() const { return conn_; }
    xcb_window_t root() const { return root_; }

    // The colour on screen at a root position (what the user sees without a compositor).
    QColor screenPixel(int x, int y);
    // A rectangle of the screen; null when it is not wholly on the root window.
    QImage screenImage(const QRect& rect);
    QImage rootImage(const QRect& rect) { return screenImage(rect); }
    // The window's own pixels, whether on screen or not, read through the Composite pixmap of its
    // top level (redirected the first time it is asked for); null when it has none (not mapped).
    QImage windowContent(xcb_window_t window);
    std::optional<QColor> windowPixel(xcb_window_t window, int x, int y);

    // The window's rectangle in root coordinates; absent when it is gone.
    std::optional<QRect> rootGeometry(xcb_window_t window);
    // The child of the root that holds the window (the manager's frame, or the window itself).
    xcb_window_t topLevelOf(xcb_window_t window);
    bool isViewable(xcb_window_t window);
    bool isOverrideRedirect(xcb_window_t window);
    std::optional<std::uint32_t> cardinalProperty(xcb_window_t window, const char* name);
    std::vector<std::string> atomListProperty(xcb_window_t window, const char* name);
    // Root children, bottom to top.
    std::vector<xcb_window_t> stackingOrder();
    // Every window in the tree whose WM_NAME is `name`.
    std::vector<xcb_window_t> windowsNamed(const std::string& name);
    std::vector<std::string> wmClass(xcb_window_t window);

    void movePointer(int x, int y);
    void button(int number, bool press);
    void click(int x, int y, int buttonNumber = 1);
    // True when no client holds the pointer grabbed (a popup or menu that is open, or closing):
    // clicks then reach the window under the pointer. Grabs it for a moment to find out.
    bool pointerIsFree();
    // Asks the window manager to close the window as its close button would.
    void requestClose(xcb_window_t window);

    // A round trip: everything sent before has been handled by the server.
    void sync();

private:
    struct Free {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    template <class T>
    using Reply = std::unique_ptr<T, Free>;
    static QColor fromPixel(std::uint32_t v) { return QColor((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

    xcb_atom_t atom(const char* name);
    std::string stringProperty(xcb_window_t window, xcb_atom_t property);
    QImage imageOf(xcb_drawable_t drawable, const QRect& rect);
    void redirect(xcb_window_t top);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_window_t> redirected_;
};

inline XProbe::XProbe(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 4), nullptr));
}

inline XProbe::~XProbe() {
    if (conn_) xcb_disconnect(conn_);
}

inline void XProbe::sync() {
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

inline xcb_atom_t XProbe::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

inline QColor XProbe::screenPixel(int x, int y) {
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                             static_cast<std::int16_t>(y), 1, 1, ~0u),
        nullptr));
    if (!r) return QColor();
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(r.get()), 4);
    return fromPixel(v);
}

inline QImage XProbe::screenImage(const QRect& rect) { return imageOf(root_, rect); }

inline QImage XProbe::imageOf(xcb_drawable_t drawable, const QRect& rect) {
    if (!conn_ || rect.isEmpty()) return QImage();
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(rect.x()),
                      static_cast<std::int16_t>(rect.y()), static_cast<std::uint16_t>(rect.width()),
                      static_cast<std::uint16_t>(rect.height()), ~0u),
        nullptr));
    if (!r || r->depth != 24 || xcb_get_image_data_length(r.get()) < rect.width() * rect.height() * 4) return QImage();
    return QImage(xcb_get_image_data(r.get()), rect.width(), rect.height(), rect.width() * 4, QImage::Format_RGB32)
        .copy();
}

inline void XProbe::redirect(xcb_window_t top) {
    if (std::find(redirected_.begin(), redirected_.end(), top) == redirected_.end()) {
        xcb_composite_redirect_window(conn_, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_.push_back(top);
    }
}

inline QImage XProbe::windowContent(xcb_window_t window) {
    const xcb_window_t top = topLevelOf(window);
    redirect(top);
    auto inside = rootGeometry(window);
    auto outer = rootGeometry(top);
    if (!inside || !outer) return QImage();
    xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    if (xcb_generic_error_t* error =
            xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, top, pixmap))) {
        std::free(error);
        return QImage();
    }
    // Inside a manager's frame the window sits at an offset.
    QImage image = imageOf(pixmap, QRect(inside->topLeft() - outer->topLeft(), inside->size()));
    xcb_free_pixmap(conn_, pixmap);
    return image;
}

inline std::optional<QColor> XProbe::windowPixel(xcb_window_t window, int x, int y) {
    xcb_window_t top = topLevelOf(window);
    redirect(top);
    // Inside a manager's frame the client sits at an offset.
    int dx = 0, dy = 0;
    if (top != window) {
        Reply<xcb_translate_coordinates_reply_t> t(
            xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, top, 0, 0), nullptr));
        if (t) {
            dx = t->dst_x;
            dy = t->dst_y;
        }
    }
    xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, top, pixmap));
    if (error) {
        std::free(error);
        return std::nullopt;
    }
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(x + dx),
                             static_cast<std::int16_t>(y + dy), 1, 1, ~0u),
        nullptr));
    xcb_free_pixmap(conn_, pixmap);
    if (!r) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(r.get()), 4);
    return fromPixel(v);
}

inline std::optional<QRect> XProbe::rootGeometry(xcb_window_t window) {
    auto gc = xcb_get_geometry(conn_, window);
    auto tc = xcb_translate_coordinates(conn_, window, root_, 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, gc, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(conn_, tc, nullptr));
    if (!g || !t) return std::nullopt;
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

inline xcb_window_t XProbe::topLevelOf(xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 16; ++depth) {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, current), nullptr));
        if (!r || r->parent == r->root || r->parent == XCB_WINDOW_NONE) return current;
        current = r->parent;
    }
    return current;
}

inline bool XProbe::isViewable(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

inline bool XProbe::isOverrideRedirect(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    return r && r->override_redirect;
}

inline std::optional<std::uint32_t> XProbe::cardinalProperty(xcb_window_t window, const char* name) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    return v;
}

inline std::vector<std::string> XProbe::atomListProperty(xcb_window_t window, const char* name) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_ATOM_ATOM, 0, 1024), nullptr));
    std::vector<std::string> names;
    if (!r || r->format != 32) return names;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int count = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atoms[i]), nullptr));
        if (n) names.emplace_back(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
    }
    return names;
}

inline std::vector<xcb_window_t> XProbe::stackingOrder() {
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!r) return {};
    const xcb_window_t* children = xcb_query_tree_children(r.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(r.get()));
}

inline void XProbe::movePointer(int x, int y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
}

inline void XProbe::button(int number, bool press) {
    xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(number),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

inline void XProbe::click(int x, int y, int buttonNumber) {
    movePointer(x, y);
    button(buttonNumber, true);
    button(buttonNumber, false);
}

inline bool XProbe::pointerIsFree() {
    Reply<xcb_grab_pointer_reply_t> r(xcb_grab_pointer_reply(
        conn_, xcb_grab_pointer(conn_, 0, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                XCB_CURRENT_TIME),
        nullptr));
    const bool free = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    if (free) xcb_ungrab_pointer(conn_, XCB_CURRENT_TIME);
    sync();
    return free;
}

inline void XProbe::requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sync();
}

inline std::string XProbe::stringProperty(xcb_window_t window, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!r || r->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
}

inline std::vector<xcb_window_t> XProbe::windowsNamed(const std::string& name) {
    std::vector<xcb_window_t> found;
    std::vector<xcb_window_t> pending{root_};
    while (!pending.empty()) {
        xcb_window_t w = pending.back();
        pending.pop_back();
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
        if (!r) continue;
        const xcb_window_t* children = xcb_query_tree_children(r.get());
        pending.insert(pending.end(), children, children + xcb_query_tree_children_length(r.get()));
        if (w != root_ && stringProperty(w, XCB_ATOM_WM_NAME) == name) found.push_back(w);
    }
    return found;
}

inline std::vector<std::string> XProbe::wmClass(xcb_window_t window) {
    std::string raw = stringProperty(window, XCB_ATOM_WM_CLASS);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        parts.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace panecast::testing
