#pragma once
// The pixel layouts a PipeWire screen-cast stream may offer us, and the one conversion each
// takes into the logic's frames (BGRA, opaque): a plain row copy for the blue-first layouts, a
// red/blue swap for the red-first ones. Also the checks that keep a buffer's claimed geometry
// inside the memory it really maps.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace panecast::wayland {

enum class StreamPixelFormat { bgrx, bgra, rgbx, rgba };

// Copies width x height pixels from `source` into `target` as BGRA with alpha 255.
void convertToBGRA(StreamPixelFormat format, const std::uint8_t* source, std::size_t sourceStride, int width,
                   int height, std::uint8_t* target, std::size_t targetStride);

// Whether a picture of `height` rows of `stride` bytes, each holding `width` 4-byte pixels,
// starting at `offset`, lies within the `mapped` bytes of a buffer.
bool pictureFits(int width, int height, std::int64_t stride, std::uint64_t offset, std::uint64_t mapped);

// Cursor metadata up to this size is asked for and accepted (a smaller limit and the compositor
// sends none at all).
inline constexpr int kMaximumCursorSize = 1024;

// Whether a cursor bitmap of the given geometry, `bitmapOffset` bytes into a metadata block of
// `metaSize` bytes, lies within it.
bool cursorBitmapFits(std::uint32_t bitmapOffset, int width, int height, std::int64_t stride, std::size_t metaSize);

}  // namespace panecast::wayland

namespace panecast::wayland {

// Draws a straight-alpha BGRA image of iw x ih with its top left at (x, y) over an opaque
// BGRA target of w x h, clipped to the target.
void blendOver(std::uint8_t* target, std::size_t targetStride, int w, int h, const std::uint8_t* image, int iw, int ih,
               int x, int y);

}  // namespace panecast::wayland
