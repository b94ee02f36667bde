/*
 * Reads the state of an X server and feeds it input over one XCB connection, mostly by sending a
 * request and blocking on its reply. A failed request arrives as a null reply, which the readers
 * turn into a null image, an absent value, an empty list or false. Window pixels take a longer
 * path: the top level is found, redirected through Composite once, its pixmap named, the wanted
 * part copied out and the pixmap freed. Pointer input ends in a round trip, so the server has
 * processed it on return, though the clients may not have. The methods use the connection without
 * checking it, so connected() has to be true first.
 */
#include "desktop/XProbe.h"

#include <xcb/composite.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace panecast::testing {

namespace {

// XCB allocates replies with malloc and leaves them to the caller, so they need free() and not
// delete.
struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// The server refuses a rectangle that is not wholly inside the drawable, and that refusal becomes
// a null image here, as do an empty rectangle and an unexpected depth.
QImage imageOf(xcb_connection_t* conn, xcb_drawable_t drawable, const QRect& rect) {
    if (rect.isEmpty()) return QImage();
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(rect.x()),
                      static_cast<std::int16_t>(rect.y()), static_cast<std::uint16_t>(rect.width()),
                      static_cast<std::uint16_t>(rect.height()), ~0u),
        nullptr));
    // Depth 24 or 32 (an ARGB window's pixmap): four bytes a pixel either way.
    if (!r || (r->depth != 24 && r->depth != 32) || xcb_get_image_data_length(r.get()) < rect.width() * rect.height() * 4) return QImage();
    // This QImage only borrows the reply's buffer, which is freed on return, so copy() is what
    // makes the result own its pixels. RGB32 ignores the fourth byte, so an ARGB window's alpha is
    // dropped.
    return QImage(xcb_get_image_data(r.get()), rect.width(), rect.height(), rect.width() * 4, QImage::Format_RGB32)
        .copy();
}

}  // namespace

XProbe::XProbe(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    // xcb_connect returns a connection object even when it fails, and that object still has to be
    // released. The null left in conn_ is what connected() and the destructor look at.
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The screen number comes from the display name: ":5.1" yields 1 and takes one step, while
    // ":5" yields 0 and stays on the first screen.
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    // Composite requires a client to negotiate the version before its other requests. The answer
    // itself is not used.
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 4), nullptr));
}

// The redirections made by namedPixmap are not undone one by one, because the server ends them
// when the connection closes.
XProbe::~XProbe() {
    if (!conn_) return;
    if (asker_) xcb_destroy_window(conn_, asker_);
    xcb_disconnect(conn_);
}

void XProbe::sync() {
    // Any request with a reply would do. The server handles one connection's requests in order, so
    // this answer proves that the earlier ones are done.
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

bool XProbe::windowManagerRoundTrip(double seconds) {
    // The manager redirects every configure request on the root's children and passes those of
    // windows it does not manage on as they are, in turn: once the probe's own unmapped window
    // stands where it was asked to, whatever reached the manager before has been handled. Every
    // manager must do this much; not all answer _NET_REQUEST_FRAME_EXTENTS (KWin does not offer
    // it, fluxbox offers it and answers it only for windows it manages).
    if (!asker_) {
        asker_ = xcb_generate_id(conn_);
        // The value mask is 0, so override-redirect stays off. With it on, configure requests
        // would bypass the manager and the round trip would prove nothing.
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, asker_, root_, std::int16_t(askerX_), -100, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // A request to stay where it is might change nothing to be seen.
    askerX_ = askerX_ == -100 ? -101 : -100;
    const auto x = static_cast<std::uint32_t>(askerX_);
    xcb_configure_window(conn_, asker_, XCB_CONFIG_WINDOW_X, &x);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Waiting for the reply also flushes the configure request. With no manager running the
        // server applies the move itself, and the first look already succeeds.
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, asker_), nullptr));
        if (g && g->x == askerX_) return true;
        // The deadline is tested after a look at the geometry, so even a wait of 0 seconds gets
        // one try.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

