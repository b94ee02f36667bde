/*
 * Answers questions about windows, applications, screens and the pointer over one X connection. A
 * window list passes through three steps in a fixed order: collectCandidates() picks the ids,
 * requestDetails() sends the requests for all of them, and decode() collects the replies and drops
 * what does not qualify. Decoding also records class names by process, which is why
 * applicationName() may run a whole list to learn one. Screens are computed on demand and kept
 * until an event handler calls invalidateScreens(), so their freshness depends on the X events
 * being dispatched.
 */
#include "x11/X11WindowServer.h"

#include <QTimer>

#include <xcb/randr.h>
#include <xcb/res.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "x11/CallbackList.h"
#include "desktop/ProcessInfo.h"
#include "x11/X11Monitors.h"
#include "x11/XProperties.h"

namespace panecast {

namespace {

// Window layers. Only "0 or not" matters to the logic; distinct values keep lists readable.
constexpr std::int64_t kNormalLayer = 0;
constexpr std::int64_t kDesktopLayer = -1000;
constexpr std::int64_t kDockLayer = 20;
constexpr std::int64_t kNotificationLayer = 25;
constexpr std::int64_t kSplashLayer = 30;
constexpr std::int64_t kMenuLayer = 100;
constexpr std::int64_t kTooltipLayer = 110;
constexpr std::int64_t kOverrideRedirectLayer = 120;

// The value _NET_WM_DESKTOP holds for a window that is shown on all desktops.
constexpr std::uint32_t kAllDesktops = 0xffffffff;
// The off-screen lists keep at most this many withdrawn windows; a leaky client cannot grow it
// without bound.
constexpr std::size_t kMaxKnownClients = 4096;

const char* const kAtoms[] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_CURRENT_DESKTOP", "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "COMPOUND_TEXT", "_NET_FRAME_EXTENTS", "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_OPACITY", "_NET_WM_DESKTOP", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_STICKY", "_NET_WORKAREA", "_NET_WM_STRUT_PARTIAL", "_NET_WM_STRUT", "EDID",
    "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND", "_NET_WM_WINDOW_TYPE_NORMAL",
};

// A missing property and an empty one both give an empty list. Where the difference matters,
// collectCandidates() looks at the type of the reply instead.
std::vector<xcb_window_t> windowsOf(const xcb_get_property_reply_t* reply) {
    auto v = propertyCardinals(reply);
    return v ? std::vector<xcb_window_t>(v->begin(), v->end()) : std::vector<xcb_window_t>{};
}

}  // namespace

// Owners are told after a list that found some, screens whenever the cached screens are dropped.
struct X11WindowServer::Observers {
    CallbackList<std::span<const std::int32_t>> owners;
    CallbackList<> screens;
};

// The replies of one window, requested together.
struct X11WindowServer::Candidate {
    xcb_window_t window = 0;
    // False for a child of the root that was never seen as a client; decode() then applies
    // stricter rules and gives it a layer of its own.
    bool managed = true;
    xcb_get_window_attributes_cookie_t attributesC{};
    xcb_get_geometry_cookie_t geometryC{};
    xcb_translate_coordinates_cookie_t positionC{};
    xcb_get_property_cookie_t pidC{}, netNameC{}, nameC{}, extentsC{}, typeC{}, opacityC{}, desktopC{}, stateC{},
        classC{};
    // Set only where the server offers X-Resource 1.2; otherwise decode() relies on _NET_WM_PID.
    std::optional<xcb_res_query_client_ids_cookie_t> clientIdsC;
};

