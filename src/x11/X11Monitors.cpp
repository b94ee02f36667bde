/*
 * Turns raw X replies into the screens the logic works with and into the space that panels
 * reserve. readMonitors() and readReservedAreas() talk to the server, while visibleArea() and
 * makeScreens() compute only from the values handed to them. The cutting of strut bands happens in
 * root coordinates, y down, and makeScreens() flips the result afterwards, so the two steps must
 * keep that order. The readers send a batch of requests before they wait for its first reply,
 * which keeps the number of round trips small however many windows or outputs there are.
 */
#include "x11/X11Monitors.h"

#include <xcb/randr.h>

#include <algorithm>

#include "x11/XProperties.h"

namespace panecast {

// Size and header are checked before any offset is used: the last descriptor starts at 108 and its
// text ends at byte 125, inside the 128 bytes demanded here. The first descriptor that yields a
// non-blank name wins.
std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid) {
    static constexpr std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    if (edid.size() < 128 || !std::equal(std::begin(header), std::end(header), edid.begin())) return std::nullopt;
    for (std::size_t offset : {54u, 72u, 90u, 108u}) {
        const std::uint8_t* d = edid.data() + offset;
        // A display descriptor (not a timing) starts with three zero bytes; 0xFC names the product.
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xfc) continue;
        std::string name;
        // The text fills bytes 5 to 17, at most 13 characters, and ends early at a line feed or a
        // zero. Bytes outside printable ASCII are dropped without ending the name.
        for (int i = 5; i < 18 && d[i] != 0x0a && d[i] != 0; ++i) {
            // The standard allows printable ASCII only.
            if (d[i] >= 0x20 && d[i] < 0x7f) name += char(d[i]);
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::size_t start = name.find_first_not_of(' ');
        // A name of blanks only counts as none, and the next descriptor gets its turn.
        if (start == std::string::npos) continue;
        return name.substr(start);
    }
    return std::nullopt;
}

std::optional<X11Strut> X11Strut::fromProperty(std::span<const std::uint32_t> v, int rootWidth, int rootHeight) {
    X11Strut s;
    // The longer form is tested first, since 12 values would also pass the test for 4.
    if (v.size() >= 12) {
        s.left = v[0], s.right = v[1], s.top = v[2], s.bottom = v[3];
        s.leftStartY = v[4], s.leftEndY = v[5], s.rightStartY = v[6], s.rightEndY = v[7];
        s.topStartX = v[8], s.topEndX = v[9], s.bottomStartX = v[10], s.bottomEndX = v[11];
        return s;
    }
    if (v.size() >= 4) {
        // The last pixel of an edge, as ranges are inclusive: a 1920x1080 root gives 1919 and
        // 1079. The max() keeps an empty root from turning -1 into a huge unsigned number.
        auto lastX = std::uint32_t(std::max(rootWidth - 1, 0));
        auto lastY = std::uint32_t(std::max(rootHeight - 1, 0));
        s.left = v[0], s.right = v[1], s.top = v[2], s.bottom = v[3];
        // The start of each range stays at its default of 0, so the band runs along the whole
        // edge.
        s.leftEndY = s.rightEndY = lastY;
        s.topEndX = s.bottomEndX = lastX;
        return s;
    }
    return std::nullopt;
}

