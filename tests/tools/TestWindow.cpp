// panecast-testwindow: a plain X window of one colour for desktop tests.
//
//   panecast-testwindow --title T --color RRGGBB --geometry WxH+X+Y [--class C]
//                       [--override-redirect] [--dock] [--type TYPE] [--no-title]
//                       [--opacity 0..1] [--unmapped] [--below]
//
// Sets _NET_WM_PID, _NET_WM_NAME, WM_NAME and WM_CLASS (instance "panecast-testwindow", class C,
// default "PanecastTestWindow"), paints its colour on every expose, prints its window id
// ("0x...") on standard output once it is mapped, and runs until killed. --dock is --type dock;
// TYPE is normal, dialog, utility, dock, desktop, notification or menu. --no-title sets no name
// at all. --unmapped creates the window and never maps it (the id is printed at once). --below
// puts it under every other window once mapped (with --override-redirect: a desktop a tiling
// manager leaves alone).

#include <xcb/xcb.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Opens one X window with the properties given on the command line and keeps it painted. main does
// this in a fixed order: it checks the arguments, connects, creates the window, sets its
// properties, maps it and then answers events until the connection ends. The properties come
// before the mapping because a window manager reads them when the window is mapped. intern and
// setProperty wrap the two xcb calls this needs most, and usage ends the program with 64 on a bad
// argument.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "panecast-testwindow: %s\n"
                 "usage: panecast-testwindow --title T --color RRGGBB --geometry WxH+X+Y [--class C]\n"
                 "       [--override-redirect] [--dock] [--type TYPE] [--no-title] [--opacity A] [--unmapped] [--below]\n",
                 why);
    std::exit(64);
}

// Waits for the server's answer, so each call costs a round trip. The 0 asks the server to create
// a name it does not know yet. Without a reply the result is XCB_ATOM_NONE, and free accepts the
// null pointer.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// count is in units of format, not in bytes: one 32-bit pid is 1, a title in format 8 is its
// number of bytes. An earlier value is replaced.
void setProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, int format,
                 std::uint32_t count, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, std::uint8_t(format), count, data);
}

}  // namespace

