#pragma once
// FrameScaler: a good CPU resampler for BGRA frames (still images and thumbnails). Shrinking
// averages every source pixel a destination pixel covers (area filter, no aliasing); enlarging
// interpolates linearly. Separable: rows first, then columns.

#include <cstdint>
#include <memory>

#include "platform/CaptureService.h"
#include "capture/FrameGeometry.h"

namespace panecast {

// Scales the whole of `src` into the rectangle `into` of `dst` (which must lie inside dst).
void scaleBGRA(const std::uint8_t* src, int sw, int sh, int srcStride, std::uint8_t* dst, int dstStride,
               const PixelRect& into);

// Halves `src` (sw x sh) into `dst` ((sw / 2) x (sh / 2)): each pixel the mean of a 2 x 2 block,
// with SSE2 where the processor has it.
void halveBGRA(const std::uint8_t* src, int sw, int sh, int srcStride, std::uint8_t* dst, int dstStride);

// `src` fitted into a new opaque-black width x height buffer with its aspect kept (letterboxed).
std::shared_ptr<MemoryPixelBuffer> fitFrame(const PixelBuffer& src, int width, int height);

}  // namespace panecast
