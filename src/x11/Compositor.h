#pragma once
// Compositor: the server-side painting of a capture connection, compositor-style, with
// Composite, Render and XFixes regions.
//
// It keeps the list of the root's children (the top levels, bottom to top), read again only
// after the tree changed, names the Composite pixmap of a top level (again after every map and
// resize, freeing the old one) and paints what lies behind some windows as if they were not
// there. No X call can hide a window from a capture, so leaving our own windows out of a display
// frame means repainting the places they cover from the pixmaps of the windows below them.
//
// The owner selects SubstructureNotify and PropertyChange on the root and hands every event to
// handleEvent(). All calls belong to the capture thread that owns the connection.

#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/PlatformError.h"
#include "capture/FrameGeometry.h"
#include "x11/X11CaptureConnection.h"

namespace panecast {

class Compositor {
public:
    struct TopLevel {
        xcb_window_t window = 0;
        PixelRect outer;  // root coordinates, border included
        int border = 0;
        bool viewable = false;
        bool inputOutput = false;
        bool overrideRedirect = false;
        // Where its own pixmap holds what the screen shows of it, root coordinates: the whole
        // window, but for a frame whose title bar and border the compositing manager draws on
        // its own (KWin), only the client inside.
        PixelRect content;
        std::uint8_t depth = 0;
        xcb_visualid_t visual = 0;
    };

    explicit Compositor(X11CaptureConnection& conn);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Redirection (Automatic, which may coexist with a compositing manager) of single top levels,
    // counted per window: a window stays redirected while anyone holds it. Only a redirected
    // window has a pixmap of its own to paint from, and every redirected window costs the server
    // an extra copy of all it draws, so streams hold just the windows they must. Fails without
    // Composite.
    Status acquireRedirect(xcb_window_t window);
    void releaseRedirect(xcb_window_t window);
    bool isRedirected(xcb_window_t window) const { return redirects_.count(window) != 0; }
    // Whether every window redirected a moment ago that reaches into `area` (root coordinates)
    // holds all of itself in its pixmap. The server fills a new pixmap from the screen; what the
    // screen did not show (covered, or beyond the root) comes when the window's program repaints
    // it after the exposure, which Damage tells. A window that had a pixmap already (another
    // client redirected it, a compositing manager runs) is settled at once; a program that never
    // repaints is waited for at most half a second.
    bool settled(const PixelRect& area);
    // What those windows still owe of themselves on `area` after settled() said no: the parts of
    // their pixmaps not repainted yet, root coordinates.
    std::vector<PixelRect> unsettledParts(const PixelRect& area) const;
    // The steady-clock second at which the next window still waited for is taken as settled
    // anyway; 0 when none is.
    double nextSettleDeadline() const;

    // What a compositing manager (the owner of _NET_WM_CM_Sn) paints beyond the windows' own
    // pixmaps: shadows around windows, and with KWin also their title bars and borders. None of
    // it can be read back, so it cannot be rebuilt behind our windows. Read again with the tree.
    struct CompositorDrawing {
        bool active = false;       // a compositing manager runs
        bool decorations = false;  // it draws the frames' title bars and borders
        std::string name;          // the window manager's name, for the log
    };
    const CompositorDrawing& compositorDrawing();
    // Whether one ran as of the last read of the tree, with no round trip: for the events, which
    // come far faster than the tree is worth reading (a compositing manager coming or going
    // changes the tree, so the next read tells).
    bool compositedAsLastRead() const { return drawing_.active; }
    // Whether the tree changed since it was last read.
    bool treeChanged() const { return dirty_; }

    // Tree, map, size and wallpaper changes, and the repaints of windows redirected a moment
    // ago. Returns true when the event was about the tree.
    bool handleEvent(const xcb_generic_event_t& event);
    // Counts the events that may have named a new wallpaper.
    std::uint64_t wallpaperChanges() const { return wallpaperChanges_; }

    // Whether a top level may be on screen as of the last event handled, with no round trip:
    // false only for one the events tell is unmapped (created or unmapped since the stream
    // began). Only events tell it: a read of the tree is newer than events still queued.
    bool mayBeShown(xcb_window_t window) const;

    // The root's children, bottom to top; read again after the tree changed.
    const std::vector<TopLevel>& topLevels();
    const TopLevel* find(xcb_window_t window);

    // The root child that holds `window` (the window itself when it is one); 0 when it is gone.
    xcb_window_t frameOf(xcb_window_t window);

    // The picture of a viewable top level's Composite pixmap (border included), named on first
    // use and again after a map or resize; 0 when the window has none.
    xcb_render_picture_t pictureOf(const TopLevel& top);

