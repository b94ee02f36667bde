/*
 * Reads and changes X11 window properties, geometry, stacking and shape, and talks to the window
 * manager, through raw xcb requests on the connection Qt already holds. The public calls fetch
 * that connection anew and return a neutral answer when there is none, so the internal helpers
 * that take it for granted run behind that check. Queries block for the server's reply; changes
 * are queued, and most functions flush them before returning. Where a manager is in charge of a
 * window, changes of state go to it as client messages on the root window; otherwise the property
 * is written directly. The atom cache and the current user action time are shared without a lock,
 * so callers stay on one thread.
 */
#include "x11/X11WindowTools.h"

#include <xcb/shape.h>
#include <xcb/xcb_icccm.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

namespace panecast::X11WindowTools {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they must be released with
// free, not delete.
struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

}  // namespace

// Only the first successful lookup of a name costs a round trip. A failed one is not cached, so a
// later call asks again, for example once Qt has its connection.
xcb_atom_t atom(const char* name) {
    static std::unordered_map<std::string, xcb_atom_t> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    xcb_connection_t* c = connection();
    if (!c) return XCB_ATOM_NONE;
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (a != XCB_ATOM_NONE) cache.emplace(name, a);
    return a;
}

namespace {

// Queues a client message about the window but delivers it to the root, where the substructure
// masks route it to the window manager. The caller must have checked the connection and must flush
// afterwards. The fifth data word stays 0 from the initialiser.
void sendToRoot(xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2,
                std::uint32_t d3 = 0) {
    xcb_connection_t* c = connection();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    event.data.data32[3] = d3;
    xcb_send_event(c, 0, rootWindow(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
}

// Reads at most 1024 atoms. An absent property, another type or a vanished window all give an
// empty list, so callers cannot tell these apart. The connection must not be null.
std::vector<xcb_atom_t> atomList(xcb_window_t window, xcb_atom_t property) {
    xcb_connection_t* c = connection();
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr));
    std::vector<xcb_atom_t> atoms;
    if (r && r->format == 32 && r->type == XCB_ATOM_ATOM) {
        auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
        // The length is in bytes and an atom takes four, so a value of 12 bytes gives three atoms.
        atoms.assign(data, data + xcb_get_property_value_length(r.get()) / 4);
    }
    return atoms;
}

// Whether the window manager manages the window now: mapped and in a frame, or marked with a
// WM_STATE (non-reparenting managers).
bool isManagedAndMapped(xcb_window_t window) { return isMapped(window) && isReparented(window); }

}  // namespace

// Null before the application object exists as well as on other platforms. Qt owns the connection,
// so callers must not close it.
xcb_connection_t* connection() {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow() {
    xcb_connection_t* c = connection();
    if (!c) return XCB_WINDOW_NONE;
    // The setup data arrived when the connection was opened, so this costs no round trip. It takes
    // the first screen listed.
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

void flush() {
    if (auto* c = connection()) xcb_flush(c);
}

void setOverrideRedirect(xcb_window_t window, bool on) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    const std::uint32_t value = on ? 1 : 0;
    xcb_change_window_attributes(c, window, XCB_CW_OVERRIDE_REDIRECT, &value);
    xcb_flush(c);
}

bool isOverrideRedirect(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    // A window that has gone gives no reply and counts as not override-redirect.
    return r && r->override_redirect;
}

bool isReparented(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    // The root comes from the same reply as the parent, so the comparison holds whichever screen
    // the window is on. A parent of none belongs to a root window itself.
    return r && r->parent != r->root && r->parent != XCB_WINDOW_NONE;
}

bool isMapped(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    // A mapped window with an unmapped ancestor is reported as unviewable, not unmapped, and so
    // counts as mapped here.
    return r && r->map_state != XCB_MAP_STATE_UNMAPPED;
}

bool hasManagedState(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    const xcb_atom_t wmState = atom("WM_STATE");
    // The type of WM_STATE is the atom WM_STATE itself, hence the same atom twice. Only the first
    // 32-bit value, the state, is read.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmState, wmState, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return false;
    const std::uint32_t state = *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return state == XCB_ICCCM_WM_STATE_NORMAL || state == XCB_ICCCM_WM_STATE_ICONIC;
}

std::optional<QRect> rootGeometry(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return std::nullopt;
    // Both requests go out before either reply is awaited, so the two share one round trip. The
    // geometry's own position is relative to the parent, so the origin is translated instead: a
    // client at 4,24 inside a borderless frame at 100,50 comes out at 104,74.
    auto gc = xcb_get_geometry(c, window);
    auto tc = xcb_translate_coordinates(c, window, rootWindow(), 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, gc, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c, tc, nullptr));
    if (!g || !t) return std::nullopt;
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

void configure(xcb_window_t window, const QRect& rootArea) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    // The values must stand in the order of the mask bits: x, y, width, height. A negative
    // position survives the cast, as the server reads it back as signed. A width or height of 0 is
    // an error in X and would void the whole request, so both are at least 1.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(rootArea.x()), static_cast<std::uint32_t>(rootArea.y()),
                                    static_cast<std::uint32_t>(std::max(1, rootArea.width())),
                                    static_cast<std::uint32_t>(std::max(1, rootArea.height()))};
    xcb_configure_window(c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c);
}