X11WindowServer::X11WindowServer(std::shared_ptr<XConnection> connection)
    : x_(std::move(connection)), observers_(std::make_shared<Observers>()) {
    xcb_connection_t* c = x_->raw();
    x_->internAtoms(kAtoms);
    if (x_->extension(&xcb_res_id)) {
        auto v = x_->reply(xcb_res_query_version_reply, xcb_res_query_version(c, 1, 2));
        // Asking for a client's process id needs version 1.2: 1.2 and 2.0 pass, 1.0 does not. A
        // failed reply counts as not supported.
        hasXRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }
    if (x_->extension(&xcb_randr_id)) {
        auto v = x_->reply(xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
        // The monitor requests came with RandR 1.5, so an older server gets no RandR events
        // selected and its screens follow the root's size alone.
        hasRandr15_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }

    // Screens change with RandR, and with the root's size alone (a monitor added to a screen
    // that grows only sends ConfigureNotify); panels change the work area.
    if (hasRandr15_) {
        xcb_randr_select_input(c, x_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
        auto onRandr = [this](const xcb_generic_event_t&) {
            // An output id can have another display behind it now, so the product names are read
            // again along with the screens.
            edidNames_.clear();
            invalidateScreens();
        };
        // The screen change has an event number of its own; CRTC, output and output property
        // changes share the second one.
        eventTokens_.push_back(x_->addExtensionEventHandler(&xcb_randr_id, XCB_RANDR_SCREEN_CHANGE_NOTIFY, onRandr));
        eventTokens_.push_back(x_->addExtensionEventHandler(&xcb_randr_id, XCB_RANDR_NOTIFY, onRandr));
    }
    x_->selectRootEvents(XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                         XCB_EVENT_MASK_PROPERTY_CHANGE);
    // A panel that the window manager does not list (i3bar) shows only by being mapped: the
    // struts are read again when a top-level window comes or goes, and the screens change only
    // when they differ.
    auto onTopLevel = [this](const xcb_generic_event_t& e) {
        // The event field names the window the event was selected on. It is the root for windows
        // directly below it, and anything else is ignored.
        xcb_window_t parent = XCB_NONE;
        switch (e.response_type & 0x7f) {
            case XCB_MAP_NOTIFY: parent = reinterpret_cast<const xcb_map_notify_event_t&>(e).event; break;
            case XCB_UNMAP_NOTIFY: parent = reinterpret_cast<const xcb_unmap_notify_event_t&>(e).event; break;
            case XCB_DESTROY_NOTIFY: parent = reinterpret_cast<const xcb_destroy_notify_event_t&>(e).event; break;
        }
        // With no screens kept there is nothing to go stale, as the next call of screens() reads
        // everything afresh. The flag lets one queued check stand for a whole burst.
        if (parent != x_->root() || !screens_ || !reserved_ || reservedCheckQueued_) return;
        // Reading every window's struts takes round trips on the main thread, and windows come
        // and go in bursts (a window and its frame, a menu): a burst is looked at once, after
        // the events waiting now.
        reservedCheckQueued_ = true;
        // The timer can fire after this object is gone, so the weak pointer is tested before any
        // member is touched.
        QTimer::singleShot(0, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.expired()) return;
            // Cleared before the reading, so that a window coming or going from here on can queue
            // another check.
            reservedCheckQueued_ = false;
            // Tested again because another event may have dropped the screens while the check was
            // waiting. Without that, observers would be told a second time about screens nobody
            // has read since.
            if (screens_ && reserved_ && readReservedAreas(*x_) != *reserved_) invalidateScreens();
        });
    };
    for (std::uint8_t type : {std::uint8_t(XCB_MAP_NOTIFY), std::uint8_t(XCB_UNMAP_NOTIFY), std::uint8_t(XCB_DESTROY_NOTIFY)})
        eventTokens_.push_back(x_->addEventHandler(type, onTopLevel));
    eventTokens_.push_back(x_->addEventHandler(XCB_CONFIGURE_NOTIFY, [this](const xcb_generic_event_t& e) {
        // The substructure mask also brings this event for each top-level window that moves or is
        // resized; only the root's own size changes the screens.
        if (reinterpret_cast<const xcb_configure_notify_event_t&>(e).window == x_->root()) invalidateScreens();
    }));
    xcb_atom_t workArea = x_->atom("_NET_WORKAREA");
    xcb_atom_t currentDesktop = x_->atom("_NET_CURRENT_DESKTOP");
    eventTokens_.push_back(
        x_->addEventHandler(XCB_PROPERTY_NOTIFY, [this, workArea, currentDesktop](const xcb_generic_event_t& e) {
            const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            // The current desktop counts too, since readReservedAreas() takes the work area of
            // that desktop.
            if (p.window == x_->root() && (p.atom == workArea || p.atom == currentDesktop)) invalidateScreens();
        }));
    x_->flush();
}

