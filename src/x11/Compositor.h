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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/PlatformError.h"
#include "x11/FrameGeometry.h"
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
        std::uint8_t depth = 0;
        xcb_visualid_t visual = 0;
    };

    explicit Compositor(X11CaptureConnection& conn);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Redirects the root's subwindows (Automatic, which may coexist with a compositing manager),
    // so that every top level has a pixmap of its own. Done once; it lasts as long as the
    // connection. Fails without Composite.
    Status redirect();
    bool isRedirected() const { return redirected_; }

    // Tree, map, size and wallpaper changes. Returns true when the event was about the tree.
    bool handleEvent(const xcb_generic_event_t& event);

    // The root's children, bottom to top; read again after the tree changed.
    const std::vector<TopLevel>& topLevels();
    const TopLevel* find(xcb_window_t window);

    // The root child that holds `window` (the window itself when it is one); 0 when it is gone.
    xcb_window_t frameOf(xcb_window_t window);

    // The picture of a viewable top level's Composite pixmap (border included), named on first
    // use and again after a map or resize; 0 when the window has none.
    xcb_render_picture_t pictureOf(const TopLevel& top);

    // Paints into `dst`, whose pixel (0, 0) shows root point (area.x, area.y), what the screen
    // shows inside the shapes of `excluded` (top levels) as if they were not there: each other
    // viewable top level only where it is visible inside those shapes, the wallpaper
    // (_XROOTPMAP_ID, else black) under them all. Each pixel is painted once. Returns false when
    // no excluded window is viewable on `area` (nothing painted).
    bool paintBehind(xcb_render_picture_t dst, const PixelRect& area, const std::unordered_set<xcb_window_t>& excluded);

    // Paints `src` (sw x sh) into `dst` (dw x dh) fitted with its aspect kept, centred on black,
    // scaled on the server with a bilinear filter when the sizes differ. Returns where it landed.
    PixelRect paintFitted(xcb_render_picture_t src, int sw, int sh, xcb_render_picture_t dst, int dw, int dh);

    // Damage objects on the top levels, so that drawing hidden under an excluded window counts as
    // a change too (the root's own Damage sees only what reaches the screen).
    void setTrackDamage(bool on);
    // Whether a damage event of one of our top-level Damage objects touches `area` (root
    // coordinates); nullopt when the event is not ours.
    std::optional<bool> damageTouches(const xcb_damage_notify_event_t& event, const PixelRect& area);
    // Starts collecting damage afresh on every top level (call just before reading a frame).
    void subtractDamage();

private:
    struct Named {
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        PixelRect outer;
        bool failed = false;
    };
    void refresh();
    void forget(xcb_window_t window);
    void dropPicture(xcb_window_t window);
    void loadWallpaper();
    // A new XFixes region holding a window's bounding shape, in `area` coordinates.
    std::uint32_t shapeRegion(const TopLevel& top, const PixelRect& area);

    X11CaptureConnection& conn_;
    bool redirected_ = false;
    bool dirty_ = true;
    std::vector<TopLevel> tops_;
    std::unordered_map<xcb_window_t, Named> named_;
    bool trackDamage_ = false;
    std::unordered_map<xcb_window_t, xcb_damage_damage_t> damages_;
    std::unordered_map<xcb_damage_damage_t, xcb_window_t> damageOwners_;
    bool wallpaperDirty_ = true;
    xcb_pixmap_t wallpaperPixmap_ = 0;
    xcb_render_picture_t wallpaper_ = 0;
    xcb_atom_t rootPixmapAtom_ = 0;
};

}  // namespace panecast
