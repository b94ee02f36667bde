/*
 * Resamples 32-bit pixels on the CPU along two separate paths. The free functions filter in
 * floats: taps turns an axis into weighted runs of source pixels, scaleBGRA applies them across
 * and then down, and fitFrame puts the result on black. FrameScaler works in 8-bit fixed point:
 * scale halves the source while it is at least twice the target both ways, then blends two
 * neighbouring pixels per axis. It fills the axis tables before filtering, since horizontal reads
 * them from members. Those buffers are reused from call to call, so one instance must not run
 * scale on two threads at once.
 */
#include "capture/FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace panecast {

namespace {

// The source taps of one destination index along one axis, with weights that sum to 1.
struct Taps {
    // The taps are consecutive source pixels, so the first index and the number of weights
    // describe the whole run.
    int first = 0;
    std::vector<float> weights;
};

// Both lengths must be positive, which scaleBGRA checks first. Shrinking 5 to 2 gives a scale of
// 2.5: index 0 covers [0, 2.5) with weights 0.4, 0.4, 0.2, and index 1 starts at pixel 2 with 0.2,
// 0.4, 0.4.
std::vector<Taps> taps(int from, int to) {
    std::vector<Taps> out(static_cast<std::size_t>(to));
    double scale = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        Taps& t = out[static_cast<std::size_t>(i)];
        if (scale > 1) {
            // Area: the source interval [i * scale, (i + 1) * scale) with partial end pixels.
            double a = i * scale, b = (i + 1) * scale;
            int first = static_cast<int>(std::floor(a));
            // ceil(b) - 1 leaves out a pixel that b only touches, and the min keeps the run inside
            // the source should b round to just above its end.
            int last = std::min(from - 1, static_cast<int>(std::ceil(b)) - 1);
            t.first = first;
            for (int s = first; s <= last; ++s) {
                double lo = std::max(a, static_cast<double>(s)), hi = std::min(b, static_cast<double>(s + 1));
                t.weights.push_back(static_cast<float>((hi - lo) / scale));
            }
        } else {
            // Linear between the two nearest source centres, clamped at the edges.
            double x = (i + 0.5) * scale - 0.5;
            // Enlarging 2 to 4, index 0 falls at -0.25: floor gives -1, both neighbours clamp to
            // pixel 0 and a single tap remains. A plain cast would give 0 and a negative fraction.
            // Index 1 falls at 0.25 and takes 0.75 of pixel 0 and 0.25 of pixel 1.
            int s0 = static_cast<int>(std::floor(x));
            double f = x - s0;
            int a = std::clamp(s0, 0, from - 1), b = std::clamp(s0 + 1, 0, from - 1);
            if (a == b) {
                t.first = a;
                t.weights = {1.0f};
            } else {
                t.first = a;
                t.weights = {static_cast<float>(1 - f), static_cast<float>(f)};
            }
        }
    }
    return out;
}

}  // namespace

// Pixels of dst outside the rectangle are left untouched, and empty input changes nothing. The
// fourth byte is filtered like the other three.
void scaleBGRA(const std::uint8_t* src, int sw, int sh, int srcStride, std::uint8_t* dst, int dstStride,
               const PixelRect& into) {
    if (sw <= 0 || sh <= 0 || into.isEmpty()) return;
    const int dw = into.width, dh = into.height;
    auto hx = taps(sw, dw);
    auto vy = taps(sh, dh);
    // Rows first, into floats, then columns.
    std::vector<float> mid(static_cast<std::size_t>(dw) * static_cast<std::size_t>(sh) * 4);
    // This pass narrows or widens each row to dw but keeps all sh rows. Holding the result in
    // floats leaves a single rounding, at the very end of the second pass.
    for (int y = 0; y < sh; ++y) {
        const std::uint8_t* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(srcStride);
        float* out = mid.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(dw) * 4;
        for (int x = 0; x < dw; ++x) {
            const Taps& t = hx[static_cast<std::size_t>(x)];
            float acc[4] = {0, 0, 0, 0};
            const std::uint8_t* p = row + static_cast<std::size_t>(t.first) * 4;
            for (float w : t.weights) {
                acc[0] += w * p[0];
                acc[1] += w * p[1];
                acc[2] += w * p[2];
                acc[3] += w * p[3];
                p += 4;
            }
            std::memcpy(out + static_cast<std::size_t>(x) * 4, acc, sizeof acc);
        }
    }
    for (int y = 0; y < dh; ++y) {
        const Taps& t = vy[static_cast<std::size_t>(y)];
        std::uint8_t* out = dst + static_cast<std::size_t>(into.y + y) * static_cast<std::size_t>(dstStride) +
                            static_cast<std::size_t>(into.x) * 4;
        for (int x = 0; x < dw; ++x) {
            float acc[4] = {0, 0, 0, 0};
            // The taps of one column lie a whole intermediate row apart, hence the step of dw * 4
            // floats below.
            const float* p = mid.data() + (static_cast<std::size_t>(t.first) * static_cast<std::size_t>(dw) + static_cast<std::size_t>(x)) * 4;
            for (float w : t.weights) {
                acc[0] += w * p[0];
                acc[1] += w * p[1];
                acc[2] += w * p[2];
                acc[3] += w * p[3];
                p += static_cast<std::size_t>(dw) * 4;
            }
            for (int k = 0; k < 4; ++k)
                out[static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(k)] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(acc[k]), 0L, 255L));
        }
    }
}

