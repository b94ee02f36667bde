#pragma once
// The monitors of the X screen as the logic's screens: RandR 1.5 monitors, primary first, named
// after their EDID product name where one is readable, with the area that panels and docks
// reserve (their struts) taken out of the visible frame, converted to screen space.
//
// The arithmetic is plain functions, tested without a display; readMonitors() does the X side.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Screen.h"
#include "support/Geometry.h"
#include "support/StableNumber.h"
#include "x11/XConnection.h"

namespace panecast {

// One RandR monitor in X coordinates (top-left origin of the root window).
struct X11Monitor {
    std::string name;                        // the RandR monitor name, "DP-1"
    std::optional<std::string> productName;  // from the EDID of its first output
    Rect rect;
    bool primary = false;
    friend bool operator==(const X11Monitor&, const X11Monitor&) = default;
};

// Space a panel reserves along an edge of the root window (_NET_WM_STRUT_PARTIAL; a plain
// _NET_WM_STRUT reserves the whole edge). Thicknesses in pixels, ranges inclusive.
struct X11Strut {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    std::uint32_t leftStartY = 0, leftEndY = 0, rightStartY = 0, rightEndY = 0;
    std::uint32_t topStartX = 0, topEndX = 0, bottomStartX = 0, bottomEndX = 0;

    friend bool operator==(const X11Strut&, const X11Strut&) = default;

    // From the 12 values of _NET_WM_STRUT_PARTIAL or the 4 of _NET_WM_STRUT; absent otherwise.
    static std::optional<X11Strut> fromProperty(std::span<const std::uint32_t> values, int rootWidth, int rootHeight);
};

// The stable display number of a monitor, derived from its name alone (so it survives a restart
// of the X server, where output ids and atoms change).
inline std::uint32_t monitorDisplayNumber(std::string_view monitorName) { return stableNumber(monitorName); }

// The display product name of an EDID block (descriptor 0xFC), trimmed; absent when the block is
// not an EDID or names no product.
std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid);

// The part of `monitor` that no strut covers. A strut covers the band it reserves along its edge
// of the root window; a monitor away from that edge is only cut where the band reaches into it.
Rect visibleArea(const Rect& monitor, std::span<const X11Strut> struts, int rootWidth, int rootHeight);

// The screens of the logic, primary first (the others in RandR's order), frames in screen space
// (y' = primary height - y - height). `workArea` is used only where no panel declares struts:
// some desktops reserve space without any.
std::vector<Screen> makeScreens(std::span<const X11Monitor> monitors, std::span<const X11Strut> struts,
                                std::optional<Rect> workArea, int rootWidth, int rootHeight);

// Reads the monitors (RandR 1.5; the whole root as one monitor without it). EDID names are
// cached per output in `edidNames` across calls; clear it when outputs change.
std::vector<X11Monitor> readMonitors(XConnection& x, std::unordered_map<std::uint32_t, std::optional<std::string>>& edidNames);

// The mapped children of the root, then their own children (the clients inside window
// managers' frames).
std::vector<xcb_window_t> mappedTopLevelWindows(XConnection& x);

// Reads the struts of every managed window and every mapped top-level window (in window order),
// and the current desktop's work area.
struct X11ReservedAreas {
    std::vector<X11Strut> struts;
    std::optional<Rect> workArea;

    friend bool operator==(const X11ReservedAreas&, const X11ReservedAreas&) = default;
};
X11ReservedAreas readReservedAreas(XConnection& x);

}  // namespace panecast
