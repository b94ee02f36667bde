#pragma once
// The desktop suites' one view of the X server, on a connection of the test's own: pixels of the
// root window and of a window's own content (its Composite pixmap, there while the window is off
// every monitor too), where a window really is, its attributes and properties, and pointer input
// through XTest (raw motion events, unlike a warp).

#include <xcb/xcb.h>

#include <cstdint>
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
    // The window's own pixels, whether on screen or not, read through the Composite pixmap of its
    // top level (redirected the first time it is asked for); null when it has none (not mapped).
    QImage windowContent(xcb_window_t window);
    // One pixel of that content, in the window's coordinates.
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
    // The windows the window manager manages (_NET_CLIENT_LIST), oldest first.
    std::vector<xcb_window_t> clientList();
    // The window manager's _NET_ACTIVE_WINDOW (its first value: xfwm4 writes two); none when unset.
    std::optional<xcb_window_t> activeWindow();
    // The window's title: _NET_WM_NAME, else WM_NAME; absent without either.
    std::optional<std::string> title(xcb_window_t window);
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
    // Sends the window manager a request about `window` as a pager would: a client message of
    // type `type` (_NET_WM_STATE, say) to the root holding `action`, up to two atoms and the
    // source indication (2: on the user's behalf).
    void requestOfWindowManager(xcb_window_t window, const char* type, const std::vector<std::string>& atoms,
                                std::uint32_t action = 0, std::uint32_t source = 2);

    // A round trip: everything sent before, on this connection, has been handled by the server.
    void sync();
    // A round trip through the window manager: it has passed on a configure request of a window
    // of the probe's own, so whatever reached it before (a client's configure request, say) has
    // been handled. False when it does not within `seconds`.
    bool windowManagerRoundTrip(double seconds = 30);

private:
    xcb_atom_t atom(const char* name);
    std::optional<std::string> stringProperty(xcb_window_t window, xcb_atom_t property);
    // The top level's Composite pixmap and where the window sits in it; 0 when it has none.
    xcb_pixmap_t namedPixmap(xcb_window_t window, QPoint* offset);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_window_t> redirected_;
    xcb_window_t asker_ = 0;  // unmapped, for windowManagerRoundTrip
    int askerX_ = -100;
};

}  // namespace panecast::testing
