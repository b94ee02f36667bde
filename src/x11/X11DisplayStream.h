#pragma once
// X11DisplayStream: the frames of one RandR monitor, minus some windows.
//
// A frame is the monitor's rectangle of the root (clamped to the root, black beyond it) drawn
// by the server straight into the frame buffer. When excluded windows are viewable on the
// monitor, only the places they cover are painted again from the windows below them
// (Compositor::paintBehind). A monitor that goes away ends the stream with displayRemoved.
//
// What the composed path costs beyond the plain read is kept to what it must: only the windows
// whose pixels show through the excluded windows on the monitor are redirected (not one hidden
// there by another window, nor one above ours), they and the ones lying over ours are watched
// with Damage, and all are given back when that no longer holds. Drawing of the excluded windows
// themselves (the output window repainting the frames it is shown) is no change of the picture:
// counting it would make every frame cause the next.
//
// Where the picture changed between frames is known from Damage: the root's (what the screen
// shows) and the watched windows' (what is painted behind the excluded ones). Windows moving,
// mapping or changing shape, a new wallpaper or a monitor change make it unknown for one frame.

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "x11/Compositor.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureContent.h"

namespace panecast {

class X11DisplayStream final : public X11CaptureContent {
public:
    X11DisplayStream(X11CaptureConnection& conn, Compositor& compositor, std::uint32_t displayID,
                     std::vector<std::uint32_t> excludedWindows);
    ~X11DisplayStream() override;

    Status prepare() override;
    void handleEvent(const xcb_generic_event_t& event, EventOutcome& outcome) override;
    std::optional<PixelRect> sourceRect() override { return area_; }
    void beginFrame() override;
    bool takeChanges(xcb_xfixes_region_t region, int width, int height) override;
    std::optional<std::vector<PixelRect>> unsettledParts(int width, int height) override;
    std::optional<FramePlacement> render(xcb_render_picture_t dst, int width, int height,
                                         xcb_xfixes_region_t only) override;

    // The monitors as RandR reports them: display number and root rectangle.
    struct Monitor {
        std::uint32_t displayID = 0;
        PixelRect rect;
    };
    static std::vector<Monitor> monitors(X11CaptureConnection& conn);

private:
    // Whether a structure event concerns one of the windows left out (or the frame holding it).
    bool touchesExcluded(const xcb_generic_event_t& event) const;
    // Whether such an event, as of the events before it, left the screen as it was: one about a
    // window not shown.
    bool changesNothingShown(const xcb_generic_event_t& event) const;
    void resolveExcluded();
    // How far beyond its frame a compositing manager may draw for an excluded window.
    int shadowReach(xcb_window_t window, xcb_window_t frame);
    // The bounding shapes of top levels, root coordinates (empty for one that went meanwhile).
    std::vector<std::vector<PixelRect>> boundingShapes(const std::vector<const Compositor::TopLevel*>& tops);
    // The bounding shapes of the viewable excluded windows on the monitor, root coordinates.
    const std::vector<PixelRect>& excludedRects();
    // The windows to watch on the monitor, each with whether it needs redirecting: those that
    // show through an excluded window do, those lying over one do not.
    std::unordered_map<xcb_window_t, bool> windowsToTrack();
    // Redirects and watches the windows that need it; gives the others back. Only after the tree,
    // a shape or the monitor changed: frames in between find the same windows.
    void updateTracking();
    void untrack(xcb_window_t window, bool exists);
    void paintNative(xcb_render_picture_t dst, xcb_xfixes_region_t only);
    // Takes a Damage report's area (drawable coordinates) out of its damage: it changed nothing
    // shown, and what was damaged outside it stays.
    void dismiss(xcb_damage_damage_t damage, const xcb_rectangle_t& area);

    X11CaptureConnection& conn_;
    Compositor& compositor_;
    std::uint32_t displayID_;
    std::vector<std::uint32_t> excludedWindows_;
    // The top levels that hold the excluded windows, each with the reach of the shadow a
    // compositing manager draws around it (0 without one).
    std::unordered_map<xcb_window_t, int> excludedFrames_;
    bool excludedDirty_ = true;
    std::vector<PixelRect> excludedRects_;
    bool excludedRectsDirty_ = true;
    bool trackingDirty_ = true;
    // Windows watched, each with its Damage object, and the other way round; those of them held
    // redirected.
    std::unordered_map<xcb_window_t, xcb_damage_damage_t> tracked_;
    std::unordered_map<xcb_damage_damage_t, xcb_window_t> trackedDamage_;
    std::unordered_set<xcb_window_t> redirected_;
    PixelRect area_;
    xcb_render_picture_t rootPicture_ = 0;
    xcb_damage_damage_t damage_ = 0;
    // Whether the damage since the last takeChanges() tells every change of the picture.
    bool changesKnown_ = false;
    // Until then the screen's own Damage counts everywhere, also where a redirected window
    // shows: a compositing manager repaints a changed layout a moment after the server has it.
    std::chrono::steady_clock::time_point screenCatchingUpUntil_{};
    std::uint64_t wallpaperChanges_ = 0;
    xcb_xfixes_region_t scratchRegion_ = 0;
    // Where a frame is painted behind ours, and where the screen is read for the rest.
    xcb_xfixes_region_t paintedRegion_ = 0;
    xcb_xfixes_region_t restRegion_ = 0;
    // For a monitor whose size no longer matches the configured one: painted here, then scaled.
    xcb_pixmap_t scratch_ = 0;
    xcb_render_picture_t scratchPicture_ = 0;
    int scratchWidth_ = 0;
    int scratchHeight_ = 0;
};

}  // namespace panecast