    // Paints into `dst`, whose pixel (0, 0) shows root point (area.x, area.y), what the screen
    // would show where it shows `excluded` (top levels, each with the reach of what a compositing
    // manager draws around it: its shadow) if they were not there: each other viewable top level
    // where it then comes out on top, from its pixmap, the desktop's background under them all
    // (the wallpaper named by _XROOTPMAP_ID, else the root's own background). Where a window that
    // is not excluded lies above ours, the screen shows it already: nothing is painted there.
    // Each pixel is painted once, and only inside `only` (`dst` coordinates) unless that is
    // XCB_NONE. Returns false when no excluded window is viewable on `area` (nothing painted).
    // `painted`, when given (an XFixes region), is set to where it painted. Leaves `dst` without
    // a clip.
    bool paintBehind(xcb_render_picture_t dst, const PixelRect& area,
                     const std::unordered_map<xcb_window_t, int>& excluded, std::uint32_t only = 0,
                     std::uint32_t painted = 0);
    // Copies the root's own background (when no wallpaper is named) for the whole root rather
    // than for each area painted. Each copy maps a window of its size for a moment, which the
    // server and every stream pay for: a user painting one monitor after another (the stills of
    // a picker) makes one copy instead of one per monitor.
    void copyBackgroundOfWholeRoot() { backgroundOfWholeRoot_ = true; }
    // Copies the root's own background again at the next paint unless the copy still matches
    // the screen at a pixel of the root that no window covers: it can change with no event at
    // all (xsetroot -solid). With no such pixel to tell, it is copied again.
    void checkBackground();

    // A new XFixes region holding a window's bounding shape, in `area` coordinates.
    std::uint32_t shapeRegion(const TopLevel& top, const PixelRect& area);

    // `r` with `by` pixels more on every side.
    static PixelRect grown(const PixelRect& r, int by);
    // What window managers' shadows reach beyond the frame: Breeze's largest reaches 80 pixels
    // below a window and 64 beside it, picom's default 27, xfwm4's about 40.
    static constexpr int kFrameShadowReach = 80;

    // Paints `src` (sw x sh, or that part of it from (sx, sy)) into `dst` (dw x dh) fitted with its
    // aspect kept, centred on black, scaled on the server with a bilinear filter when the sizes
    // differ. Returns where it landed.
    PixelRect paintFitted(xcb_render_picture_t src, int sw, int sh, xcb_render_picture_t dst, int dw, int dh,
                          int sx = 0, int sy = 0);

private:
    struct Named {
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        PixelRect outer;
        bool failed = false;
    };
    void refresh();
    void readCompositorDrawing(xcb_window_t owner);
    void forget(xcb_window_t window);
    void dropPicture(xcb_window_t window);
    void loadWallpaper(const PixelRect& area);
    void loadRootBackground(const PixelRect& area);
    void loadCompositorBackground(const PixelRect& area);

    // A window redirected a moment ago, watched until all of it is in its pixmap.
    struct Repaint {
        xcb_damage_damage_t damage = 0;
        unsigned int from = 0;      // the request after which its reports are drawing
        xcb_pixmap_t probe = 0;     // named before the redirect: succeeds if it had a pixmap
        xcb_void_cookie_t probed{};
        bool resolved = false;      // its hidden parts are known
        PixelRect outer;            // root coordinates, once resolved
        int border = 0;
        std::vector<PixelRect> missing;  // window coordinates (inside the border)
        std::vector<PixelRect> drawn;    // reported before it was resolved
        double deadline = 0;
    };
    void resolveRepaints();
    void stopWatching(xcb_window_t window, bool exists);
    bool handleRepaint(const xcb_generic_event_t& event);

    X11CaptureConnection& conn_;
    std::unordered_map<xcb_window_t, int> redirects_;
    std::unordered_map<xcb_window_t, Repaint> repaints_;
    bool dirty_ = true;
    std::vector<TopLevel> tops_;
    std::unordered_map<xcb_window_t, Named> named_;
    // The top levels' map states as the events tell them.
    std::unordered_map<xcb_window_t, bool> mapped_;
    bool wallpaperDirty_ = true;
    std::uint64_t wallpaperChanges_ = 0;
    xcb_render_picture_t wallpaper_ = 0;
    // The root's background copied for `wallpaperArea_` when no wallpaper pixmap is named;
    // root point `wallpaperOrigin_` is its pixel (0, 0).
    xcb_pixmap_t ownWallpaper_ = 0;
    // The background is the compositing manager's fill, taken off the screen where no window
    // lies: taken again after every tree change, since a window may have lain there.
    bool sampledBackground_ = false;
    PixelRect wallpaperArea_;
    bool backgroundOfWholeRoot_ = false;
    std::pair<int, int> wallpaperOrigin_{0, 0};
    xcb_atom_t rootPixmapAtom_ = 0;
    xcb_atom_t cmAtom_ = 0;
    xcb_window_t cmOwner_ = 0;
    CompositorDrawing drawing_;
};

}  // namespace panecast
