#pragma once
// The pointer blended into a captured frame: the window system never puts it into what a
// capture reads, so the backend draws its image in.

#include <cstdint>

namespace panecast {

// Blends a premultiplied ARGB image over BGRA pixels at (x, y), clipped to the frame.
void blendPremultiplied(const std::uint32_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh, int dstride,
                        int x, int y);

}  // namespace panecast
