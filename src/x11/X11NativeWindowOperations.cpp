/*
 * Carries out window operations by handing them to X11WindowTools, converting handles, rectangles
 * and margins on the way, with a few decisions that apply under i3 alone. Change notices arrive on
 * two paths that meet in notify(): nativeEventFilter() sees what Qt's connection receives, and
 * watchRoot() listens on a connection of its own. One change can come in on both, and a notice
 * says only that something may have changed, so a callback has to look up the present state
 * itself. Subscriptions from the watch methods refer to lists inside this object and must end
 * before it does.
 */
#include "x11/X11NativeWindowOperations.h"

#include <QCoreApplication>
#include <algorithm>

#include "x11/X11WindowTools.h"
#include "x11/XConnection.h"

namespace panecast {

namespace Tools = X11WindowTools;

namespace {

xcb_window_t xid(NativeWindowOperations::Window window) { return static_cast<xcb_window_t>(window); }

// Unknown margins stay absent; they are not the same as margins of zero.
std::optional<NativeMargins> margins(const std::optional<QMargins>& m) {
    if (!m) return std::nullopt;
    return NativeMargins{m->left(), m->top(), m->right(), m->bottom()};
}

QSize qSize(NativeSize s) { return QSize(s.width, s.height); }

}  // namespace

X11NativeWindowOperations::X11NativeWindowOperations() {
    // Looked up before the filter goes in, as nativeEventFilter() compares each property event
    // with it.
    stackingAtom_ = Tools::atom("_NET_CLIENT_LIST_STACKING");
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11NativeWindowOperations::~X11NativeWindowOperations() {
    // The application may already be gone when this object is destroyed, and then there is no
    // filter to remove.
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

void X11NativeWindowOperations::setUnmanaged(Window window, bool unmanaged) {
    Tools::setOverrideRedirect(xid(window), unmanaged);
}
bool X11NativeWindowOperations::isFramed(Window window) const { return Tools::isReparented(xid(window)); }
bool X11NativeWindowOperations::isMapped(Window window) const { return Tools::isMapped(xid(window)); }
bool X11NativeWindowOperations::isManaged(Window window) const { return Tools::hasManagedState(xid(window)); }

// Under a window manager other than i3 the answer is false, and the property is not asked for.
bool X11NativeWindowOperations::isTiled(Window window) const {
    // i3 marks the windows it lets float; every other one it tiles.
    return Tools::windowManagerName() == "i3" && !Tools::hasProperty(xid(window), "I3_FLOATING_WINDOW");
}

bool X11NativeWindowOperations::managerDecidesMonitor() const {
    // i3 moves a floating window it is asked to put on another output to that output's
    // workspace, focuses it and warps the pointer there (which would switch a share that follows
    // the pointer to the very monitor the window went to).
    return Tools::windowManagerName() == "i3";
}

// The two directions are separate states, so clearing only one would leave the window maximized in
// the other.
void X11NativeWindowOperations::leaveMaximized(Window window) {
    for (const char* state : {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"})
        Tools::setNetWmState(xid(window), state, false);
}

// Position and size relative to the root window, or nothing where the window's geometry could not
// be had.
std::optional<NativeRect> X11NativeWindowOperations::geometry(Window window) const {
    const auto g = Tools::rootGeometry(xid(window));
    if (!g) return std::nullopt;
    return NativeRect{g->x(), g->y(), g->width(), g->height()};
}

void X11NativeWindowOperations::place(Window window, const NativeRect& area) {
    Tools::configure(xid(window), QRect(area.x, area.y, area.width, area.height));
}

std::optional<NativeMargins> X11NativeWindowOperations::frameExtents(Window window) const {
    return margins(Tools::frameExtents(xid(window)));
}

std::optional<NativeMargins> X11NativeWindowOperations::requestFrameExtents(Window window, int timeoutMs) {
    return margins(Tools::requestFrameExtents(xid(window), timeoutMs));
}

void X11NativeWindowOperations::setKeepAbove(Window window, bool above) {
    Tools::setNetWmState(xid(window), "_NET_WM_STATE_ABOVE", above);
}

std::optional<bool> X11NativeWindowOperations::canKeepAbove() const {
    return Tools::windowManagerSupports("_NET_WM_STATE_ABOVE");
}

void X11NativeWindowOperations::setOnAllDesktops(Window window) { Tools::setOnAllDesktops(xid(window)); }

void X11NativeWindowOperations::markAsDesktopElement(Window window) {
    Tools::setWindowType(xid(window), "_NET_WM_WINDOW_TYPE_DESKTOP");
}

void X11NativeWindowOperations::floatAboveTiled(Window window) {
    // i3 floats dialogs, and stacks the floating window focused last on top.
    if (Tools::windowManagerName() == "i3") Tools::setWindowType(xid(window), "_NET_WM_WINDOW_TYPE_DIALOG");
}

void X11NativeWindowOperations::setSizeHints(Window window, NativeSize minimum, std::optional<NativeAspectRange> aspect) {
    // Without an aspect the range stays absent, so no ratio is passed on, rather than one made of
    // zeros.
    std::optional<Tools::AspectRange> range;
    if (aspect) range = Tools::AspectRange{qSize(aspect->minimum), qSize(aspect->maximum)};
    Tools::setSizeHints(xid(window), qSize(minimum), range);
}

bool X11NativeWindowOperations::setShape(Window window, const std::vector<NativeRect>& rectangles) {
    // False tells the caller that there is no X connection to shape anything on. True means that
    // the request was handed on, not that the server has confirmed it.
    if (!Tools::connection()) return false;
    std::vector<QRect> rects;
    rects.reserve(rectangles.size());
    for (const NativeRect& r : rectangles) rects.emplace_back(r.x, r.y, r.width, r.height);
    Tools::setBoundingShape(xid(window), rects);
    return true;
}

bool X11NativeWindowOperations::isTopmost(Window window) const { return Tools::isTopmost(xid(window)); }
bool X11NativeWindowOperations::pointerButtonsDown() const { return Tools::pointerButtonsDown(); }
std::uint32_t X11NativeWindowOperations::userActionTime() const { return Tools::UserActionTime::current(); }

void X11NativeWindowOperations::requestActivation(Window window, std::uint32_t time) {
    Tools::requestActivation(xid(window), time);
}

// ---- watches ----

Subscription X11NativeWindowOperations::add(std::vector<Watch>& watches, Window window, std::function<void()> call) {
    // Ids count up and are not used twice, so a subscription still finds its own entry after
    // others were erased and the vector moved its elements.
    const std::uint64_t id = nextWatch_++;
    watches.push_back(Watch{id, static_cast<std::uint32_t>(window), std::move(call)});
    // The list is captured by reference: it is one of this object's two members, not a temporary.
    return Subscription([&watches, id] {
        std::erase_if(watches, [id](const Watch& w) { return w.id == id; });
    });
}

void X11NativeWindowOperations::notify(const std::vector<Watch>& watches, std::uint32_t window, bool anyWindow) {
    // A call may end its own watch or begin another.
    std::vector<std::function<void()>> calls;
    // The functions are copied before the first one runs, since a call that adds or erases a watch
    // would invalidate this loop. It follows that a watch ended by an earlier call of the same
    // round still gets its call from this round.
    for (const Watch& w : watches)
        if (anyWindow || w.window == window) calls.push_back(w.call);
    for (auto& call : calls) call();
}

// The window matters only for visibility events, which name the window they concern. Other
// stacking notices go to each watch, because a change to one window can cover or uncover another.
Subscription X11NativeWindowOperations::watchStacking(Window window, std::function<void()> restacked) {
    watchRoot();
    return add(stacking_, window, std::move(restacked));
}

// Fed by nativeEventFilter() alone, so it depends on Qt's connection hearing of the window's end.
Subscription X11NativeWindowOperations::watchDestroyed(Window window, std::function<void()> destroyed) {
    return add(destroyed_, window, std::move(destroyed));
}

void X11NativeWindowOperations::watchRoot() {
    // Qt's connection only hears of Qt's own windows; other clients' windows that are mapped or
    // raised are heard of on a connection that watches the whole root.
    if (rootWatch_ || !Tools::connection()) return;
    // When this fails rootWatch_ stays empty, and the next stacking watch tries again.
    auto opened = XConnection::open();
    if (!opened) return;
    rootWatch_ = *opened;
    // The substructure mask reports children of the root being mapped, moved or restacked; the
    // property mask reports a new stacking list.
    rootWatch_->selectRootEvents(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
    // The handlers use this object, so their subscriptions are kept as a member. That member is
    // declared after rootWatch_ and is therefore destroyed before it.
    auto restacked = [this](const xcb_generic_event_t&) { notify(stacking_, 0, true); };
    rootSubscriptions_.push_back(rootWatch_->addEventHandler(XCB_CONFIGURE_NOTIFY, restacked));
    rootSubscriptions_.push_back(rootWatch_->addEventHandler(XCB_MAP_NOTIFY, restacked));
    rootSubscriptions_.push_back(rootWatch_->addEventHandler(XCB_PROPERTY_NOTIFY, [this](const xcb_generic_event_t& e) {
        // Atoms belong to the server and not to a connection, so the one looked up on Qt's
        // connection can be compared here.
        if (reinterpret_cast<const xcb_property_notify_event_t&>(e).atom == stackingAtom_) notify(stacking_, 0, true);
    }));
    // Sends the selection now; left in the output buffer, it would bring no events yet.
    rootWatch_->flush();
}

// Returns false on each path, so Qt still handles the events that are looked at here.
bool X11NativeWindowOperations::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client and is masked off to leave the plain type.
    switch (event->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
            // Matched by the window that was destroyed, not by the one the event was selected on.
            notify(destroyed_, reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window, false);
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (e->atom == stackingAtom_ && e->window == Tools::rootWindow()) notify(stacking_, 0, true);
            break;
        }
        case XCB_MAP_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
            notify(stacking_, 0, true);
            break;
        case XCB_VISIBILITY_NOTIFY: {
            // Without a compositor the server says so when a window comes over ours.
            const auto* e = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
            // Partly and fully covered both count. Becoming unobscured is passed over, as nothing
            // has come above the window then.
            if (e->state != XCB_VISIBILITY_UNOBSCURED) notify(stacking_, e->window, false);
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace panecast
