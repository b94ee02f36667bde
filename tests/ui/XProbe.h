#pragma once
// A test's own view of the X server, on a connection of its own: pixels of the root window and of
// a window's Composite pixmap, where a window really is, its attributes and properties, and
// pointer input through XTest.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QRect>

namespace panecast::test {

class XProbe {
public:
    XProbe();
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    xcb_connection_t* raw() const { return conn_; }
    xcb_window_t root() const { return root_; }

    // The colour on screen at a root position (what the user sees without a compositor).
    QColor screenPixel(int x, int y);
    // A rectangle of the screen; null when it is not wholly on the root window.
    QImage screenImage(const QRect& rect);
    // The window's own content, whether on screen or not: its Composite pixmap (the window is
    // redirected the first time it is asked for; top levels only).
    std::optional<QColor> windowPixel(xcb_window_t window, int x, int y);

    // The window's rectangle in root coordinates; absent when it is gone.
    std::optional<QRect> rootGeometry(xcb_window_t window);
    // The top-level ancestor just below the root (the manager's frame, or the window itself).
    xcb_window_t topLevelOf(xcb_window_t window);
    bool isViewable(xcb_window_t window);
    bool isOverrideRedirect(xcb_window_t window);
    std::optional<std::uint32_t> cardinalProperty(xcb_window_t window, const char* name);
    std::vector<std::string> atomListProperty(xcb_window_t window, const char* name);
    // Root children bottom to top.
    std::vector<xcb_window_t> stackingOrder();

    void movePointer(int x, int y);
    void button(int number, bool press);
    void click(int x, int y, int buttonNumber = 1);
    // True when no client holds the pointer grabbed (a popup or menu that is open, or closing):
    // clicks then reach the window under the pointer. Grabs it for a moment to find out.
    bool pointerIsFree();
    // Asks the window manager to close the window as its close button would.
    void requestClose(xcb_window_t window);

    void sync();

private:
    xcb_atom_t atom(const char* name);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_window_t> redirected_;
};

}  // namespace panecast::test