// The black fill writes width * height pixels as one run, so it relies on the new buffer having no
// padding between rows. An empty letterbox rectangle leaves the buffer all black.
std::shared_ptr<MemoryPixelBuffer> fitFrame(const PixelBuffer& src, int width, int height) {
    auto out = std::make_shared<MemoryPixelBuffer>(width, height);
    std::uint8_t* d = out->mutableData();
    // Opaque black bars.
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height); i < n; ++i) {
        d[i * 4 + 0] = 0;
        d[i * 4 + 1] = 0;
        d[i * 4 + 2] = 0;
        d[i * 4 + 3] = 255;
    }
    PixelRect into = letterbox(src.width(), src.height(), width, height);
    // A frame that already has the fitted size is copied unfiltered, row by row because the
    // strides may differ and the rows may start inside the bars. The fourth byte is copied as it
    // stands.
    if (into.width == src.width() && into.height == src.height()) {
        for (int y = 0; y < into.height; ++y)
            std::memcpy(d + static_cast<std::size_t>(into.y + y) * static_cast<std::size_t>(out->bytesPerRow()) +
                            static_cast<std::size_t>(into.x) * 4,
                        src.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(src.bytesPerRow()),
                        static_cast<std::size_t>(into.width) * 4);
        return out;
    }
    scaleBGRA(src.data(), src.width(), src.height(), src.bytesPerRow(), d, out->bytesPerRow(), into);
    return out;
}

// An odd last column or row is dropped: 5 x 3 becomes 2 x 1.
void halveBGRA(const std::uint8_t* src, int sw, int sh, int srcStride, std::uint8_t* dst, int dstStride) {
    const int w = sw / 2, h = sh / 2;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* a = src + static_cast<std::size_t>(2 * y) * srcStride;
        const std::uint8_t* b = a + srcStride;
        std::uint8_t* d = dst + static_cast<std::size_t>(y) * dstStride;
        int x = 0;
#if defined(__SSE2__)
        // Four target pixels from eight source pixels of each row.
        const __m128i lowMask = _mm_set1_epi64x(0x00000000FFFFFFFFll);
        // Target pixel x begins at source byte x * 8, two pixels of four bytes each. The 32 bytes
        // read per row stay inside it because 2 * w never exceeds sw.
        for (; x + 4 <= w; x += 4) {
            __m128i r0a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * 8));
            __m128i r0b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * 8 + 16));
            __m128i r1a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * 8));
            __m128i r1b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * 8 + 16));
            // The byte average rounds halves up, and it is applied first down and then across, so
            // a block of 0, 0, 0, 1 gives 1 here and 0 in the scalar loop.
            __m128i va = _mm_avg_epu8(r0a, r1a);  // pixels 0..3 of the pair of rows
            __m128i vb = _mm_avg_epu8(r0b, r1b);  // pixels 4..7
            // Even and odd pixels apart, then averaged.
            __m128i evenA = _mm_and_si128(va, lowMask), oddA = _mm_srli_epi64(va, 32);
            __m128i evenB = _mm_and_si128(vb, lowMask), oddB = _mm_srli_epi64(vb, 32);
            // Lanes 0 and 2 of each half are kept, which leaves pixels 0, 2, 4, 6 in even and 1,
            // 3, 5, 7 in odd, so the final average pairs horizontal neighbours.
            __m128i even = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(evenA), _mm_castsi128_ps(evenB),
                                                           _MM_SHUFFLE(2, 0, 2, 0)));
            __m128i odd = _mm_castps_si128(
                _mm_shuffle_ps(_mm_castsi128_ps(oddA), _mm_castsi128_ps(oddB), _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_avg_epu8(even, odd));
        }
