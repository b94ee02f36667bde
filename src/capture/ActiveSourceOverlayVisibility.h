#pragma once
// Whether a shared window can be seen at all, from the window list alone: the rule that decides
// when the border around a window source shows.

#include <cstdint>
#include <optional>
#include <vector>

#include "support/Geometry.h"

namespace panecast {

// One entry of the window server's list, as the overlay reads it.
struct OverlayWindowSnapshot {
    std::uint32_t windowID = 0;
    std::int32_t ownerProcessID = 0;
    std::int64_t layer = 0;
    double alpha = 0;
    Rect bounds;  // window-server space (top-left origin)

    friend bool operator==(const OverlayWindowSnapshot&, const OverlayWindowSnapshot&) = default;
};

namespace ActiveSourceOverlayVisibility {

// The entry of `windowID` when some part of it shows: an ordinary (layer 0), not fully transparent,
// non-empty window of another process than ours, not wholly covered by the opaque ordinary windows
// of other processes in front of it. `windows` are front to back.
std::optional<OverlayWindowSnapshot> visibleTarget(std::uint32_t windowID, std::int32_t currentProcessID,
                                                   const std::vector<OverlayWindowSnapshot>& windows);

// What is left of `rect` outside `excluding`, as up to four rectangles: the band with smaller y,
// the band with larger y, then the parts left and right of the overlap. Empty when fully covered.
std::vector<Rect> remainingRegions(const Rect& rect, const Rect& excluding);

}  // namespace ActiveSourceOverlayVisibility

}  // namespace panecast