std::optional<QMargins> frameExtents(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return std::nullopt;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr));
    // Four 32-bit values make 16 bytes; anything shorter is treated as no answer, so the four
    // reads below stay within the reply.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 16) return std::nullopt;
    // The property's order differs from that of QMargins, which takes left, top, right, bottom.
    // Values 1, 2, 24, 4 therefore become left 1, top 24, right 2, bottom 4.
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // left, right, top, bottom
    return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
}

std::optional<QMargins> requestFrameExtents(xcb_window_t window, int timeoutMs) {
    if (!connection() || !window) return std::nullopt;
    const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS");
    const std::vector<xcb_atom_t> supported = atomList(rootWindow(), atom("_NET_SUPPORTED"));
    // A manager that does not list the request would never answer it, so this returns at once
    // instead of blocking for the full timeout.
    if (std::find(supported.begin(), supported.end(), request) == supported.end()) return std::nullopt;
    sendToRoot(window, request, 0, 0, 0);
    flush();
    // The manager answers by setting the property, usually within a millisecond.
    QElapsedTimer timer;
    timer.start();
    // The property is read at least once, even with a timeout of 0. The calling thread is blocked
    // meanwhile, and handles no Qt events.
    do {
        if (auto extents = frameExtents(window)) return extents;
        QThread::msleep(1);
    } while (timer.elapsed() < timeoutMs);
    return std::nullopt;
}

void setNetWmState(xcb_window_t window, const char* state, bool on) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    xcb_atom_t stateAtom = atom(state);
    xcb_atom_t property = atom("_NET_WM_STATE");
    if (isManagedAndMapped(window)) {
        // The data words are the action (1 adds, 0 removes), the atom, no second atom, and 1 for a
        // request from an ordinary application.
        sendToRoot(window, property, on ? 1 : 0, stateAtom, 0, 1);
    } else {
        // The list is read, edited and written back whole so that other states survive. Adding a
        // state already present or removing an absent one leaves the list as it was.
        std::vector<xcb_atom_t> atoms = atomList(window, property);
        auto it = std::find(atoms.begin(), atoms.end(), stateAtom);
        if (on && it == atoms.end()) atoms.push_back(stateAtom);
        if (!on && it != atoms.end()) atoms.erase(it);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    }
    xcb_flush(c);
}

void setOnAllDesktops(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    const std::uint32_t allDesktops = 0xFFFFFFFF;
    if (isManagedAndMapped(window)) {
        // The second data word, 1, marks the request as coming from an application.
        sendToRoot(window, atom("_NET_WM_DESKTOP"), allDesktops, 1, 0);
    } else {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                            &allDesktops);
    }
    // This call also flushes the desktop request queued above, which is why there is no flush of
    // its own here.
    setNetWmState(window, "_NET_WM_STATE_STICKY", true);
}

