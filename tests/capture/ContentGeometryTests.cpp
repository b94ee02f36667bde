/*
 * Checks the geometry that sizes captured content in pixels and places windows on, between and
 * outside screens. Most tests run a table of named cases through one function and stream the case
 * name into the assertion, so a failure tells which row broke. Functions that can have no answer
 * return an optional, and the tests pin down which inputs give nullopt. The last test chains two
 * functions, feeding a placement measured in one set of bounds into another. No state is shared,
 * so the tests can run in any order.
 */
#include "capture/ContentGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace panecast {
namespace {

using namespace ContentGeometry;

// One factor applies to both sides, the larger of the two needed to reach the minimum. For 100x200
// against 480x270 the width needs 4.8 and the height 1.35, so 4.8 gives 480x960. Unusable input
// yields the minimum itself, without keeping an aspect.
TEST(ContentGeometry, ScaledPixelSize) {
    struct Case {
        const char* name;
        Size points;
        double scale;
        Size minimum;
        Size expected;
    };
    const Case cases[] = {
        {"a retina display doubles", {1512, 982}, 2, {0, 0}, {3024, 1964}},
        {"a small window grows with its aspect until both sides reach the minimum", {300, 200}, 1, {480, 270}, {480, 320}},
        {"a tall small window grows by its height", {100, 200}, 1, {480, 270}, {480, 960}},
        {"a large window is not shrunk", {1000, 800}, 1, {480, 270}, {1000, 800}},
        {"fractions round up", {100.2, 50.5}, 1.5, {0, 0}, {151, 76}},
        {"zero width gives the minimum", {0, 200}, 1, {480, 270}, {480, 270}},
        {"negative height gives the minimum", {300, -1}, 1, {480, 270}, {480, 270}},
        {"zero scale gives the minimum", {300, 200}, 0, {480, 270}, {480, 270}},
        {"no-number scale gives the minimum", {300, 200}, std::nan(""), {1, 2}, {1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(scaledPixelSize(c.points, c.scale, c.minimum), c.expected) << c.name;
}

// Results round down, unlike in scaledPixelSize, so rounding cannot push them past a limit: 500 *
// 8192 / 20000 = 204.8 becomes 204. A non-empty side still stays at least 1.
TEST(ContentGeometry, BoundedPixelSizeKeepsTheAspectWithinTheSideAndPixelBounds) {
    struct Case {
        const char* name;
        Size size;
        Size expected;
    };
    const Case cases[] = {
        {"8K UHD itself is kept", {7680, 4320}, {7680, 4320}},
        {"a 4K monitor is kept", {3840, 2160}, {3840, 2160}},
        {"a square beyond 8K UHD's pixel count shrinks to it", {16000, 16000}, {5760, 5760}},
        {"a wide strip is bounded by its side", {20000, 500}, {8192, 204}},
        {"a tall strip too", {300, 10000}, {245, 8192}},
        {"a line never vanishes", {100000, 1}, {8192, 1}},
        {"an empty size stays", {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        Size b = boundedPixelSize(c.size);
        EXPECT_EQ(b, c.expected) << c.name;
        // Checked apart from the expected sizes, so a newly added row must also respect the pixel
        // limit.
        EXPECT_LE(b.width * b.height, kMaximumPixels) << c.name;
    }
}

// The frame's far corner meets the smallest x and smallest y over all screens, which may come from
// different screens: -1440 - 800 = -2240 and 0 - 600 = -600. Y grows upwards here, so below means
// smaller y.
TEST(ContentGeometry, OffscreenFrameLiesLeftOfAndBelowEveryScreen) {
    EXPECT_EQ(offscreenWindowFrame({800, 600}, {{0, 0, 1920, 1080}, {-1440, 200, 1440, 900}}),
              Rect(-2240, -600, 800, 600));
    EXPECT_EQ(offscreenWindowFrame({800, 600}, {{0, 0, 1920, 1080}}), Rect(-800, -600, 800, 600));
    EXPECT_EQ(offscreenWindowFrame({800, 600}, {}), std::nullopt);
    EXPECT_EQ(offscreenWindowFrame({0, 600}, {{0, 0, 1920, 1080}}), std::nullopt);
}

TEST(ContentGeometry, BestIntersectionIndex) {
    const std::vector<Rect> screens = {{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}, {2000, 0, 1000, 1000}};
    struct Case {
        const char* name;
        Rect rect;
        std::optional<std::size_t> expected;
    };
    // The first row covers 100 units of the first screen and 300 of the second, so index 1 wins.
    const Case cases[] = {
        {"mostly on the second", {900, 0, 400, 100}, 1},
        {"equal areas go to the earlier", {800, 0, 400, 100}, 0},
        {"only touching does not count", {3000, 0, 100, 100}, std::nullopt},
        {"a zero-height rectangle overlaps nothing", {100, 100, 100, 0}, std::nullopt},
        {"far away", {-500, -500, 10, 10}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bestIntersectionIndex(c.rect, screens), c.expected) << c.name;
    EXPECT_EQ(bestIntersectionIndex({0, 0, 10, 10}, {}), std::nullopt);
}

TEST(ContentGeometry, ClampedWindowFrame) {
    struct Case {
        const char* name;
        Rect frame;
        Rect bounds;
        std::optional<Rect> expected;
    };
    // Shrinking comes before moving: 3000x1000 halves to 1500x500, and only then is x pulled from
    // 100 to 0, while y = 100 already fits.
    const Case cases[] = {
        {"too wide shrinks with its aspect", {100, 100, 3000, 1000}, {0, 0, 1500, 1000}, Rect(0, 100, 1500, 500)},
        {"sticking out left and top moves in", {-50, 900, 400, 300}, {0, 0, 1920, 1080}, Rect(0, 780, 400, 300)},
        {"inside stays", {10, 20, 30, 40}, {0, 0, 100, 100}, Rect(10, 20, 30, 40)},
        {"bounds with an offset origin", {0, 0, 100, 100}, {500, 200, 1000, 800}, Rect(500, 200, 100, 100)},
        {"an empty frame", {0, 0, 0, 10}, {0, 0, 100, 100}, std::nullopt},
        {"empty bounds", {0, 0, 10, 10}, {0, 0, 100, -1}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clampedWindowFrame(c.frame, c.bounds), c.expected) << c.name;
}

// Placement is the offset divided by the free room, bounds size minus frame size: 250 / (1000 -
// 500) = 0.5. Without free room that would be 0 / 0, so 0.5 stands in.
TEST(ContentGeometry, RelativePlacement) {
    const Rect bounds(0, 0, 1000, 500);
    EXPECT_EQ(relativePlacement(bounds, bounds), Point(0.5, 0.5)) << "a frame as large as the bounds has no room";
    EXPECT_EQ(relativePlacement({250, 0, 500, 100}, bounds), Point(0.5, 0));
    EXPECT_EQ(relativePlacement({900, 450, 100, 50}, bounds), Point(1, 1));
    EXPECT_EQ(relativePlacement({-300, 1000, 100, 100}, bounds), Point(0, 1)) << "clamped first";
    EXPECT_EQ(relativePlacement({0, 0, 0, 0}, bounds), std::nullopt);
}

// The inverse of relativePlacement: origin plus placement times free room, so 0.5 gives x = 100 +
// 0.5 * (1000 - 200) = 500. Finite placements outside the range are limited, but infinity and NaN
// are rejected.
TEST(ContentGeometry, PositionedWindowFrame) {
    const Rect bounds(100, 50, 1000, 500);
    EXPECT_EQ(positionedWindowFrame({200, 100}, {2, -1}, bounds), Rect(900, 50, 200, 100))
        << "placement limited to 0...1: right edge, bottom edge";
    EXPECT_EQ(positionedWindowFrame({200, 100}, {0.5, 0.5}, bounds), Rect(500, 250, 200, 100));
    EXPECT_EQ(positionedWindowFrame({2000, 500}, {0, 0}, bounds), Rect(100, 50, 1000, 250)) << "shrunk to fit";
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(positionedWindowFrame({200, 100}, {inf, 0}, bounds), std::nullopt);
    EXPECT_EQ(positionedWindowFrame({200, 100}, {0, std::nan("")}, bounds), std::nullopt);
    EXPECT_EQ(positionedWindowFrame({0, 100}, {0, 0}, bounds), std::nullopt);
}

TEST(ContentGeometry, PlacementRoundTripsThroughBoundsOfAnotherSize) {
    // A window hidden at some place comes back at the same relative place on a smaller screen.
    auto placement = relativePlacement({1420, 780, 400, 200}, {0, 0, 1920, 1080});
    // ASSERT rather than EXPECT, because the optional is dereferenced next.
    ASSERT_TRUE(placement);
    auto restored = positionedWindowFrame({400, 200}, *placement, {0, 0, 1280, 720});
    ASSERT_TRUE(restored);
    // The expected value is the new free room times the old fraction; a tolerance is needed since
    // 1420 / 1520 has no exact binary form.
    EXPECT_NEAR(restored->x, (1280 - 400) * (1420.0 / 1520.0), 1e-9);
    EXPECT_NEAR(restored->y, (720 - 200) * (780.0 / 880.0), 1e-9);
}

}  // namespace
}  // namespace panecast