X11WindowServer::~X11WindowServer() = default;

void X11WindowServer::invalidateScreens() {
    // Dropped before the observers run, so that one calling screens() in response gets new values.
    // reserved_ may stay behind: it is used only while screens_ is set.
    screens_.reset();
    (observers_->screens)();
}

Subscription X11WindowServer::observeWindowOwners(std::function<void(std::span<const std::int32_t>)> handler) {
    return observers_->owners.add(std::move(handler));
}

Subscription X11WindowServer::observeScreenChanges(std::function<void()> handler) {
    return observers_->screens.add(std::move(handler));
}

void X11WindowServer::rememberClients(const std::vector<xcb_window_t>& clients) {
    // The set is only for fast lookup. The order in which clients were first seen lives in the
    // vector, and the trimming below depends on it.
    std::unordered_set<xcb_window_t> known(knownClients_.begin(), knownClients_.end());
    for (xcb_window_t w : clients)
        if (known.insert(w).second) knownClients_.push_back(w);
    // The clients known longest go first: with 4100 known, the first 4 are erased and 4096 remain.
    if (knownClients_.size() > kMaxKnownClients)
        knownClients_.erase(knownClients_.begin(), knownClients_.begin() + std::ptrdiff_t(knownClients_.size() - kMaxKnownClients));
}

// Tells whether a desktop is showing, perhaps beside the current one. The viewports hold an x and
// a y for each desktop, and one with a different position is taken as shown elsewhere. With
// viewports 0,0 0,0 1920,0 and desktop 0 current, desktop 1 is not shown and desktop 2 is. A
// desktop beyond the end of the list is not shown, and with no current desktop known each one
// counts as shown.
bool X11WindowServer::Desktops::shown(std::uint32_t desktop) const {
    if (!current || desktop == *current) return true;
    // Widened before doubling, as the desktop number comes from a client and could wrap in 32
    // bits.
    const std::size_t d = std::size_t(desktop) * 2, cur = std::size_t(*current) * 2;
    if (d + 1 >= viewports.size() || cur + 1 >= viewports.size()) return false;
    return viewports[d] != viewports[cur] || viewports[d + 1] != viewports[cur + 1];
}