void setWindowType(xcb_window_t window, const char* type) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    const xcb_atom_t value = atom(type);
    // Nothing is flushed here, so the change may wait in the output buffer until a later flush or
    // blocking query.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &value);
}

void setSizeHints(xcb_window_t window, QSize minimum, std::optional<AspectRange> aspect) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    xcb_size_hints_t hints{};
    // Starting from the hints already on the window keeps the fields not set below. If they cannot
    // be read, the structure is cleared so that no field counts as set.
    if (!xcb_icccm_get_wm_normal_hints_reply(c, xcb_icccm_get_wm_normal_hints(c, window), &hints, nullptr)) {
        hints = xcb_size_hints_t{};
    }
    xcb_icccm_size_hints_set_min_size(&hints, std::max(1, minimum.width()), std::max(1, minimum.height()));
    auto valid = [](QSize f) { return f.width() > 0 && f.height() > 0; };
    // A ratio with a zero or negative term is treated like no ratio at all. Passing 16 by 9 as
    // both minimum and maximum fixes the shape at 16:9.
    if (aspect && valid(aspect->minimum) && valid(aspect->maximum)) {
        xcb_icccm_size_hints_set_aspect(&hints, aspect->minimum.width(), aspect->minimum.height(),
                                        aspect->maximum.width(), aspect->maximum.height());
    } else {
        // The hints read back may still carry a ratio from an earlier call, so the flag has to be
        // cleared for the limit to go away.
        hints.flags &= ~XCB_ICCCM_SIZE_HINT_P_ASPECT;
    }
    xcb_icccm_set_wm_normal_hints(c, window, &hints);
    xcb_flush(c);
}

// The new shape replaces the previous one. An empty list does not restore the full window: it
// leaves an empty shape, with nothing visible.
void setBoundingShape(xcb_window_t window, const std::vector<QRect>& rectangles) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    std::vector<xcb_rectangle_t> rects;
    rects.reserve(rectangles.size());
    for (const QRect& r : rectangles) {
        rects.push_back(xcb_rectangle_t{static_cast<std::int16_t>(r.x()), static_cast<std::int16_t>(r.y()),
                                        static_cast<std::uint16_t>(r.width()), static_cast<std::uint16_t>(r.height())});
    }
    // Unsorted ordering lets the rectangles come in any order and overlap.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         static_cast<std::uint32_t>(rects.size()), rects.data());
    xcb_flush(c);
}

void raise(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // With no sibling named, above means the top of the stack. For a window that is not
    // override-redirect, a manager that redirects the parent's substructure gets this as a request
    // and decides itself.
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
}

// Answers true whenever the order cannot be determined, so true is no proof that the window is on
// top. Overlap is not tested: a visible window higher in the stack counts even if it lies
// elsewhere on the screen.
bool isTopmost(xcb_window_t window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return true;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, rootWindow()), nullptr));
    if (!tree) return true;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());
    // Children come bottom to top; only mapped windows above ours can cover it.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    int ours = -1;
    for (int i = 0; i < count; ++i) {
        if (children[i] == window) ours = i;
    }
    // The window is not a direct child of the root, for instance because a manager has put it in a
    // frame.
    if (ours < 0) return true;
    // All requests are sent before the first reply is read, so many windows cost about one round
    // trip. With ours at index 1 of 4, indexes 2 and 3 are asked about.
    for (int i = ours + 1; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    bool topmost = true;
    // The loop does not stop at the first hit, because each cookie's reply has to be collected or
    // it would stay queued in the connection.
    for (auto cookie : cookies) {
        Reply<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(c, cookie, nullptr));
        // Input-only windows have no pixels and hide nothing. A window destroyed since the tree
        // was read gives no reply and is passed over.
        if (r && r->map_state == XCB_MAP_STATE_VIEWABLE && r->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) topmost = false;
    }
    return topmost;
}

