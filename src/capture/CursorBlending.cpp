/*
 * Draws one image over another in place, visiting just the part where the two overlap, so an image
 * partly or wholly outside the frame needs no special handling by the caller.
 */
#include "capture/CursorBlending.h"

#include <algorithm>
#include <cstddef>

namespace panecast {

void blendPremultiplied(const std::uint32_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh, int dstride,
                        int x, int y) {
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(dw, x + sw), y1 = std::min(dh, y + sh);
    for (int row = y0; row < y1; ++row) {
        // With x = -3, x0 is 0 and reading starts at source column 3. Source rows are counted in
        // pixels, dstride in bytes.
        const std::uint32_t* s = src + static_cast<std::size_t>(row - y) * static_cast<std::size_t>(sw) + (x0 - x);
        std::uint8_t* d = dst + static_cast<std::size_t>(row) * static_cast<std::size_t>(dstride) + static_cast<std::size_t>(x0) * 4;
        for (int col = x0; col < x1; ++col, ++s, d += 4) {
            std::uint32_t p = *s;
            std::uint32_t a = p >> 24;
            if (a == 0) continue;
            std::uint32_t inv = 255 - a;
            // Premultiplied over: out = src + dst * (1 - alpha). BGRA bytes in memory.
            auto over = [inv](std::uint32_t s8, std::uint8_t d8) {
                // Adding 127 rounds to nearest: d8 = 100 with inv = 127 keeps 50. The cap stops a
                // colour larger than its alpha from wrapping.
                return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s8 + (d8 * inv + 127) / 255));
            };
            d[0] = over(p & 0xff, d[0]);
            d[1] = over((p >> 8) & 0xff, d[1]);
            d[2] = over((p >> 16) & 0xff, d[2]);
            d[3] = over(a, d[3]);
        }
    }
}

}  // namespace panecast