bool X11WindowServer::collectCandidates(bool onScreenOnly, std::vector<Candidate>& candidates,
                                        Desktops& desktops) {
    xcb_connection_t* c = x_->raw();
    // First round trip: what the window manager manages, and the root's children.
    auto stackingC = requestProperty(c, x_->root(), x_->atom("_NET_CLIENT_LIST_STACKING"));
    auto clientsC = requestProperty(c, x_->root(), x_->atom("_NET_CLIENT_LIST"));
    auto desktopC = requestProperty(c, x_->root(), x_->atom("_NET_CURRENT_DESKTOP"));
    auto viewportsC = requestProperty(c, x_->root(), x_->atom("_NET_DESKTOP_VIEWPORT"));
    // Sent with the property requests, so that the five replies below cost one wait together.
    auto treeC = xcb_query_tree(c, x_->root());
    auto stacking = x_->reply(xcb_get_property_reply, stackingC);
    auto clients = x_->reply(xcb_get_property_reply, clientsC);
    auto desktop = x_->reply(xcb_get_property_reply, desktopC);
    auto viewports = x_->reply(xcb_get_property_reply, viewportsC);
    auto tree = x_->reply(xcb_query_tree_reply, treeC);
    if (!tree) return false;  // the root itself did not answer: no list at all

    // A property of type none is not set at all. An empty list that is set still proves a window
    // manager, which must not be mistaken for a bare server just because no window is open.
    const bool haveWindowManager = (stacking && stacking->type != XCB_ATOM_NONE) || (clients && clients->type != XCB_ATOM_NONE);
    std::vector<xcb_window_t> managed = windowsOf(stacking.get());
    if (managed.empty()) managed = windowsOf(clients.get());  // some managers keep only the plain list
    std::span<const xcb_window_t> children(xcb_query_tree_children(tree.get()),
                                           std::size_t(xcb_query_tree_children_length(tree.get())));
    // On a bare server nobody names the clients, so the children of the root stand in for them.
    if (!haveWindowManager) managed.assign(children.begin(), children.end());
    // The stacking list and the children of the root both run from bottom to top.
    std::reverse(managed.begin(), managed.end());  // front to back
    // Must come before the tree is walked below: a current client that is a direct child of the
    // root would otherwise be listed as unmanaged.
    rememberClients(managed);
    desktops.current = propertyCardinal(desktop.get());
    desktops.viewports = propertyCardinals(viewports.get()).value_or(std::vector<std::uint32_t>{});

    // Order: override-redirect top levels (top first), managed windows, then withdrawn ones.
    std::unordered_set<xcb_window_t> listed;
    // The first listing of a window decides its place and its managed flag; later ones are
    // ignored.
    auto add = [&](xcb_window_t w, bool isManaged) {
        if (w == XCB_WINDOW_NONE || !listed.insert(w).second) return;
        Candidate cand;
        cand.window = w;
        cand.managed = isManaged;
        candidates.push_back(cand);
    };
    if (!onScreenOnly && haveWindowManager) {
        // A withdrawn client is a child of the root again: it is listed as a managed window.
        std::unordered_set<xcb_window_t> clientsSeen(knownClients_.begin(), knownClients_.end());
        // Walked backwards, since the tree too runs from bottom to top.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if (!clientsSeen.count(*it)) add(*it, false);
    }
    for (xcb_window_t w : managed) add(w, true);
    // Current clients are listed already, so this pass adds only the ones that have left the
    // manager's list.
    if (!onScreenOnly)
        for (xcb_window_t w : knownClients_) add(w, true);
    return true;
}

// Sends requests and waits for none. With 50 windows that is 600 requests, or 650 with X-Resource,
// answered in about the time of one round trip. decode() has to collect the cookies of each
// candidate afterwards.
void X11WindowServer::requestDetails(std::vector<Candidate>& candidates) {
    xcb_connection_t* c = x_->raw();
    xcb_atom_t a_pid = x_->atom("_NET_WM_PID"), a_netName = x_->atom("_NET_WM_NAME"),
               a_extents = x_->atom("_NET_FRAME_EXTENTS"), a_type = x_->atom("_NET_WM_WINDOW_TYPE"),
               a_opacity = x_->atom("_NET_WM_WINDOW_OPACITY"), a_desktop = x_->atom("_NET_WM_DESKTOP"),
               a_state = x_->atom("_NET_WM_STATE");
    for (Candidate& cand : candidates) {
        xcb_window_t w = cand.window;
        cand.attributesC = xcb_get_window_attributes(c, w);
        cand.geometryC = xcb_get_geometry(c, w);
        // Geometry gives a position relative to the parent, which may be a window manager's frame.
        // Translating the window's own origin to the root gives the place on the screen whatever
        // lies between.
        cand.positionC = xcb_translate_coordinates(c, w, x_->root(), 0, 0);
        cand.pidC = requestProperty(c, w, a_pid);
        cand.netNameC = requestProperty(c, w, a_netName);
        cand.nameC = requestProperty(c, w, XCB_ATOM_WM_NAME);
        cand.extentsC = requestProperty(c, w, a_extents);
        cand.typeC = requestProperty(c, w, a_type);
        cand.opacityC = requestProperty(c, w, a_opacity);
        cand.desktopC = requestProperty(c, w, a_desktop);
        cand.stateC = requestProperty(c, w, a_state);
        cand.classC = requestProperty(c, w, XCB_ATOM_WM_CLASS);
        if (hasXRes_) {
            xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            cand.clientIdsC = xcb_res_query_client_ids(c, 1, &spec);
        }
    }
}

