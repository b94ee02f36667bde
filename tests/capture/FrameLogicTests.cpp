// The capture rules that need no X server: pacing, fitting, scaling, cursor blending and the
// changes a frame carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "capture/CursorBlending.h"
#include "capture/FrameGeometry.h"
#include "capture/FramePacer.h"
#include "capture/FrameScaler.h"
#include "platform/FrameChanges.h"

namespace panecast {
namespace {

constexpr double kInterval = 0.125;  // exact in binary, so tick times compare exactly

TEST(CaptureFramePacer, FirstTickAfterAStartIsForcedThenOnlyChangesAreRead) {
    FramePacer p(kInterval);
    p.start(10.0);
    EXPECT_EQ(p.tick(10.0), FramePacer::Decision::capture);
    p.delivered(10.0);
    EXPECT_EQ(p.tick(10.0625), FramePacer::Decision::wait) << "not before the minimum interval";
    EXPECT_EQ(p.tick(10.125), FramePacer::Decision::skip) << "nothing changed";
    p.noteChange(10.1875);
    EXPECT_LE(p.nextTick(), 10.1875) << "a change while idle is read at once";
    EXPECT_EQ(p.tick(10.1875), FramePacer::Decision::capture);
    p.delivered(10.1875);
    p.noteChange(10.25);
    EXPECT_EQ(p.tick(10.25), FramePacer::Decision::wait) << "reads stay one interval apart";
    EXPECT_EQ(p.tick(10.3125), FramePacer::Decision::capture);
    p.delivered(10.3125);
    EXPECT_EQ(p.tick(10.4375), FramePacer::Decision::skip);
    p.forceNext(10.5);
    EXPECT_EQ(p.tick(10.5), FramePacer::Decision::capture) << "a retarget or resize is always delivered";
}

TEST(CaptureFramePacer, ASourceDrawingAtTheRateIsReadAtTheRateWhateverItsPhase) {
    // Changes at exactly the stream's rate but jittered against its clock: each is read, none
    // waits a whole tick and merges with the next.
    for (double phase : {0.001, 0.0625, 0.124}) {
        FramePacer p(kInterval);
        p.start(0.0);
        p.tick(0.0);
        p.delivered(0.0);
        int captures = 0;
        for (int i = 1; i <= 40; ++i) {
            const double jitter = (i % 2 ? 1 : -1) * 0.01;
            const double change = i * kInterval + phase + jitter;
            // Idle ticks before the change comes.
            for (double t = p.nextTick(); t < change; t = p.nextTick())
                ASSERT_EQ(p.tick(t), FramePacer::Decision::skip) << "phase " << phase << " change " << i;
            p.noteChange(change);
            const double at = std::max(change, p.nextTick());
            ASSERT_EQ(p.tick(at), FramePacer::Decision::capture) << "phase " << phase << " change " << i;
            p.delivered(at);
            ++captures;
            EXPECT_LE(at - change, 0.02 + 1e-9) << "phase " << phase << " change " << i << " waited";
        }
        EXPECT_EQ(captures, 40);
    }
}

TEST(CaptureFramePacer, AStillSourceIsRefreshedOnceASecond) {
    FramePacer p(kInterval, 1.0);
    p.start(0.0);
    int captures = 0;
    for (int i = 0; i <= 24; ++i) {
        double now = i * kInterval;
        if (p.tick(now) == FramePacer::Decision::capture) {
            ++captures;
            p.delivered(now);
        }
    }
    EXPECT_EQ(captures, 4) << "at 0, 1, 2 and 3 seconds";
}

TEST(CaptureFramePacer, AFrameThatCouldNotBeReadStaysPending) {
    FramePacer p(kInterval);
    p.start(0.0);
    ASSERT_EQ(p.tick(0.0), FramePacer::Decision::capture);
    p.retry();  // no free buffer
    EXPECT_EQ(p.tick(0.125), FramePacer::Decision::capture) << "the forced first frame is still owed";
    p.delivered(0.125);
    p.noteChange(0.2);
    ASSERT_EQ(p.tick(0.25), FramePacer::Decision::capture);
    p.retry();
    EXPECT_EQ(p.tick(0.375), FramePacer::Decision::capture) << "the change is still owed";
}

TEST(CaptureFramePacer, AFrameThatCouldNotBeReadIsMadeUpWithinItsIntervalAndTheRateStays) {
    FramePacer p(kInterval);
    p.start(0.0);
    p.tick(0.0);
    p.delivered(0.0);
    p.noteChange(0.05);
    ASSERT_EQ(p.tick(0.125), FramePacer::Decision::capture);
    p.retry();  // a window left out moved while it was read
    EXPECT_EQ(p.nextTick(), 0.125 + kInterval / 4);
    EXPECT_EQ(p.tick(0.125 + kInterval / 8), FramePacer::Decision::wait);
    ASSERT_EQ(p.tick(0.125 + kInterval / 4), FramePacer::Decision::capture);
    p.delivered(0.125 + kInterval / 4);
    p.noteChange(0.2);
    EXPECT_EQ(p.nextTick(), 0.125 + kInterval / 4 + kInterval) << "no sooner than an interval after the frame made up";
}

TEST(CaptureFramePacer, ALateTickCatchesUpWithoutABurst) {
    FramePacer p(kInterval);
    p.start(0.0);
    p.tick(0.0);
    p.delivered(0.0);
    // Each read takes 1.5 intervals: the stream goes as fast as the reads allow, one every 0.1875
    // s, instead of waiting a whole interval after each.
    int captures = 0;
    double now = 0.1875;
    for (int i = 0; i < 8; ++i, now += 0.1875) {
        p.noteChange(now - 0.1);
        EXPECT_EQ(p.tick(now), FramePacer::Decision::capture) << "read " << i;
        p.delivered(now);
        ++captures;
    }
    EXPECT_EQ(captures, 8);
    // After a stall of many intervals: one frame at once, then the schedule again, not the missed
    // ticks in a burst.
    p.noteChange(now);
    EXPECT_EQ(p.tick(10.0), FramePacer::Decision::capture);
    p.delivered(10.0);
    EXPECT_EQ(p.nextTick(), 10.0);
    EXPECT_EQ(p.tick(10.0), FramePacer::Decision::skip) << "nothing changed since";
    EXPECT_EQ(p.nextTick(), 10.125);
}

TEST(CaptureFramePacer, ARateChangeTakesEffectAtOnce) {
    FramePacer p(1.0);
    p.start(0.0);
    p.tick(0.0);
    p.setMinimumInterval(0.1, 0.01);
    EXPECT_NEAR(p.nextTick(), 0.11, 1e-9);
}

TEST(CaptureFrameGeometry, LetterboxKeepsTheAspectAndCentres) {
    struct Case {
        const char* name;
        int sw, sh, dw, dh;
        PixelRect expected;
    };
    const Case cases[] = {
        {"same size is untouched", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {"wider source gets bars above and below", 800, 200, 400, 200, {0, 50, 400, 100}},
        {"taller source gets bars left and right", 200, 400, 400, 200, {150, 0, 100, 200}},
        {"a small window is enlarged", 300, 200, 480, 320, {0, 0, 480, 320}},
        {"a very flat source keeps one row", 4000, 1, 480, 270, {0, 134, 480, 1}},
        {"an empty source lands nowhere", 0, 100, 480, 270, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(letterbox(c.sw, c.sh, c.dw, c.dh), c.expected) << c.name;
}

// A BGRA buffer of one colour per pixel from a function.
std::vector<std::uint8_t> image(int w, int h, std::uint32_t (*rgb)(int, int)) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t c = rgb(x, y);
            std::uint8_t* p = &v[static_cast<std::size_t>((y * w + x) * 4)];
            p[0] = c & 0xff;
            p[1] = (c >> 8) & 0xff;
            p[2] = (c >> 16) & 0xff;
            p[3] = 255;
        }
    return v;
}

TEST(CaptureFrameGeometry, CoveredByNeedsEveryPixelUnderTheCover) {
    // A ring of four bands around (10, 10, 100 x 80), 4 pixels wide, as the border overlay is.
    const std::vector<PixelRect> ring{{10, 10, 100, 4}, {10, 86, 100, 4}, {10, 14, 4, 72}, {106, 14, 4, 72}};
    struct Case {
        PixelRect r;
        bool covered;
    };
    for (const Case& c : std::vector<Case>{
             {{10, 10, 100, 4}, true},     // one band
             {{12, 11, 2, 78}, true},      // down the left side, across two bands
             {{10, 10, 100, 80}, false},   // the ring's bounding box: its hole is not covered
             {{50, 50, 1, 1}, false},      // inside the hole
             {{108, 8, 4, 4}, false},      // half outside at a corner
             {{0, 0, 0, 0}, true},         // nothing
         }) {
        EXPECT_EQ(coveredBy(c.r, ring), c.covered) << c.r;
    }
    EXPECT_FALSE(coveredBy({0, 0, 1, 1}, {}));
    EXPECT_TRUE(coveredBy({0, 0, 10, 10}, {{0, 0, 10, 5}, {0, 5, 10, 5}})) << "two halves make the whole";
}

TEST(CaptureFrameChanges, AFrameSaysWhereItDiffersFromAnyRecentFrameAndOnlyWhenEveryStepIsKnown) {
    auto step = [](std::uint64_t serial, std::optional<std::vector<PixelRect>> rects) {
        return std::make_shared<const FrameChanges::Step>(FrameChanges::Step{serial, std::move(rects)});
    };
    const PixelRect a{0, 0, 4, 4}, b{10, 10, 2, 2}, c{5, 0, 1, 1};
    const FrameChanges changes({step(7, std::nullopt), step(8, std::vector{a}), step(9, std::vector{b, c})});
    EXPECT_EQ(changes.serial(), 9u);
    EXPECT_EQ(changes.since(9), std::vector<PixelRect>{}) << "the same frame";
    EXPECT_EQ(changes.since(8), (std::vector{b, c}));
    EXPECT_EQ(changes.since(7), (std::vector{a, b, c})) << "frames skipped in between add up";
    EXPECT_EQ(changes.since(6), std::nullopt) << "older than the steps it carries";
    EXPECT_EQ(changes.since(0), std::nullopt);
    const FrameChanges gap({step(3, std::vector{a}), step(4, std::nullopt), step(5, std::vector{b})});
    EXPECT_EQ(gap.since(3), std::nullopt) << "a step not known in between";
    EXPECT_EQ(gap.since(4), std::vector{b});
}

TEST(CaptureFrameScaler, ShrinkingAveragesEverySourcePixelInsteadOfPickingSome) {
    // One-pixel black and white stripes: point sampling would give all black or all white.
    auto src = image(400, 100, [](int x, int) -> std::uint32_t { return x % 2 ? 0xffffff : 0x000000; });
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(120 * 30 * 4), 0);
    scaleBGRA(src.data(), 400, 100, 400 * 4, dst.data(), 120 * 4, PixelRect{0, 0, 120, 30});
    for (int i : {0, 60 * 4, (15 * 120 + 77) * 4}) {
        // 400 -> 120 covers 3 1/3 stripes a pixel: between 40 % and 60 % grey, never black or white.
        EXPECT_NEAR(dst[static_cast<std::size_t>(i)], 128, 27) << "index " << i;
        EXPECT_EQ(dst[static_cast<std::size_t>(i + 3)], 255);
    }
}

TEST(CaptureFrameScaler, EnlargingKeepsFlatAreasFlatAndEdgesInPlace) {
    auto src = image(4, 2, [](int x, int) -> std::uint32_t { return x < 2 ? 0xff0000 : 0x0000ff; });
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(40 * 20 * 4), 0);
    scaleBGRA(src.data(), 4, 2, 16, dst.data(), 40 * 4, PixelRect{0, 0, 40, 20});
    auto at = [&](int x, int y) { return &dst[static_cast<std::size_t>((y * 40 + x) * 4)]; };
    EXPECT_EQ(at(2, 10)[2], 255);
    EXPECT_EQ(at(2, 10)[0], 0);
    EXPECT_EQ(at(37, 3)[0], 255);
    EXPECT_EQ(at(37, 3)[2], 0);
    EXPECT_GT(at(20, 5)[0], 60) << "the edge is blended, not a hard step";
    EXPECT_GT(at(19, 5)[2], 60);
}

TEST(CaptureFrameScaler, FitFrameLetterboxesOnOpaqueBlack) {
    MemoryPixelBuffer src(200, 50);
    std::fill(src.mutableData(), src.mutableData() + 200 * 50 * 4, std::uint8_t(255));
    auto out = fitFrame(src, 100, 100);
    ASSERT_EQ(out->width(), 100);
    ASSERT_EQ(out->height(), 100);
    auto px = [&](int x, int y) { return out->data() + (y * 100 + x) * 4; };
    EXPECT_EQ(px(50, 5)[0], 0);
    EXPECT_EQ(px(50, 5)[3], 255) << "bars are opaque";
    EXPECT_EQ(px(50, 50)[0], 255);
}

TEST(CaptureCursor, PremultipliedCursorBlendsOverTheFrameAndIsClipped) {
    // 2 x 1 cursor: opaque red, then half-transparent white (premultiplied).
    const std::uint32_t cursor[] = {0xffff0000, 0x80808080};
    std::vector<std::uint8_t> frame(4 * 2 * 4, 0);
    for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
    blendPremultiplied(cursor, 2, 1, frame.data(), 4, 2, 16, 3, 1);  // only the red pixel fits
    const std::uint8_t* p = &frame[(1 * 4 + 3) * 4];
    EXPECT_EQ(p[2], 255);
    EXPECT_EQ(p[0], 0);
    blendPremultiplied(cursor, 2, 1, frame.data(), 4, 2, 16, 0, 0);
    const std::uint8_t* half = &frame[1 * 4];
    EXPECT_NEAR(half[0], 128, 1) << "white at half alpha over black";
    EXPECT_EQ(half[3], 255);
    blendPremultiplied(cursor, 2, 1, frame.data(), 4, 2, 16, -5, -5);  // wholly outside: nothing
}

}  // namespace
}  // namespace panecast
