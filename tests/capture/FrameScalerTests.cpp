// The frame scaler against a plain reference: halving by 2 x 2 means while the target is at most
// half the source, then bilinear filtering with pixel centres on pixel centres.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "capture/FrameScaler.h"

namespace panecast {
namespace {

// Four bytes a pixel, rows stride bytes apart; padding makes the stride larger than the row, so
// that code which mixes up the two fails. stride must stay declared before bytes, because members
// are initialised in declaration order and bytes is sized from it.
struct Image {
    int width = 0, height = 0, stride = 0;
    std::vector<std::uint8_t> bytes;
    Image(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding), bytes(std::size_t(stride) * h) {}
    std::uint8_t* at(int x, int y) { return bytes.data() + std::size_t(y) * stride + x * 4; }
    const std::uint8_t* at(int x, int y) const { return bytes.data() + std::size_t(y) * stride + x * 4; }
    PixelSpan span() const { return PixelSpan{bytes.data(), width, height, stride}; }
};

Image reference(const Image& in, int w, int h) {
    Image src = in;
    // 1280 x 720 to 160 x 90 passes here three times; 1920 x 1080 to 1280 x 720 not once, as 1920
    // is less than 2560. A 2 x 2 source is not halved either: filtering one pixel from its middle
    // gives the same mean.
    while (src.width >= 2 * w && src.height >= 2 * h && src.width >= 4 && src.height >= 4) {
        // Integer division drops an odd last column or row: 1023 x 767 becomes 511 x 383. The 2
        // added before dividing by 4 rounds to the nearest value.
        Image half(src.width / 2, src.height / 2);
        for (int y = 0; y < half.height; ++y)
            for (int x = 0; x < half.width; ++x)
                for (int c = 0; c < 4; ++c)
                    half.at(x, y)[c] = std::uint8_t((src.at(2 * x, 2 * y)[c] + src.at(2 * x + 1, 2 * y)[c] +
                                                     src.at(2 * x, 2 * y + 1)[c] + src.at(2 * x + 1, 2 * y + 1)[c] + 2) / 4);
        src = half;
    }
    Image out(w, h);
    // Finds the source pixel for target pixel i and the weight of its successor. From 4 to 8
    // pixels, i = 3 gives 3.5 * 4 / 8 - 0.5 = 1.25, so pixel 1 with a weight of 0.25 for pixel 2;
    // i = 0 gives -0.25, raised to 0. On the last source pixel the weight is 0, as it has no
    // successor.
    auto sample = [](int length, int target, int i, int& first, double& f) {
        double s = std::max(0.0, (i + 0.5) * double(length) / target - 0.5);
        first = std::min(int(s), std::max(0, length - 1));
        f = s - first;
        if (first >= length - 1) f = 0;
    };
    for (int y = 0; y < h; ++y) {
        int y0;
        double fy;
        sample(src.height, h, y, y0, fy);
        int y1 = std::min(y0 + 1, src.height - 1);
        for (int x = 0; x < w; ++x) {
            int x0;
            double fx;
            sample(src.width, w, x, x0, fx);
            int x1 = std::min(x0 + 1, src.width - 1);
            for (int c = 0; c < 3; ++c) {
                double top = src.at(x0, y0)[c] * (1 - fx) + src.at(x1, y0)[c] * fx;
                double bottom = src.at(x0, y1)[c] * (1 - fx) + src.at(x1, y1)[c] * fx;
                out.at(x, y)[c] = std::uint8_t(std::lround(top * (1 - fy) + bottom * fy));
            }
            // Alpha is not filtered: noise() leaves it 0, and the scaler's output has to be
            // opaque.
            out.at(x, y)[3] = 0xff;
        }
    }
    return out;
}

Image noise(int w, int h, unsigned seed, int padding = 0) {
    Image img(w, h, padding);
    std::mt19937 rng(seed);
    // Smooth noise: a few blobs of colour, so bilinear differences stay small.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // 127 plus or minus 120 stays between 7 and 247, so the conversion to a byte cannot
            // overflow.
            img.at(x, y)[0] = std::uint8_t(127 + 120 * std::sin(x * 0.05 + seed));
            img.at(x, y)[1] = std::uint8_t(127 + 120 * std::cos(y * 0.07 + seed));
            img.at(x, y)[2] = std::uint8_t((x * 3 + y * 5 + rng() % 4) & 0xff);
            img.at(x, y)[3] = 0;  // what X leaves there
        }
    return img;
}

int maxDifference(const Image& a, const Image& b) {
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a.at(x, y)[c] - b.at(x, y)[c]));
    return worst;
}