namespace {

struct TypeLayer {
    const char* atom;
    std::int64_t layer;
    // Marks the types that excludeDesktop leaves out of a list.
    bool desktop;
};
// The types with the normal layer are listed although their layer is also the default. Recognizing
// them ends the search in decode(): for a window typed normal first and dock second, a missing
// normal entry would make it a dock.
constexpr TypeLayer typeLayers[] = {
    {"_NET_WM_WINDOW_TYPE_DESKTOP", kDesktopLayer, true},
    {"_NET_WM_WINDOW_TYPE_DOCK", kDockLayer, false},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", kNotificationLayer, false},
    {"_NET_WM_WINDOW_TYPE_SPLASH", kSplashLayer, false},
    {"_NET_WM_WINDOW_TYPE_MENU", kMenuLayer, false},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", kMenuLayer, false},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", kMenuLayer, false},
    {"_NET_WM_WINDOW_TYPE_COMBO", kMenuLayer, false},
    {"_NET_WM_WINDOW_TYPE_DND", kMenuLayer, false},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", kTooltipLayer, false},
    {"_NET_WM_WINDOW_TYPE_NORMAL", kNormalLayer, false},
    {"_NET_WM_WINDOW_TYPE_DIALOG", kNormalLayer, false},
    {"_NET_WM_WINDOW_TYPE_UTILITY", kNormalLayer, false},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", kNormalLayer, false},
};

}  // namespace

