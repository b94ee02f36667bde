#pragma once
// CPU resampling of BGRA frames.
// - scaleBGRA, for still images and thumbnails: shrinking averages every source pixel a
//   destination pixel covers (area filter, no aliasing); enlarging interpolates linearly.
//   Separable: rows first, then columns.
// - FrameScaler, for the picture the output window shows: bilinear, after halving with a box
//   filter while the picture is less than half the frame's size (so a 4K screen shown small does
//   not alias), with SSE2 where the processor has it. Costs about a third of what QPainter's
//   smooth transform does for the same picture, and writes straight into the target memory.

#include <cstdint>
#include <memory>
#include <vector>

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

struct PixelSpan {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
};

class FrameScaler {
public:
    // Scales `source` (32-bit BGRA, the fourth byte ignored) to `width` x `height` 32-bit pixels at
    // `target` (rows `targetBytesPerRow` apart), every pixel opaque (fourth byte 0xff).
    void scale(const PixelSpan& source, std::uint8_t* target, int width, int height, int targetBytesPerRow);

private:
    struct Axis {
        std::vector<int> index;            // first of the two source pixels
        std::vector<std::uint16_t> weight;  // weight of the second, 0...256
    };
    static void makeAxis(Axis& axis, int sourceLength, int targetLength);
    void horizontal(const std::uint8_t* row, std::uint16_t* out, int width) const;

    std::vector<std::uint8_t> halved_[2];
    Axis xAxis_, yAxis_;
    std::vector<std::uint16_t> weights_;  // per target column: 4 lanes of (256 - w), 4 of w
    std::vector<std::uint16_t> rows_[2];  // two source rows, filtered across
    int cachedRow_[2] = {-1, -1};
    int sourceWidth_ = 0;
};

}  // namespace panecast