int main(int argc, char** argv) {
    std::string title, klass = "PanecastTestWindow", type = "normal";
    std::uint32_t color = 0x808080;
    int width = 0, height = 0, x = 0, y = 0;
    bool haveColor = false, haveGeometry = false, overrideRedirect = false, noTitle = false, unmapped = false,
         below = false;
    // Negative means not given, since 0 is a valid opacity; the property is then left unset.
    double opacity = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--title") {
            title = value();
        } else if (a == "--color") {
            std::string v = value();
            char* end = nullptr;
            color = std::uint32_t(std::strtoul(v.c_str(), &end, 16));
            // strtoul stops at the first character that is not hex, so *end catches "12345g", and
            // the length catches "fff".
            if (v.size() != 6 || *end) usage("the colour is RRGGBB in hex");
            haveColor = true;
        } else if (a == "--geometry") {
            std::string v = value();
            char sx = 0, sy = 0;
            int n = 0;
            // n must equal the whole length, which refuses anything after the last number. The
            // signs are read as characters of their own, so "800x600-10+20" gives 10 with '-' and
            // 20 with '+'.
            if (std::sscanf(v.c_str(), "%dx%d%c%d%c%d%n", &width, &height, &sx, &x, &sy, &y, &n) != 6 ||
                n != int(v.size()) || (sx != '+' && sx != '-') || (sy != '+' && sy != '-') || width <= 0 ||
                height <= 0)
                usage("the geometry is WxH+X+Y");
            // A minus is a negative coordinate here, not a distance from the right or bottom edge
            // as in the usual X geometry: -10 places the window 10 pixels left of the root's
            // origin.
            if (sx == '-') x = -x;
            if (sy == '-') y = -y;
            haveGeometry = true;
        } else if (a == "--class") {
            klass = value();
        } else if (a == "--override-redirect") {
            overrideRedirect = true;
        } else if (a == "--dock") {
            type = "dock";
        } else if (a == "--type") {
            type = value();
        } else if (a == "--no-title") {
            noTitle = true;
        } else if (a == "--unmapped") {
            unmapped = true;
        } else if (a == "--below") {
            below = true;
        } else if (a == "--opacity") {
            opacity = std::atof(value().c_str());
            if (opacity < 0 || opacity > 1) usage("the opacity is between 0 and 1");
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    // Checked after the loop, so the options may come in any order.
    if (!haveGeometry) usage("--geometry is required");
    if (!haveColor) usage("--color is required");
    if (title.empty() && !noTitle) usage("--title (or --no-title) is required");

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "panecast-testwindow: cannot connect to the X server\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen named by the display string; the iterator starts at screen 0.
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    xcb_window_t w = xcb_generate_id(c);
    // The values must stand in the order of their mask bits, lowest first: back pixel,
    // override-redirect, event mask. STRUCTURE_NOTIFY brings the map and configure events the loop
    // below depends on. The colour is used as a raw pixel value, so it is RRGGBB on a visual with
    // that channel layout.
    std::uint32_t values[] = {color, overrideRedirect ? 1u : 0u, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);

    std::uint32_t pid = std::uint32_t(getpid());
    setProperty(c, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    if (!noTitle) {
        setProperty(c, w, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 8, std::uint32_t(title.size()),
                    title.data());
        setProperty(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, std::uint32_t(title.size()), title.data());
    }
    // WM_CLASS is two strings, instance then class, each ended by a zero byte. With the default
    // class that is 19 + 1 + 18 + 1 = 39 bytes, and size() counts the zeros.
    std::string wmClass = std::string("panecast-testwindow") + '\0' + klass + '\0';
    setProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::uint32_t(wmClass.size()), wmClass.data());
    std::string typeName = "_NET_WM_WINDOW_TYPE_";
    // "dock" becomes _NET_WM_WINDOW_TYPE_DOCK. The cast is needed because toupper is undefined for
    // negative char values.
    for (char ch : type) typeName += char(std::toupper(static_cast<unsigned char>(ch)));
    xcb_atom_t typeAtom = intern(c, typeName.c_str());
    setProperty(c, w, intern(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &typeAtom);
    if (opacity >= 0) {
        // Scales to the full 32-bit range: 1 gives 0xffffffff, 0.5 gives 0x7fffffff.
        std::uint32_t o = std::uint32_t(opacity * 0xffffffffu);
        setProperty(c, w, intern(c, "_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1, &o);
    }
    // WM_NORMAL_HINTS with a user-given position and size, so the window manager keeps them.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = std::uint32_t(x);
    hints[2] = std::uint32_t(y);
    hints[3] = std::uint32_t(width);
    hints[4] = std::uint32_t(height);
    setProperty(c, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);

    if (unmapped) {
        std::printf("0x%x\n", w);
        std::fflush(stdout);
    } else {
        xcb_map_window(c, w);
        if (below) {
            const std::uint32_t stackMode = XCB_STACK_MODE_BELOW;
            // Without a sibling this means the bottom of the whole stack.
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &stackMode);
        }
    }
    // xcb only queues requests and waiting for an event does not send them, so without this the
    // window might never be mapped.
    xcb_flush(c);

    // Starts true for an unmapped window, whose id is already printed, so a later map by another
    // client does not print it again.
    bool announced = unmapped;
    xcb_gcontext_t gc = xcb_generate_id(c);
    std::uint32_t gcValues[] = {color};
    xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, gcValues);
    // Null means the connection is gone, which ends the loop and the program.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        // The top bit marks events sent by another client; dropping it lets those count like the
        // server's own.
        std::uint8_t t = e->response_type & 0x7f;
        if (t == XCB_EXPOSE || t == XCB_MAP_NOTIFY || t == XCB_CONFIGURE_NOTIFY) {
            // Larger than any usual window; the server clips it, so the size need not be tracked.
            xcb_rectangle_t all = {0, 0, 32767, 32767};
            xcb_poly_fill_rectangle(c, w, gc, 1, &all);
            xcb_flush(c);
        }
        if (t == XCB_MAP_NOTIFY && !announced) {
            announced = true;
            std::printf("0x%x\n", w);
            std::fflush(stdout);
        }
        std::free(e);
    }
    return 0;
}