// Turns the replies of one candidate into its list entry. No result means that the window does not
// belong in this list, and only vanished says that it no longer exists. All replies are collected
// before the first return, so that a candidate dropped early leaves none waiting in the
// connection.
std::optional<WindowInfo> X11WindowServer::decode(Candidate& cand, bool onScreenOnly, bool excludeDesktop,
                                                  const Desktops& desktops, bool& vanished) {
    const xcb_atom_t hiddenAtom = x_->atom("_NET_WM_STATE_HIDDEN"), stickyAtom = x_->atom("_NET_WM_STATE_STICKY");
    const xcb_atom_t compoundTextAtom = x_->atom("COMPOUND_TEXT");
    auto attributes = x_->reply(xcb_get_window_attributes_reply, cand.attributesC);
    auto geometry = x_->reply(xcb_get_geometry_reply, cand.geometryC);
    auto position = x_->reply(xcb_translate_coordinates_reply, cand.positionC);
    auto pid = x_->reply(xcb_get_property_reply, cand.pidC);
    auto netName = x_->reply(xcb_get_property_reply, cand.netNameC);
    auto name = x_->reply(xcb_get_property_reply, cand.nameC);
    auto extents = x_->reply(xcb_get_property_reply, cand.extentsC);
    auto type = x_->reply(xcb_get_property_reply, cand.typeC);
    auto opacity = x_->reply(xcb_get_property_reply, cand.opacityC);
    auto winDesktop = x_->reply(xcb_get_property_reply, cand.desktopC);
    auto state = x_->reply(xcb_get_property_reply, cand.stateC);
    auto wmClass = x_->reply(xcb_get_property_reply, cand.classC);
    XReply<xcb_res_query_client_ids_reply_t> clientIds;
    if (cand.clientIdsC) clientIds = x_->reply(xcb_res_query_client_ids_reply, *cand.clientIdsC);

    if (!attributes) {  // destroyed since the window manager listed it
        vanished = true;
        return std::nullopt;
    }
    // An input-only window has no contents that could be seen.
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
    const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (!cand.managed) {
        // From the tree only the override-redirect windows that show count; frames and the
        // window manager's own hidden helpers do not.
        if (!attributes->override_redirect || !viewable) return std::nullopt;
    }

    WindowInfo info;
    info.number = cand.window;

    std::int64_t layer = kNormalLayer;
    bool isDesktop = false;
    if (auto types = propertyCardinals(type.get())) {
        // The first type this system knows wins, as the window manager reads them.
        bool found = false;
        // The client gives its types in order of preference. An unknown type followed by a dock
        // yields the dock layer of 20; unknown types alone leave the normal layer.
        for (std::uint32_t t : *types) {
            for (const auto& tl : typeLayers) {
                if (x_->atom(tl.atom) == t) {
                    layer = tl.layer;
                    isDesktop = tl.desktop;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    // Replaces whatever the type said, but isDesktop keeps its value, so an unmanaged desktop
    // window is still left out when desktop elements are excluded.
    if (!cand.managed) layer = kOverrideRedirectLayer;
    if (excludeDesktop && isDesktop) return std::nullopt;
    info.layer = layer;

    bool hidden = false, sticky = false;
    if (auto states = propertyCardinals(state.get())) {
        for (std::uint32_t s : *states) {
            hidden = hidden || s == hiddenAtom;
            sticky = sticky || s == stickyAtom;
        }
    }
    std::optional<std::uint32_t> onDesktop = propertyCardinal(winDesktop.get());
    // What is unknown counts in favour of the window: without a desktop of its own or a known
    // current desktop it is taken to be on the current one.
    bool onCurrentDesktop = !onDesktop || !desktops.current || *onDesktop == kAllDesktops || sticky || desktops.shown(*onDesktop);
    // Being viewable is not enough, as a window manager may keep windows mapped that are minimized
    // or on another desktop.
    info.isOnScreen = viewable && onCurrentDesktop && !hidden;
    if (onScreenOnly && !info.isOnScreen) return std::nullopt;

    // If either reply is missing the bounds keep their default, and the window is still listed.
    if (geometry && position) {
        double bw = geometry->border_width;
        double left = 0, right = 0, top = 0, bottom = 0;
        if (auto e = propertyCardinals(extents.get()); e && e->size() >= 4) {
            left = (*e)[0], right = (*e)[1], top = (*e)[2], bottom = (*e)[3];
        }
        // The bounds include border and frame. The translated origin lies inside both, so they are
        // subtracted from the position and added on both sides of the size. An 800x600 window at
        // 105,130 with no border and extents of 5, 5, 30 and 5 gives 100,100 with 810x635.
        info.bounds = Rect(position->dst_x - bw - left, position->dst_y - bw - top,
                           geometry->width + 2 * bw + left + right, geometry->height + 2 * bw + top + bottom);
    }

    std::optional<std::int32_t> ownerPID;
    // The server's own answer goes before _NET_WM_PID, which the client writes itself and may have
    // wrong or leave out.
    if (clientIds) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(clientIds.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            // The length is in bytes, and a process id takes four; a shorter value is skipped
            // before it is read.
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
                ownerPID = std::int32_t(*xcb_res_client_id_value_value(it.data));
                break;
            }
        }
    }
    if (!ownerPID) {
        // Zero is no usable owner and leaves the owner unknown.
        if (auto p = propertyCardinal(pid.get()); p && *p > 0) ownerPID = std::int32_t(*p);
    }
    info.ownerPID = ownerPID;

    // WM_NAME of Xlib clients without _NET_WM_NAME (xterm, Motif) is COMPOUND_TEXT when the
    // title is not all Latin-1.
    if (auto n = propertyText(netName.get(), compoundTextAtom))
        info.name = *n;
    else if (auto n2 = propertyText(name.get(), compoundTextAtom))
        info.name = *n2;

    auto classes = propertyStrings(wmClass.get());
    // WM_CLASS holds the instance name first and the class second; the class is the one used as
    // the owner's name.
    if (classes.size() >= 2 && !classes[1].empty()) {
        info.ownerName = classes[1];
        if (ownerPID) {
            // Lists run up to 30 times a second: read /proc only for what is new.
            auto known = classNames_.find(*ownerPID);
            if (known == classNames_.end() || known->second.name != classes[1]) {
                // The start time is stored with the name because process ids are reused;
                // applicationName() compares it before it trusts the entry. Nothing is stored when
                // the process cannot be read any more.
                if (auto start = processStartTime(*ownerPID)) classNames_[*ownerPID] = ClassName{*start, classes[1]};
            }
        }
    } else if (ownerPID) {
        if (auto exe = processExecutablePath(*ownerPID)) info.ownerName = executableBaseName(*exe);
    }

    // Full opacity is the largest 32-bit value, so 0xffffffff gives 1.0 and 0x80000000 about 0.5.
    // A window without the property is opaque.
    if (auto o = propertyCardinal(opacity.get()))
        info.alpha = double(*o) / double(0xffffffffu);
    else
        info.alpha = 1.0;

    return info;
}

std::optional<WindowList> X11WindowServer::windowList(std::uint32_t options) {
    // No result means that the server could not be asked, which differs from an empty list where
    // nothing qualified.
    if (x_->isBroken()) return std::nullopt;
    const bool onScreenOnly = (options & WindowListOption::onScreenOnly) != 0;
    const bool excludeDesktop = (options & WindowListOption::excludeDesktopElements) != 0;

    // Collect what to list (one round trip), request everything about it at once (a second), then
    // decode the replies in order.
    std::vector<Candidate> candidates;
    Desktops desktops;
    if (!collectCandidates(onScreenOnly, candidates, desktops)) return std::nullopt;
    requestDetails(candidates);

    WindowList list;
    std::vector<std::int32_t> owners;
    std::unordered_set<xcb_window_t> vanished;
    for (Candidate& cand : candidates) {
        bool gone = false;
        // Runs for each candidate, wanted or not, because its replies have to be collected.
        auto info = decode(cand, onScreenOnly, excludeDesktop, desktops, gone);
        if (gone) vanished.insert(cand.window);
        if (!info) continue;
        // Each owner appears once, in the order of its frontmost listed window.
        if (info->ownerPID && std::find(owners.begin(), owners.end(), *info->ownerPID) == owners.end())
            owners.push_back(*info->ownerPID);
        list.push_back(std::move(*info));
    }
    // Forgotten only after the loop. The server may give the same id to a new window later, which
    // must not pass for the old client.
    if (!vanished.empty()) std::erase_if(knownClients_, [&](xcb_window_t w) { return vanished.count(w) > 0; });
    // Observers run before the caller has the list, and also when applicationName() causes one.
    // They are not told when no owner is known.
    if (!owners.empty()) (observers_->owners)(std::span<const std::int32_t>(owners));
    return list;
}

// Follows the same order of sources as decode(), for a single window: the server's answer first,
// then _NET_WM_PID. The requests are sent together and cost one wait.
std::optional<std::int32_t> X11WindowServer::windowOwnerPID(xcb_window_t window) {
    xcb_connection_t* c = x_->raw();
    auto attributesC = xcb_get_window_attributes(c, window);
    auto pidC = requestProperty(c, window, x_->atom("_NET_WM_PID"));
    std::optional<xcb_res_query_client_ids_cookie_t> idsC;
    if (hasXRes_) {
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        idsC = xcb_res_query_client_ids(c, 1, &spec);
    }
    auto attributes = x_->reply(xcb_get_window_attributes_reply, attributesC);
    auto pid = x_->reply(xcb_get_property_reply, pidC);
    XReply<xcb_res_query_client_ids_reply_t> ids;
    if (idsC) ids = x_->reply(xcb_res_query_client_ids_reply, *idsC);
    // The X-Resource answer names the client that owns the id, even for a window destroyed
    // since: only a window that still exists has an owner.
    if (!attributes) return std::nullopt;
    if (ids) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
                return std::int32_t(*xcb_res_client_id_value_value(it.data));
        }
    }
    if (auto p = propertyCardinal(pid.get()); p && *p > 0) return std::int32_t(*p);
    return std::nullopt;
}