// Each strut is tested against the uncut monitor, and only the result shrinks. With two 1920 wide
// monitors side by side and a top strut of 30 over x 1920 to 3839, the left monitor stays whole
// and the right one starts at y 30.
Rect visibleArea(const Rect& monitor, std::span<const X11Strut> struts, int rootWidth, int rootHeight) {
    double x0 = monitor.minX(), y0 = monitor.minY(), x1 = monitor.maxX(), y1 = monitor.maxY();
    // Half-open intervals: a band that ends exactly where the monitor begins does not overlap it.
    auto overlaps = [](double a0, double a1, double b0, double b1) { return a0 < b1 && b0 < a1; };
    // Struts on one edge do not add up, the deepest one counts: top struts of 30 and 50 leave the
    // area starting at 50.
    for (const X11Strut& s : struts) {
        // Each band as a rectangle of the root; ranges are inclusive, so the end is +1.
        if (s.left > 0 && overlaps(s.leftStartY, s.leftEndY + 1.0, monitor.minY(), monitor.maxY()) &&
            monitor.minX() < s.left)
            x0 = std::max(x0, double(s.left));
        // Right and bottom thicknesses count from the far edge of the root, not of the monitor. On
        // a root 3840 wide a right strut of 60 reaches down to x 3780, so a monitor ending at 1920
        // is not cut. The thickness becomes a double first, because int minus std::uint32_t would
        // wrap.
        if (s.right > 0 && overlaps(s.rightStartY, s.rightEndY + 1.0, monitor.minY(), monitor.maxY()) &&
            monitor.maxX() > rootWidth - double(s.right))
            x1 = std::min(x1, rootWidth - double(s.right));
        if (s.top > 0 && overlaps(s.topStartX, s.topEndX + 1.0, monitor.minX(), monitor.maxX()) &&
            monitor.minY() < s.top)
            y0 = std::max(y0, double(s.top));
        if (s.bottom > 0 && overlaps(s.bottomStartX, s.bottomEndX + 1.0, monitor.minX(), monitor.maxX()) &&
            monitor.maxY() > rootHeight - double(s.bottom))
            y1 = std::min(y1, rootHeight - double(s.bottom));
    }
    // A strut that swallows the whole monitor leaves an empty area at its edge, never a negative one.
    x1 = std::max(x1, x0);
    y1 = std::max(y1, y0);
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

std::vector<Screen> makeScreens(std::span<const X11Monitor> monitors, std::span<const X11Strut> struts,
                                std::optional<Rect> workArea, int rootWidth, int rootHeight) {
    // Pointers into the caller's span, compared by address below so that two monitors with equal
    // contents are still both listed.
    std::vector<const X11Monitor*> ordered;
    for (const auto& m : monitors)
        if (m.primary) ordered.push_back(&m);
    if (ordered.size() > 1) ordered.resize(1);  // only one can be the main screen
    // Without a primary the first monitor takes the front place, and the test against front() then
    // holds for the rest. Further monitors marked primary follow in their given order.
    for (const auto& m : monitors)
        if (ordered.empty() || &m != ordered.front()) ordered.push_back(&m);
    std::vector<Screen> screens;
    if (ordered.empty()) return screens;
    double primaryHeight = ordered.front()->rect.height;
    // Flips y about the height of the front monitor. With a height of 1080, an area at y 30 and
    // 1050 high lands at y 0, and a monitor 900 high directly below the primary lands at -900.
    auto toScreenSpace = [primaryHeight](const Rect& r) {
        return Rect(r.x, primaryHeight - r.y - r.height, r.width, r.height);
    };
    for (const X11Monitor* m : ordered) {
        Rect visible = visibleArea(m->rect, struts, rootWidth, rootHeight);
        if (struts.empty() && workArea) {
            // The work area is a single rectangle for the whole root, so each monitor takes only
            // its share. A monitor that it misses keeps its full area instead of ending up with an
            // empty one.
            Rect inWork = visible.intersection(*workArea);
            if (!inWork.isEmpty()) visible = inWork;
        }
        Screen s;
        s.frame = toScreenSpace(m->rect);
        s.visibleFrame = toScreenSpace(visible);
        s.localizedName = m->productName.value_or(m->name);
        s.backingScaleFactor = 1.0;
        // The number comes from the RandR name, since two monitors of one model share a product
        // name.
        s.displayNumber = monitorDisplayNumber(m->name);
        screens.push_back(std::move(s));
    }
    return screens;
}

std::vector<X11Monitor> readMonitors(XConnection& x,
                                     std::unordered_map<std::uint32_t, std::optional<std::string>>& edidNames) {
    xcb_connection_t* c = x.raw();
    std::vector<X11Monitor> out;
    auto wholeRoot = [&] {
        X11Monitor m;
        m.name = "screen";
        m.rect = Rect(0, 0, x.screen().width_in_pixels, x.screen().height_in_pixels);
        m.primary = true;
        return std::vector<X11Monitor>{m};
    };
    if (!x.extension(&xcb_randr_id)) return wholeRoot();
    // The final 1 asks for active monitors only.
    auto reply = x.reply(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, x.root(), 1));
    if (!reply) return wholeRoot();

    // Holds the cookies of one monitor until the second loop collects them. Waiting inside the
    // first loop would cost a round trip for each monitor.
    struct Pending {
        X11Monitor monitor;
        xcb_get_atom_name_cookie_t name;
        std::optional<std::uint32_t> output;
        std::optional<xcb_randr_get_output_property_cookie_t> edid;
    };
    std::vector<Pending> pending;
    xcb_atom_t edidAtom = x.atom("EDID");
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        Pending p;
        p.monitor.rect = Rect(info->x, info->y, info->width, info->height);
        p.monitor.primary = info->primary != 0;
        p.name = xcb_get_atom_name(c, info->name);
        if (info->nOutput > 0) {
            std::uint32_t output = xcb_randr_monitor_info_outputs(info)[0];
            p.output = output;
            // Asked only for outputs the cache does not hold. The length counts 32-bit units, so
            // up to 512 bytes come back, enough for the 128 that edidProductName() needs.
            if (!edidNames.count(output) && edidAtom != XCB_ATOM_NONE)
                p.edid = xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 128, 0, 0);
        }
        pending.push_back(std::move(p));
    }
    for (auto& p : pending) {
        if (auto n = x.reply(xcb_get_atom_name_reply, p.name))
            p.monitor.name.assign(xcb_get_atom_name_name(n.get()), std::size_t(xcb_get_atom_name_name_length(n.get())));
        if (p.edid) {
            auto e = x.reply(xcb_randr_get_output_property_reply, *p.edid);
            std::optional<std::string> product;
            // An output without the property answers with format 0, which leaves the product
            // absent.
            if (e && e->format == 8) {
                std::span<const std::uint8_t> bytes(xcb_randr_get_output_property_data(e.get()),
                                                    std::size_t(xcb_randr_get_output_property_data_length(e.get())));
                product = edidProductName(bytes);
            }
            // An absent name is stored too, so an output without one is not asked again until the
            // cache is cleared.
            edidNames[*p.output] = product;
        }
        if (p.output) p.monitor.productName = edidNames[*p.output];
        // Both the display number and the fallback for the visible name are taken from this, so it
        // must not be blank.
        if (p.monitor.name.empty()) p.monitor.name = "monitor";
        out.push_back(std::move(p.monitor));
    }
    if (out.empty()) return wholeRoot();
    return out;
}