#endif
        // Finishes the columns left over, or does the whole row without SSE2. Adding 2 rounds to
        // nearest: a sum of 6 gives 2.
        for (; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                const int sum = a[x * 8 + c] + a[x * 8 + 4 + c] + b[x * 8 + c] + b[x * 8 + 4 + c];
                d[x * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
        }
    }
}


// ---- FrameScaler ----

namespace {

// One halving step: each target pixel is the mean of a 2 x 2 block.
void halve(const PixelSpan& source, std::vector<std::uint8_t>& out, PixelSpan& result) {
    const int w = source.width / 2, h = source.height / 2;
    out.resize(static_cast<std::size_t>(w) * h * 4);
    halveBGRA(source.data, source.width, source.height, source.bytesPerRow, out.data(), w * 4);
    // Assigned last because scale passes one and the same span as source and result.
    result = PixelSpan{out.data(), w, h, w * 4};
}

}  // namespace

// Enlarging 4 to 6, index 1 maps to 0.5 and becomes pixel 0 with weight 128; index 0 would map to
// about -0.17 and is held at 0.
void FrameScaler::makeAxis(Axis& axis, int sourceLength, int targetLength) {
    axis.index.resize(static_cast<std::size_t>(targetLength));
    axis.weight.resize(static_cast<std::size_t>(targetLength));
    const double ratio = double(sourceLength) / targetLength;
    for (int i = 0; i < targetLength; ++i) {
        // Pixel centres map onto pixel centres.
        double s = std::max(0.0, (i + 0.5) * ratio - 0.5);
        int first = static_cast<int>(s);
        double fraction = s - first;
        // At the far edge the pair moves back by one and the second pixel takes the full weight of
        // 256, so index + 1 stays a valid pixel. A source of length 1 has no pair and gets index 0
        // with weight 0.
        if (first >= sourceLength - 1) {
            first = std::max(0, sourceLength - 2);
            fraction = sourceLength >= 2 ? 1.0 : 0.0;
        }
        axis.index[static_cast<std::size_t>(i)] = first;
        axis.weight[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::lround(fraction * 256));
    }
}

// Filters one source row across, into 8-bit values held in 16-bit lanes. scale must have set
// xAxis_, weights_ and sourceWidth_ for the current source first.
void FrameScaler::horizontal(const std::uint8_t* row, std::uint16_t* out, int width) const {
    int x = 0;
    if (sourceWidth_ < 2) {
        // A one-pixel-wide source: every target pixel is that pixel.
        for (; x < width; ++x)
            for (int c = 0; c < 4; ++c) out[x * 4 + c] = row[c];
        return;
    }
#if defined(__SSE2__)
    // Two target pixels at a time: each is a weighted pair of neighbouring source pixels, the pair
    // widened to 16 bits per channel (255 x 256 still fits).
    const __m128i zero = _mm_setzero_si128();
    const int* index = xAxis_.index.data();
    const std::uint16_t* weights = weights_.data();
    for (; x + 2 <= width; x += 2) {
        // Loads eight bytes, the pixel at the index and its right neighbour, which is why a
        // one-pixel-wide source is handled above.
        const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + index[x] * 4)), zero);
        const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + index[x + 1] * 4)), zero);
        const __m128i m0 = _mm_mullo_epi16(p0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x * 8)));
        const __m128i m1 = _mm_mullo_epi16(p1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x * 8 + 8)));
        // The low half of each product is the weighted first pixel and the high half the second;
        // regrouping the halves adds each pair in one step. The sum is at most 255 * 256 = 65280,
        // so it does not wrap.
        const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(m0, m1), _mm_unpackhi_epi64(m0, m1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_srli_epi16(sum, 8));
    }
#endif
    for (; x < width; ++x) {
        const std::uint8_t* p = row + xAxis_.index[static_cast<std::size_t>(x)] * 4;
        const int w1 = xAxis_.weight[static_cast<std::size_t>(x)], w0 = 256 - w1;
        for (int c = 0; c < 4; ++c) out[x * 4 + c] = static_cast<std::uint16_t>((p[c] * w0 + p[4 + c] * w1) >> 8);
    }
}