std::optional<std::int32_t> X11WindowServer::frontmostApplicationPID() {
    auto active = x_->reply(xcb_get_property_reply, requestProperty(x_->raw(), x_->root(), x_->atom("_NET_ACTIVE_WINDOW")));
    auto w = propertyCardinal(active.get());
    // The property holds zero while no window is active.
    if (!w || *w == XCB_WINDOW_NONE) return std::nullopt;
    return windowOwnerPID(*w);
}

std::optional<std::string> X11WindowServer::applicationName(std::int32_t pid) {
    // Process id and start time together identify a process; the id alone could belong to a later
    // one.
    auto start = processStartTime(pid);
    if (!start) return std::nullopt;
    if (auto it = classNames_.find(pid); it != classNames_.end()) {
        if (it->second.startTime == *start) {
            // An empty name records that a list has already found no classed window, so the
            // executable's name is used without listing again.
            if (!it->second.name.empty()) return it->second.name;
            if (auto exe = processExecutablePath(pid)) return executableBaseName(*exe);
            return std::nullopt;
        }
        // The id now belongs to another process. The entry has to go before the list below, since
        // decode() leaves an entry alone when the class name is the same and the old start time
        // would remain.
        classNames_.erase(it);
    }
    // Not seen in a list yet: look through the windows once for one of this process. A process
    // without a classed window is remembered with an empty class, so it costs one list only.
    (void)windowList(WindowListOption::all);
    // Looked up again, as the list may have added the entry.
    auto it = classNames_.find(pid);
    // Nothing valid was found, so an empty name is stored under the present start time. A window
    // opened later with a class still replaces it when a list decodes that window.
    if (it == classNames_.end() || it->second.startTime != *start)
        it = classNames_.insert_or_assign(pid, ClassName{*start, {}}).first;
    if (!it->second.name.empty()) return it->second.name;
    if (auto exe = processExecutablePath(pid)) return executableBaseName(*exe);
    return std::nullopt;
}