std::vector<xcb_window_t> mappedTopLevelWindows(XConnection& x) {
    xcb_connection_t* c = x.raw();
    std::vector<xcb_window_t> out;
    auto tree = x.reply(xcb_query_tree_reply, xcb_query_tree(c, x.root()));
    if (!tree) return out;
    // Points into the reply, which therefore has to stay alive until the last use of children.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    attributes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) attributes.push_back(xcb_get_window_attributes(c, children[i]));
    std::vector<xcb_query_tree_cookie_t> inner;
    for (int i = 0; i < count; ++i) {
        auto a = x.reply(xcb_get_window_attributes_reply, attributes[std::size_t(i)]);
        // No reply means that the window went away after the tree was read; it is skipped like an
        // unmapped one.
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        out.push_back(children[i]);
        // A frame of a reparenting window manager (override-redirect with some, i3 among them)
        // holds the client one level down.
        inner.push_back(xcb_query_tree(c, children[i]));
    }
    for (auto cookie : inner) {
        auto t = x.reply(xcb_query_tree_reply, cookie);
        if (!t) continue;
        const xcb_window_t* held = xcb_query_tree_children(t.get());
        out.insert(out.end(), held, held + xcb_query_tree_children_length(t.get()));
    }
    return out;
}

X11ReservedAreas readReservedAreas(XConnection& x) {
    xcb_connection_t* c = x.raw();
    X11ReservedAreas areas;
    int rootW = x.screen().width_in_pixels, rootH = x.screen().height_in_pixels;
    auto clientsC = requestProperty(c, x.root(), x.atom("_NET_CLIENT_LIST"));
    auto workAreaC = requestProperty(c, x.root(), x.atom("_NET_WORKAREA"));
    auto desktopC = requestProperty(c, x.root(), x.atom("_NET_CURRENT_DESKTOP"));
    auto clients = x.reply(xcb_get_property_reply, clientsC);
    auto workArea = x.reply(xcb_get_property_reply, workAreaC);
    auto desktop = x.reply(xcb_get_property_reply, desktopC);

    if (auto v = propertyCardinals(workArea.get())) {
        // The property holds four values for each desktop, so desktop 1 uses values 4 to 7. With
        // fewer values than the current desktop needs, the first desktop's are taken, and the size
        // is checked again because even those may be missing.
        std::size_t d = propertyCardinal(desktop.get()).value_or(0);
        if (v->size() < 4 * (d + 1)) d = 0;
        if (v->size() >= 4 * (d + 1)) {
            const std::uint32_t* r = v->data() + 4 * d;
            if (r[2] > 0 && r[3] > 0) areas.workArea = Rect(double(std::int32_t(r[0])), double(std::int32_t(r[1])), r[2], r[3]);
        }
    }

    // Panels and docks are found by their struts among the managed clients and among every
    // mapped top-level window with the client a frame holds: a bar such as i3bar is kept out of
    // _NET_CLIENT_LIST, and without _NET_WORKAREA its strut is the only sign of it.
    std::vector<std::uint32_t> windows = propertyCardinals(clients.get()).value_or(std::vector<std::uint32_t>{});
    for (xcb_window_t w : mappedTopLevelWindows(x)) windows.push_back(w);
    // Sorting brings duplicates together for unique(), as a client can come from both sources. It
    // also makes the order of the struts independent of stacking, so that comparing two readings
    // does not report a change when a window is merely raised.
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());

    xcb_atom_t partialAtom = x.atom("_NET_WM_STRUT_PARTIAL");
    xcb_atom_t strutAtom = x.atom("_NET_WM_STRUT");
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    cookies.reserve(windows.size());
    for (std::uint32_t w : windows)
        cookies.emplace_back(requestProperty(c, w, partialAtom), requestProperty(c, w, strutAtom));
    for (auto& [partialC, plainC] : cookies) {
        auto partial = x.reply(xcb_get_property_reply, partialC);
        auto plain = x.reply(xcb_get_property_reply, plainC);
        std::optional<std::vector<std::uint32_t>> values = propertyCardinals(partial.get());
        // A partial strut with its full 12 values wins; otherwise the plain one is used. Both
        // replies were collected above, whichever is needed.
        if (!values || values->size() < 12) values = propertyCardinals(plain.get());
        if (!values) continue;
        if (auto s = X11Strut::fromProperty(*values, rootW, rootH)) areas.struts.push_back(*s);
    }
    return areas;
}

}  // namespace panecast
