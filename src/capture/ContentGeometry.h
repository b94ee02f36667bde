#pragma once
// Pure size and rectangle arithmetic for capture and the output window: the pixel size a
// source is captured at, the frame that parks a window off every screen, and the clamping and
// relative placement that bring it back.

#include <cstddef>
#include <optional>
#include <vector>

#include "support/Geometry.h"

namespace panecast::ContentGeometry {

// pointSize × scale, enlarged with its aspect kept until both sides reach minimumSize, each
// side rounded up. A point size or scale that is not positive gives minimumSize unchanged.
Size scaledPixelSize(Size pointSize, double scale, Size minimumSize);

// The largest frame a stream is configured for: no side beyond kMaximumSide pixels and no more
// pixels than 8K UHD. Larger sources are scaled down into it by the capture service.
inline constexpr double kMaximumSide = 8192;
inline constexpr double kMaximumPixels = 7680.0 * 4320.0;

// `pixelSize` shrunk with its aspect kept until it fits both bounds, each side rounded down (and
// at least 1); within the bounds it is unchanged.
Size boundedPixelSize(Size pixelSize);

// A rectangle of `size` to the left of and below every screen frame, touching none; none for a
// size that is not positive or without screens.
std::optional<Rect> offscreenWindowFrame(Size size, const std::vector<Rect>& screenFrames);

// The index of the rectangle whose overlap with `rect` has the largest area; empty overlaps do
// not count, the earlier entry wins a tie; none when nothing overlaps.
std::optional<std::size_t> bestIntersectionIndex(const Rect& rect, const std::vector<Rect>& rects);

// `frame` shrunk with its aspect kept until it fits `bounds` (never grown) and moved inside them;
// none when either has a side that is not positive.
std::optional<Rect> clampedWindowFrame(const Rect& frame, const Rect& bounds);

// Where the clamped frame sits in the room `bounds` leave it: 0 at the minimum edge, 1 at the
// maximum, 0.5 along an axis without room. None when the frame cannot be clamped.
std::optional<Point> relativePlacement(const Rect& frame, const Rect& bounds);

// A frame of `size` (clamped into `bounds`) placed at `placement` (each axis limited to 0...1)
// of the room left inside `bounds`; none for a placement that is not finite or a size that
// cannot be clamped.
std::optional<Rect> positionedWindowFrame(Size size, Point placement, const Rect& bounds);

}  // namespace panecast::ContentGeometry