xcb_atom_t XProbe::atom(const char* name) {
    // The 0 means the atom is created if it does not exist yet, so NONE comes back only when the
    // request itself fails.
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// An invalid QColor stands for a position that could not be read, such as one off the root window.
QColor XProbe::screenPixel(int x, int y) {
    const QImage pixel = imageOf(conn_, root_, QRect(x, y, 1, 1));
    return pixel.isNull() ? QColor() : pixel.pixelColor(0, 0);
}

QImage XProbe::screenImage(const QRect& rect) { return imageOf(conn_, root_, rect); }

// The caller owns the returned pixmap and must free it. `offset` is where the window's origin lies
// within that pixmap.
xcb_pixmap_t XProbe::namedPixmap(xcb_window_t window, QPoint* offset) {
    const xcb_window_t top = topLevelOf(window);
    if (std::find(redirected_.begin(), redirected_.end(), top) == redirected_.end()) {
        // A window has off-screen storage to name only while it is redirected. Automatic mode
        // leaves the server painting it to the screen as before, and redirected_ keeps the request
        // from being repeated for the same top level.
        xcb_composite_redirect_window(conn_, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_.push_back(top);
    }
    // Inside a manager's frame the window sits at an offset.
    *offset = QPoint();
    if (top != window) {
        Reply<xcb_translate_coordinates_reply_t> t(
            xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, top, 0, 0), nullptr));
        // No pixmap has been named yet, so there is nothing to free on this path.
        if (!t) return 0;
        *offset = QPoint(t->dst_x, t->dst_y);
    }
    xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    // The checked form waits for the outcome, so a window without a pixmap, for example an
    // unmapped one, is noticed here rather than through a later read of a bad id.
    if (xcb_generic_error_t* error =
            xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, top, pixmap))) {
        std::free(error);
        return 0;
    }
    return pixmap;
}

// The pixmap is named afresh on each call because the server allocates new storage when a window
// is resized or mapped again, and an older name would keep showing the old content.
QImage XProbe::windowContent(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    if (!g) return QImage();
    QPoint offset;
    const xcb_pixmap_t pixmap = namedPixmap(window, &offset);
    if (!pixmap) return QImage();
    QImage image = imageOf(conn_, pixmap, QRect(offset, QSize(g->width, g->height)));
    xcb_free_pixmap(conn_, pixmap);
    return image;
}

std::optional<QColor> XProbe::windowPixel(xcb_window_t window, int x, int y) {
    QPoint offset;
    const xcb_pixmap_t pixmap = namedPixmap(window, &offset);
    if (!pixmap) return std::nullopt;
    // The window's offset is added first: with the window at (5, 24) in its frame, pixel (10, 10)
    // is read at (15, 34). Coordinates beyond the window but inside the frame therefore read the
    // frame's pixels.
    const QImage pixel = imageOf(conn_, pixmap, QRect(offset + QPoint(x, y), QSize(1, 1)));
    xcb_free_pixmap(conn_, pixmap);
    if (pixel.isNull()) return std::nullopt;
    return pixel.pixelColor(0, 0);
}

// Both requests go out before either reply is awaited, which saves a round trip. The position
// comes from the translation because xcb_get_geometry gives x and y relative to the parent, which
// may be a frame.
std::optional<QRect> XProbe::rootGeometry(xcb_window_t window) {
    auto gc = xcb_get_geometry(conn_, window);
    auto tc = xcb_translate_coordinates(conn_, window, root_, 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, gc, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(conn_, tc, nullptr));
    if (!g || !t) return std::nullopt;
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

xcb_window_t XProbe::topLevelOf(xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 16; ++depth) {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, current), nullptr));
        // The root has no parent, so passing it returns the root itself. If a window vanishes
        // during the climb, the last one reached is returned.
        if (!r || r->parent == r->root || r->parent == XCB_WINDOW_NONE) return current;
        current = r->parent;
    }
    return current;
}

bool XProbe::isViewable(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped, so a mapped window in an
    // unmapped frame gives false.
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
    // A property of another type comes back with its own format but no data, so the length has to
    // be checked as well as the format.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    return v;
}

std::vector<std::string> XProbe::atomListProperty(xcb_window_t window, const char* name) {
    // The length limit counts 32-bit units, which here means at most 1024 atoms.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_ATOM_ATOM, 0, 1024), nullptr));
    std::vector<std::string> names;
    if (!r || r->format != 32) return names;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int count = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atoms[i]), nullptr));
        // The name in the reply is not null-terminated, so its length must be passed along.
        if (n) names.emplace_back(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
    }
    return names;
}

// The server lists children in stacking order already. Unmapped windows are among them, and a
// managed window appears as its frame where the manager uses one.
std::vector<xcb_window_t> XProbe::stackingOrder() {
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!r) return {};
    const xcb_window_t* children = xcb_query_tree_children(r.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(r.get()));
}