bool pointerButtonsDown() {
    xcb_connection_t* c = connection();
    if (!c) return false;
    Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c, xcb_query_pointer(c, rootWindow()), nullptr));
    // Only buttons 1 to 3 count; the scroll wheel, which X reports as buttons 4 and 5, does not.
    constexpr std::uint16_t buttons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3;
    return r && (r->mask & buttons);
}

namespace {
// The resting value 0 equals XCB_CURRENT_TIME, which requestActivation takes as having no user
// time to record.
xcb_timestamp_t userActionTime = 0;  // main thread only

// Reads the first 32-bit value of a property, and gives nothing if the property is absent or of
// another type. The caller supplies a valid connection.
std::optional<std::uint32_t> windowProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr));
    if (!r || r->format != 32 || r->type != type || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
}

// The window manager's check window, when one is running and answers for itself.
std::optional<xcb_window_t> windowManagerCheck(xcb_connection_t* c) {
    auto check = windowProperty(c, rootWindow(), atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    if (!check || !*check) return std::nullopt;
    // The root property can outlive a manager that crashed. The window it names must carry the
    // same property pointing to itself, which a destroyed window, or an unrelated one that reuses
    // the id, would not.
    auto self = windowProperty(c, *check, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    if (!self || *self != *check) return std::nullopt;
    return *check;
}
}  // namespace

// Saving the previous time lets scopes nest: inside an outer 100 an inner 200 is current, and 100
// returns when the inner one ends. Scopes must end in reverse order of their creation.
UserActionTime::UserActionTime(xcb_timestamp_t time) : previous_(userActionTime) { userActionTime = time; }
UserActionTime::~UserActionTime() { userActionTime = previous_; }
xcb_timestamp_t UserActionTime::current() { return userActionTime; }

void requestActivation(xcb_window_t window, xcb_timestamp_t time) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    // XCB_CURRENT_TIME is 0, and a user time of 0 tells the manager not to focus the window when
    // it is mapped, so it is not written.
    if (time != XCB_CURRENT_TIME) {
        // Qt may keep the user time on a window of its own; the manager reads it there.
        xcb_window_t holder = window;
        if (auto w = windowProperty(c, window, atom("_NET_WM_USER_TIME_WINDOW"), XCB_ATOM_WINDOW); w && *w)
            holder = *w;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, holder, atom("_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1,
                            &time);
    }
    const std::uint32_t active =
        windowProperty(c, rootWindow(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW).value_or(XCB_WINDOW_NONE);
    // The user time was queued earlier on the same connection, so the server applies it before
    // passing on this message. The first word, 1, marks an application's request; the last is the
    // active window, or none if unknown.
    sendToRoot(window, atom("_NET_ACTIVE_WINDOW"), 1, time, active);
    xcb_flush(c);
}

std::optional<bool> windowManagerSupports(const char* state) {
    xcb_connection_t* c = connection();
    // The check comes first because the list of supported atoms can stay on the root after its
    // manager has gone. Absent therefore means no manager answered, while false means a running
    // one does not list the state.
    if (!c || !windowManagerCheck(c)) return std::nullopt;
    const std::vector<xcb_atom_t> supported = atomList(rootWindow(), atom("_NET_SUPPORTED"));
    return std::find(supported.begin(), supported.end(), atom(state)) != supported.end();
}

bool hasProperty(xcb_window_t window, const char* name) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    // A length of 0 fetches no data, only the type, which is none just when the property does not
    // exist. An empty property still counts as present.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return r && r->type != XCB_ATOM_NONE;
}

std::string windowManagerName() {
    xcb_connection_t* c = connection();
    if (!c) return {};
    auto check = windowManagerCheck(c);
    if (!check) return {};
    // The length is counted in 32-bit units, so 64 allows up to 256 bytes of name.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, *check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 64), nullptr));
    if (!r || r->format != 8) return {};
    // The value is not guaranteed to end in a null byte, so the string is built from the reported
    // length.
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
}

}  // namespace panecast::X11WindowTools
