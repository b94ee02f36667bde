#pragma once
// Small X11 helpers for our own top-level windows (the output window and the border overlay),
// on Qt's own connection so that they are ordered with the requests Qt sends for the same
// windows. On a platform other than xcb (the offscreen platform of the widget tests) every call
// does nothing and every query answers "unknown".
// The views reach them through X11NativeWindowOperations.

#include <xcb/xcb.h>

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QWindow>
#include <optional>
#include <string>
#include <vector>

namespace panecast::X11WindowTools {

// Qt's connection to the X server; null when Qt does not run on xcb.
xcb_connection_t* connection();
xcb_window_t rootWindow();
void flush();
// The atom of `name`, interned once; XCB_ATOM_NONE without a connection.
xcb_atom_t atom(const char* name);

// ---- window manager relations ----

// Override-redirect windows are placed, stacked and mapped by us alone, never by the window
// manager. Change it only while the window is unmapped.
void setOverrideRedirect(xcb_window_t window, bool on);
bool isOverrideRedirect(xcb_window_t window);
// True while the window manager holds the window in a frame of its own (its parent is not the
// root window).
bool isReparented(xcb_window_t window);
// True while the window is mapped (viewable or not).
bool isMapped(xcb_window_t window);
// True while the window manager counts the window as its own: its WM_STATE is Normal or Iconic.
// A manager that lets go of a window deletes WM_STATE or sets it to Withdrawn, as its last step.
bool hasManagedState(xcb_window_t window);
// The window's area in root coordinates as the X server has it now (a round trip); absent when
// the window is gone.
std::optional<QRect> rootGeometry(xcb_window_t window);
// Asks for the window's area in root coordinates, for a managed window through its manager (which
// reads the position by the window's gravity), bypassing what Qt believes the geometry to be.
void configure(xcb_window_t window, const QRect& rootArea);
// The window manager's frame around the client, from _NET_FRAME_EXTENTS; absent when none.
std::optional<QMargins> frameExtents(xcb_window_t window);
// Asks the window manager for the frame it will put around the window, before it is first mapped,
// and waits up to `timeoutMs` for the answer; absent when no manager answers.
std::optional<QMargins> requestFrameExtents(xcb_window_t window, int timeoutMs);
// Adds or removes one _NET_WM_STATE atom ("_NET_WM_STATE_ABOVE"...): on a mapped, managed
// window by asking the window manager, on an unmapped one by editing the property that the
// window manager reads when it maps the window.
void setNetWmState(xcb_window_t window, const char* state, bool on);
// Puts the window on every virtual desktop (_NET_WM_DESKTOP 0xFFFFFFFF and sticky).
void setOnAllDesktops(xcb_window_t window);
// Replaces _NET_WM_WINDOW_TYPE with the one type named ("_NET_WM_WINDOW_TYPE_DESKTOP"...).
void setWindowType(xcb_window_t window, const char* type);
// WM_NORMAL_HINTS: the minimum size and the range of aspect ratios the user's resizing keeps,
// in X pixels; other fields Qt wrote are kept. Qt rewrites the hints whenever it sets a geometry,
// so call this after it.
struct AspectRange {
    QSize minimum, maximum;  // width : height, each as a fraction
};
void setSizeHints(xcb_window_t window, QSize minimum, std::optional<AspectRange> aspect);
// Cuts the window to `rectangles` (window coordinates, X pixels): only they are drawn and seen.
void setBoundingShape(xcb_window_t window, const std::vector<QRect>& rectangles);
// Raises the window above all its siblings.
void raise(xcb_window_t window);
// True when no mapped sibling of the root lies above the window.
bool isTopmost(xcb_window_t window);
// True while any pointer button is held down (a resize by the window frame is still going on).
bool pointerButtonsDown();

// The time of the user's action being handled now (a hot key pressed on another connection,
// which Qt never sees), set for the length of a scope; 0 (none) outside one.
class UserActionTime {
public:
    explicit UserActionTime(xcb_timestamp_t time);
    ~UserActionTime();
    UserActionTime(const UserActionTime&) = delete;
    UserActionTime& operator=(const UserActionTime&) = delete;
    static xcb_timestamp_t current();

private:
    xcb_timestamp_t previous_;
};
// Asks the window manager to activate the mapped window on the user's behalf
// (_NET_ACTIVE_WINDOW from an application, with `time` and the window active now), after
// marking `time` as the window's latest user time (_NET_WM_USER_TIME, on the window Qt keeps
// it on), so that focus-stealing prevention lets it through.
void requestActivation(xcb_window_t window, xcb_timestamp_t time);
// The window manager announces `state` ("_NET_WM_STATE_ABOVE"...) in _NET_SUPPORTED; absent
// when no manager answers or there is no connection.
std::optional<bool> windowManagerSupports(const char* state);
// True when the window carries the property `name` (any type).
bool hasProperty(xcb_window_t window, const char* name);
// The name the window manager gives itself (_NET_WM_NAME of its _NET_SUPPORTING_WM_CHECK
// window); empty when unknown.
std::string windowManagerName();

}  // namespace panecast::X11WindowTools