// Missing pixels or an empty size leave the target untouched.
void FrameScaler::scale(const PixelSpan& sourceIn, std::uint8_t* target, int width, int height, int targetBytesPerRow) {
    if (!sourceIn.data || sourceIn.width <= 0 || sourceIn.height <= 0 || width <= 0 || height <= 0) return;

    // Halve while the target is at most half the source in both directions.
    PixelSpan source = sourceIn;
    int step = 0;
    // For 3840 x 2160 shown at 800 x 450 this halves twice, to 960 x 540, and leaves the rest to
    // the bilinear step. Requiring 4 pixels keeps at least 2 on each side after a halving.
    while (source.width >= 2 * width && source.height >= 2 * height && source.width >= 4 && source.height >= 4) {
        // The two buffers alternate because from the second step on the source lies in the one
        // written before; resizing or writing that one would destroy the pixels being read.
        halve(source, halved_[step % 2], source);
        ++step;
    }

    if (source.width == width && source.height == height) {
        for (int y = 0; y < height; ++y) {
            const auto* s = reinterpret_cast<const std::uint32_t*>(source.data + static_cast<std::size_t>(y) * source.bytesPerRow);
            auto* d = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(y) * targetBytesPerRow);
            // The fourth byte in memory is the top byte of a little-endian word, so the OR makes
            // the pixel opaque and keeps its colour.
            for (int x = 0; x < width; ++x) d[x] = s[x] | 0xFF000000u;
        }
        return;
    }

    makeAxis(xAxis_, source.width, width);
    makeAxis(yAxis_, source.height, height);
    weights_.resize(static_cast<std::size_t>(width) * 8);
    for (int x = 0; x < width; ++x) {
        const std::uint16_t w1 = xAxis_.weight[static_cast<std::size_t>(x)];
        const std::uint16_t w0 = static_cast<std::uint16_t>(256 - w1);
        for (int c = 0; c < 4; ++c) {
            weights_[static_cast<std::size_t>(x) * 8 + c] = w0;
            weights_[static_cast<std::size_t>(x) * 8 + 4 + c] = w1;
        }
    }
    // This is the width after halving, the one the axis tables were built for.
    sourceWidth_ = source.width;
    for (auto& r : rows_) r.resize(static_cast<std::size_t>(width) * 4 + 8);
    // The rows kept from the previous call belong to another picture or size, so they must not be
    // matched by row number.
    cachedRow_[0] = cachedRow_[1] = -1;

    // Each source row is filtered across once and kept while the target rows need it.
    auto filteredRow = [&](int sourceRow, int slot) -> const std::uint16_t* {
        if (cachedRow_[slot] != sourceRow) {
            // Going down one source row, the old second row becomes the first. With rows 0 and 1
            // held and 1 and 2 wanted, the swap moves row 1 to slot 0 and only row 2 is filtered.
            if (cachedRow_[1 - slot] == sourceRow) {
                std::swap(rows_[0], rows_[1]);
                std::swap(cachedRow_[0], cachedRow_[1]);
            } else {
                horizontal(source.data + static_cast<std::size_t>(sourceRow) * source.bytesPerRow, rows_[slot].data(), width);
                cachedRow_[slot] = sourceRow;
            }
        }
        return rows_[slot].data();
    };

    for (int y = 0; y < height; ++y) {
        const int first = yAxis_.index[static_cast<std::size_t>(y)];
        const int second = std::min(first + 1, source.height - 1);
        const std::uint16_t* a = filteredRow(first, 0);
        // The second request cannot swap the slots, since slot 0 already holds a different row, so
        // the pointer in a stays valid. Both rows are the same only when the source is one row
        // high.
        const std::uint16_t* b = second == first ? a : filteredRow(second, 1);
        const int wb = yAxis_.weight[static_cast<std::size_t>(y)], wa = 256 - wb;
        std::uint8_t* d = target + static_cast<std::size_t>(y) * targetBytesPerRow;
        int x = 0;
#if defined(__SSE2__)
        const __m128i va = _mm_set1_epi16(static_cast<short>(wa)), vb = _mm_set1_epi16(static_cast<short>(wb));
        const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        for (; x + 4 <= width; x += 4) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * 4));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * 4 + 8));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * 4));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * 4 + 8));
            const __m128i r0 = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a0, va), _mm_mullo_epi16(b0, vb)), 8);
            const __m128i r1 = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a1, va), _mm_mullo_epi16(b1, vb)), 8);
            // After the shift each lane is at most 255, so packing to bytes does not saturate.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_or_si128(_mm_packus_epi16(r0, r1), opaque));
        }
#endif
        for (; x < width; ++x) {
            // The same arithmetic as the vector loop, so both give equal pixels. The weights add
            // up to 256, which keeps a flat colour exact.
            for (int c = 0; c < 3; ++c) d[x * 4 + c] = static_cast<std::uint8_t>((a[x * 4 + c] * wa + b[x * 4 + c] * wb) >> 8);
            d[x * 4 + 3] = 0xFF;
        }
    }
}

}  // namespace panecast