// Uses what earlier lists have recorded and never starts one, so it sends nothing to the X server
// and leaves the cache unchanged. An unknown or empty class falls back to the executable's name.
std::optional<std::string> X11WindowServer::knownApplicationName(std::int32_t pid) {
    auto start = processStartTime(pid);
    if (!start) return std::nullopt;
    if (auto it = classNames_.find(pid); it != classNames_.end() && it->second.startTime == *start && !it->second.name.empty())
        return it->second.name;
    if (auto exe = processExecutablePath(pid)) return executableBaseName(*exe);
    return std::nullopt;
}

std::optional<RunningApplication> X11WindowServer::runningApplication(std::int32_t processID) {
    if (!processIsRunning(processID)) return std::nullopt;
    RunningApplication app;
    app.processID = processID;
    // The path of the executable serves as the identifier, as in mainBundleIdentifier(). Path and
    // name may each be absent without the application being dropped.
    app.bundleIdentifier = processExecutablePath(processID);
    app.localizedName = applicationName(processID);
    // The process may have ended while we looked.
    if (!processIsRunning(processID)) return std::nullopt;
    return app;
}

std::int32_t X11WindowServer::currentProcessID() { return std::int32_t(::getpid()); }

std::optional<std::string> X11WindowServer::mainBundleIdentifier() { return processExecutablePath(std::int32_t(::getpid())); }

std::vector<Screen> X11WindowServer::screens() {
    // Callers get a copy, so a later invalidation does not touch what they hold.
    if (screens_) return *screens_;
    std::vector<X11Monitor> monitors = readMonitors(*x_, edidNames_);
    X11ReservedAreas reserved = readReservedAreas(*x_);
    std::vector<Screen> s = makeScreens(monitors, reserved.struts, reserved.workArea, x_->screen().width_in_pixels,
                                        x_->screen().height_in_pixels);
    if (x_->isBroken()) return s;  // do not keep what a broken connection gave
    screens_ = s;
    // Kept beside the screens as the state they were computed from; the check after windows come
    // or go compares a new reading with it.
    reserved_ = std::move(reserved);
    return s;
}

std::optional<Screen> X11WindowServer::mainScreen() {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    // makeScreens() puts the primary monitor first.
    return all.front();
}

Point X11WindowServer::mouseLocation() {
    auto pointer = x_->reply(xcb_query_pointer_reply, xcb_query_pointer(x_->raw(), x_->root()));
    auto all = screens();
    // The same flip as for the frames, about the height of the primary. On a primary 1080 high, a
    // pointer at root y 0 gives 1080 and one at 200 gives 880. A point has no height of its own to
    // subtract.
    double primaryHeight = all.empty() ? 0 : all.front().frame.height;
    // Without an answer the pointer is placed at the top left corner of the root, which has this
    // height in screen space.
    if (!pointer) return Point{0, primaryHeight};
    return Point{double(pointer->root_x), primaryHeight - double(pointer->root_y)};
}

}  // namespace panecast