TEST(FrameScaler, MatchesThePlainReferenceAcrossSizes) {
    struct Case {
        int sw, sh, tw, th;
    };
    const Case cases[] = {
        {1920, 1080, 1832, 1030},  // the output window on the screen it captures
        {1920, 1080, 1280, 720},   {1920, 1080, 1920, 1080}, {1920, 1080, 640, 360},  // halved once
        {1280, 720, 160, 90},      // halved three times
        {480, 320, 1877, 1251},    // a small window shown large
        {7, 5, 13, 9},             {2, 2, 1, 1}, {1, 1, 5, 3}, {1, 40, 3, 120}, {40, 1, 120, 3},
        {1023, 767, 511, 383},     // odd sizes
    };
    unsigned seed = 1;
    FrameScaler scaler;  // reused, as the view reuses it
    // The sizes go up and down from case to case, so anything wrong that the reused scaler kept
    // from the last size would show in the next.
    for (const Case& c : cases) {
        const Image source = noise(c.sw, c.sh, seed++, c.sw % 3 == 0 ? 12 : 0);
        Image out(c.tw, c.th, 8);
        scaler.scale(source.span(), out.bytes.data(), c.tw, c.th, out.stride);
        const Image expected = reference(source, c.tw, c.th);
        // A few steps are allowed for different rounding. Alpha is compared too, so one left at 0
        // would miss by 255.
        EXPECT_LE(maxDifference(out, expected), 3) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
    }
}

TEST(FrameScaler, KeepsAUniformColourAndMakesEveryPixelOpaque) {
    Image source(640, 360);
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
            std::uint8_t* p = source.at(x, y);
            p[0] = 10, p[1] = 200, p[2] = 90, p[3] = 0;
        }
    FrameScaler scaler;
    // By the reference's rule the first three sizes are only filtered, while 100 x 56 is halved
    // twice, to 160 x 90, and then filtered.
    for (auto size : {std::pair{640, 360}, std::pair{1001, 563}, std::pair{333, 187}, std::pair{100, 56}}) {
        Image out(size.first, size.second);
        scaler.scale(source.span(), out.bytes.data(), size.first, size.second, out.stride);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                const std::uint8_t* p = out.at(x, y);
                ASSERT_TRUE(p[0] == 10 && p[1] == 200 && p[2] == 90 && p[3] == 0xff) << x << "," << y;
            }
    }
}

TEST(FrameScaler, WritesOnlyTheTargetRectangle) {
    const Image source = noise(300, 200, 7);
    Image canvas(400, 300);
    std::fill(canvas.bytes.begin(), canvas.bytes.end(), 0x5a);
    FrameScaler scaler;
    // The target pointer is pixel (50, 40) and the stride is the canvas's, so the 150 x 100
    // picture covers x 50 to 199 and y 40 to 139.
    scaler.scale(source.span(), canvas.at(50, 40), 150, 100, canvas.stride);
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 0; x < canvas.width; ++x) {
            const bool inside = x >= 50 && x < 200 && y >= 40 && y < 140;
            if (!inside) {
                ASSERT_EQ(canvas.at(x, y)[0], 0x5a) << x << "," << y;
            }
        }
}

}  // namespace
}  // namespace panecast
