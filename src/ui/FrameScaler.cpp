/*
 * Scales a 32-bit BGRA picture to a given size in two stages: repeated halving while the source is
 * at least twice the target both ways, then a bilinear filter for what remains. scale() drives it:
 * it builds the position and weight tables, has horizontal() filter source rows into 16-bit rows,
 * and blends two of those into each target row. Tables, halved pictures and rows are members kept
 * to reuse their memory, so one scaler must not run on two threads at once. The alpha written is
 * 255 throughout.
 */
#include "ui/FrameScaler.h"

#include "x11/FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace panecast {

namespace {

// One halving step: each target pixel is the mean of a 2 x 2 block.
void halve(const PixelSpan& source, std::vector<std::uint8_t>& out, PixelSpan& result) {
    // Odd sizes round down: a width of 1921 halves to 960.
    const int w = source.width / 2, h = source.height / 2;
    out.resize(static_cast<std::size_t>(w) * h * 4);
    halveBGRA(source.data, source.width, source.height, source.bytesPerRow, out.data(), w * 4);
    // Assigned last because scale() passes the same span as source and result; setting it earlier
    // would change the source before its pixels were read.
    result = PixelSpan{out.data(), w, h, w * 4};
}

}  // namespace

// For each target pixel, stores the first of two neighbouring source pixels and the second one's
// weight out of 256. Scaling 4 pixels to 3 puts the centres at 0.17, 1.5 and 2.83, which gives
// indexes 0, 1, 2 and weights 43, 128, 213.
void FrameScaler::makeAxis(Axis& axis, int sourceLength, int targetLength) {
    axis.index.resize(static_cast<std::size_t>(targetLength));
    axis.weight.resize(static_cast<std::size_t>(targetLength));
    const double ratio = double(sourceLength) / targetLength;
    for (int i = 0; i < targetLength; ++i) {
        // Pixel centres map onto pixel centres.
        double s = std::max(0.0, (i + 0.5) * ratio - 0.5);
        int first = static_cast<int>(s);
        double fraction = s - first;
        // A centre on or past the last pixel takes the last pair with full weight on its second
        // pixel, so index + 1 stays inside the row. Scaling 2 to 4, the last centre is 1.25 and
        // becomes index 0, weight 256. A length of 1 has no pair and gets index 0, weight 0.
        if (first >= sourceLength - 1) {
            first = std::max(0, sourceLength - 2);
            fraction = sourceLength >= 2 ? 1.0 : 0.0;
        }
        axis.index[static_cast<std::size_t>(i)] = first;
        axis.weight[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::lround(fraction * 256));
    }
}

void FrameScaler::horizontal(const std::uint8_t* row, std::uint16_t* out, int width) const {
    int x = 0;
    if (sourceWidth_ < 2) {
        // A one-pixel-wide source: every target pixel is that pixel.
        for (; x < width; ++x)
            for (int c = 0; c < 4; ++c) out[x * 4 + c] = row[c];
        // The code below reads two neighbouring pixels, which would run past a row of one.
        return;
    }
#if defined(__SSE2__)
    // Two target pixels at a time: each is a weighted pair of neighbouring source pixels, the pair
    // widened to 16 bits per channel (255 x 256 still fits).
    const __m128i zero = _mm_setzero_si128();
    const int* index = xAxis_.index.data();
    const std::uint16_t* weights = weights_.data();
    for (; x + 2 <= width; x += 2) {
        // Loads exactly eight bytes, the pixel pair; makeAxis() keeps the index at most at width -
        // 2, so the load ends within the row.
        const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + index[x] * 4)), zero);
        const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + index[x + 1] * 4)), zero);
        const __m128i m0 = _mm_mullo_epi16(p0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x * 8)));
        const __m128i m1 = _mm_mullo_epi16(p1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x * 8 + 8)));
        // Brings the first pixels' products together and adds the second pixels' to them. The two
        // weights sum to 256, so a sum is at most 65280 and does not wrap.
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

void FrameScaler::scale(const PixelSpan& sourceIn, std::uint8_t* target, int width, int height, int targetBytesPerRow) {
    if (!sourceIn.data || sourceIn.width <= 0 || sourceIn.height <= 0 || width <= 0 || height <= 0) return;

    // Halve while the target is at most half the source in both directions.
    PixelSpan source = sourceIn;
    int step = 0;
    // Bilinear filtering looks at two pixels per axis, so a larger reduction would skip source
    // pixels. From 3840 x 2160 to 800 x 600, one step gives 1920 x 1080 and the loop stops, since
    // 1080 is less than 1200.
    while (source.width >= 2 * width && source.height >= 2 * height && source.width >= 4 && source.height >= 4) {
        // The two buffers alternate, so a step never resizes the one it is reading from.
        halve(source, halved_[step % 2], source);
        ++step;
    }

    if (source.width == width && source.height == height) {
        for (int y = 0; y < height; ++y) {
            const auto* s = reinterpret_cast<const std::uint32_t*>(source.data + static_cast<std::size_t>(y) * source.bytesPerRow);
            auto* d = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(y) * targetBytesPerRow);
            for (int x = 0; x < width; ++x) d[x] = s[x] | 0xFF000000u;
        }
        return;
    }

    makeAxis(xAxis_, source.width, width);
    makeAxis(yAxis_, source.height, height);
    // Eight weights per target pixel, four times the first pixel's and four times the second's, in
    // the order the SSE2 loop multiplies them.
    weights_.resize(static_cast<std::size_t>(width) * 8);
    for (int x = 0; x < width; ++x) {
        const std::uint16_t w1 = xAxis_.weight[static_cast<std::size_t>(x)];
        const std::uint16_t w0 = static_cast<std::uint16_t>(256 - w1);
        for (int c = 0; c < 4; ++c) {
            weights_[static_cast<std::size_t>(x) * 8 + c] = w0;
            weights_[static_cast<std::size_t>(x) * 8 + 4 + c] = w1;
        }
    }
    sourceWidth_ = source.width;
    for (auto& r : rows_) r.resize(static_cast<std::size_t>(width) * 4 + 8);
    // The rows left from the previous call belong to another picture; -1 matches no source row.
    cachedRow_[0] = cachedRow_[1] = -1;

    // Each source row is filtered across once and kept while the target rows need it.
    auto filteredRow = [&](int sourceRow, int slot) -> const std::uint16_t* {
        if (cachedRow_[slot] != sourceRow) {
            // Moving down, the lower row of one pair is often the upper row of the next: after
            // rows 0 and 1, asking for 1 and 2 swaps the slots and filters only row 2.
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
        // Only a source one row high is clamped here; both weights then apply to the same row.
        const int second = std::min(first + 1, source.height - 1);
        // Slot 0 is filled first. It then holds a row other than the second, so the next request
        // cannot swap the slots and disturb what a points to.
        const std::uint16_t* a = filteredRow(first, 0);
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
            // The blended channels are at most 255, so packing them to bytes loses nothing.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_or_si128(_mm_packus_epi16(r0, r1), opaque));
        }
#endif
        // Finishes the last one to three pixels after the SSE2 loop, or the whole row without
        // SSE2, with the same arithmetic.
        for (; x < width; ++x) {
            for (int c = 0; c < 3; ++c) d[x * 4 + c] = static_cast<std::uint8_t>((a[x * 4 + c] * wa + b[x * 4 + c] * wb) >> 8);
            d[x * 4 + 3] = 0xFF;
        }
    }
}

}  // namespace panecast