std::optional<std::string> XProbe::stringProperty(xcb_window_t window, xcb_atom_t property) {
    // Accepting any type lets one reader serve both STRING and UTF8_STRING. The limit of 1024
    // units cuts the text at 4096 bytes, and a property that is set but empty gives an empty
    // string rather than an absent one.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!r || r->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
}

std::optional<xcb_window_t> XProbe::activeWindow() {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    xcb_window_t w = 0;
    std::memcpy(&w, xcb_get_property_value(r.get()), 4);
    // A manager may write NONE when no window is active, which counts as unset here.
    if (w == XCB_WINDOW_NONE) return std::nullopt;
    return w;
}

std::vector<xcb_window_t> XProbe::clientList() {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!r || r->format != 32) return {};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    return std::vector<xcb_window_t>(windows, windows + xcb_get_property_value_length(r.get()) / 4);
}

std::optional<std::string> XProbe::title(xcb_window_t window) {
    // The fallback is used only when the first property is absent or unreadable. One that is set
    // but empty is returned as the title.
    if (auto name = stringProperty(window, atom("_NET_WM_NAME"))) return name;
    return stringProperty(window, XCB_ATOM_WM_NAME);
}

// Walks the tree from the root with an explicit stack, so the order of the result is not the
// stacking order. Windows that disappear meanwhile are skipped.
std::vector<xcb_window_t> XProbe::windowsNamed(const std::string& name) {
    std::vector<xcb_window_t> found;
    std::vector<xcb_window_t> pending{root_};
    while (!pending.empty()) {
        xcb_window_t w = pending.back();
        pending.pop_back();
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
        if (!r) continue;
        const xcb_window_t* children = xcb_query_tree_children(r.get());
        pending.insert(pending.end(), children, children + xcb_query_tree_children_length(r.get()));
        // An absent WM_NAME never equals `name`, not even an empty one.
        if (w != root_ && stringProperty(w, XCB_ATOM_WM_NAME) == name) found.push_back(w);
    }
    return found;
}

std::vector<std::string> XProbe::wmClass(xcb_window_t window) {
    const std::string raw = stringProperty(window, XCB_ATOM_WM_CLASS).value_or(std::string());
    std::vector<std::string> parts;
    std::size_t start = 0;
    // WM_CLASS holds null-terminated strings one after another. For "app\0App\0" the parts start
    // at 0 and 4, then start becomes 8, the size, and the loop ends without adding an empty part.
    // A last string without its terminator is still taken.
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        parts.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

void XProbe::movePointer(int x, int y) {
    // The detail of 0 makes the coordinates absolute, and root_ names the screen they belong to.
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
}

void XProbe::button(int number, bool press) {
    // A button event carries no position: it acts wherever the pointer is, so the pointer has to
    // be moved beforehand.
    xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(number),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void XProbe::click(int x, int y, int buttonNumber) {
    movePointer(x, y);
    button(buttonNumber, true);
    button(buttonNumber, false);
}

bool XProbe::pointerIsFree() {
    // The event mask is 0, as the grab is only a question: the server refuses it while another
    // client holds the pointer.
    Reply<xcb_grab_pointer_reply_t> r(xcb_grab_pointer_reply(
        conn_, xcb_grab_pointer(conn_, 0, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                XCB_CURRENT_TIME),
        nullptr));
    const bool free = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    if (free) xcb_ungrab_pointer(conn_, XCB_CURRENT_TIME);
    // The release must have reached the server before the caller clicks, or the probe's own grab
    // would take the click.
    sync();
    return free;
}

void XProbe::requestOfWindowManager(xcb_window_t window, const char* type, const std::vector<std::string>& atoms,
                                    std::uint32_t action, std::uint32_t source) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(type);
    event.data.data32[0] = action;
    // Slots 1 and 2 hold the atoms and slot 3 the source, so further atoms are ignored. Unused
    // slots stay 0 from the initialisation.
    for (std::size_t i = 0; i < atoms.size() && i < 2; ++i) event.data.data32[1 + i] = atom(atoms[i].c_str());
    event.data.data32[3] = source;
    // These two masks on the root are what EWMH prescribes, and the manager receives the message
    // because it selects substructure redirection there.
    xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // A flush only sends the message. To know that the manager has handled it, call
    // windowManagerRoundTrip afterwards.
    xcb_flush(conn_);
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
    // window, without going through the manager. That client decides whether to close, so the
    // window may still exist on return.
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sync();
}

}  // namespace panecast::testing
