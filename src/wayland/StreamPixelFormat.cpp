/*
 * Converts raw 32-bit pictures into opaque BGRA, checks that claimed picture and cursor geometry
 * stays inside its memory, and blends a cursor image over a finished frame. The functions share no
 * state. convertToBGRA() and blendOver() do no bounds checks on their source pointers, so the
 * geometry has to be checked before they run. blendOver() expects the opaque target that
 * convertToBGRA() leaves.
 */
#include "wayland/StreamPixelFormat.h"

#include <algorithm>
#include <cstring>

namespace panecast::wayland {

void convertToBGRA(StreamPixelFormat format, const std::uint8_t* source, std::size_t sourceStride, int width,
                   int height, std::uint8_t* target, std::size_t targetStride) {
    const bool swap = format == StreamPixelFormat::rgbx || format == StreamPixelFormat::rgba;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = source + std::size_t(y) * sourceStride;
        std::uint8_t* t = target + std::size_t(y) * targetStride;
        if (!swap) {
            // Copies only the visible 4 * width bytes, so row padding on either side is never
            // touched and the strides may differ.
            std::memcpy(t, s, std::size_t(width) * 4);
            for (int x = 0; x < width; ++x) t[4 * x + 3] = 0xff;
        } else {
            for (int x = 0; x < width; ++x) {
                t[4 * x + 0] = s[4 * x + 2];
                t[4 * x + 1] = s[4 * x + 1];
                t[4 * x + 2] = s[4 * x + 0];
                t[4 * x + 3] = 0xff;
            }
        }
    }
}

bool pictureFits(int width, int height, std::int64_t stride, std::uint64_t offset, std::uint64_t mapped) {
    if (width <= 0 || height <= 0 || stride < std::int64_t(width) * 4) return false;
    // The last row needs only its pixels, not its padding: width 100, height 2, stride 512 needs
    // 512 + 400 = 912 bytes.
    const std::uint64_t rows = std::uint64_t(stride) * std::uint64_t(height - 1) + std::uint64_t(width) * 4;
    // Testing the offset first keeps the unsigned subtraction from wrapping.
    return offset <= mapped && rows <= mapped - offset;
}

bool cursorBitmapFits(std::uint32_t bitmapOffset, int width, int height, std::int64_t stride, std::size_t metaSize) {
    if (width <= 0 || height <= 0 || width > kMaximumCursorSize || height > kMaximumCursorSize) return false;
    if (stride < std::int64_t(width) * 4) return false;
    // Stricter than pictureFits(): the last row counts with its full stride.
    const std::uint64_t bytes = std::uint64_t(stride) * std::uint64_t(height);
    return bitmapOffset <= metaSize && bytes <= metaSize - bitmapOffset;
}

}  // namespace panecast::wayland

namespace panecast::wayland {

void blendOver(std::uint8_t* target, std::size_t targetStride, int w, int h, const std::uint8_t* image, int iw, int ih,
               int x, int y) {
    // Clips to the overlap: with x = -3 and iw = 10, columns 0 to 6 are drawn, starting from image
    // column 3. Without overlap the loops do not run.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(w, x + iw), y1 = std::min(h, y + ih);
    for (int ty = y0; ty < y1; ++ty) {
        std::uint8_t* t = target + std::size_t(ty) * targetStride;
        const std::uint8_t* s = image + (std::size_t(ty - y) * iw) * 4;
        for (int tx = x0; tx < x1; ++tx) {
            const std::uint8_t* p = s + std::size_t(tx - x) * 4;
            const unsigned a = p[3];
            if (a == 0) continue;
            std::uint8_t* q = t + std::size_t(tx) * 4;
            // Adding 127 rounds to nearest: 200 at alpha 128 over 100 gives (25600 + 12700 + 127)
            // / 255 = 150. The target's alpha byte is left as it is.
            for (int c = 0; c < 3; ++c) q[c] = std::uint8_t((p[c] * a + q[c] * (255 - a) + 127) / 255);
        }
    }
}

}  // namespace panecast::wayland
