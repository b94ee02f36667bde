// Which windows need pixels of their own where ours are left out of the picture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/StackVisibility.h"

namespace panecast {
namespace {

// Shapes are judged only inside this area. Its x runs from 0 up to 1000, so the case whose own
// window starts at x 1100 lies wholly outside and must change nothing.
const PixelRect kArea{0, 0, 1000, 800};

StackedWindow win(PixelRect r) { return StackedWindow{{r}, std::nullopt, false}; }
StackedWindow ours(PixelRect r) { return StackedWindow{{r}, std::nullopt, true}; }

// A ring of `band` pixels around `r`, as the border that marks the shared window is shaped.
StackedWindow ring(PixelRect r, int band) {
    // The side strips start below the top one and are shorter by twice the band, so the four never
    // overlap. Around {300, 200, 400, 300} with a band of 4 the left strip is {300, 204, 4, 292}
    // and the hole begins at x 304.
    return StackedWindow{{{r.x, r.y, r.width, band},
                          {r.x, r.bottom() - band, r.width, band},
                          {r.x, r.y + band, band, r.height - 2 * band},
                          {r.right() - band, r.y + band, band, r.height - 2 * band}},
                         std::nullopt,
                         true};
}

// Both expectations hold one entry for each window of the stack, at the same index, ours included.
struct Case {
    std::string name;
    std::vector<StackedWindow> stack;  // bottom to top
    std::vector<bool> showsThrough;
    std::vector<bool> coversLeftOut;
};

TEST(CaptureStackVisibility, OnlyWindowsThatComeOutOnTopWhereOursAreNeedPixelsOfTheirOwn) {
    const PixelRect o{300, 200, 400, 300};
    StackedWindow decorated = win({250, 180, 300, 200});
    // The window at {300, 190, 100, 25} ends at y 215. That is within the decorated frame's shape
    // but above y 220 where its own pixels begin, so the frame must not count as hiding it.
    decorated.own = PixelRect{250, 220, 300, 160};  // its top 40 rows are a title bar it does not hold
    StackedWindow detailed{{}, std::nullopt, false};
    // This makes 15 rows of 100 single pixels, covering x 0 to 99 and y 700 to 714. A window at
    // {0, 700, 50, 50} meets them and one at {300, 750, 20, 20} does not.
    for (int i = 0; i < 1500; ++i) detailed.shape.push_back({i % 100, 700 + i / 100, 1, 1});
    StackedWindow detailedOurs = detailed;
    detailedOurs.leftOut = true;

    // The rectangle `o` spans x 300 to 700 and y 200 to 500. In the partly hidden case the lower
    // window reaches x 620 while its cover ends at x 500, so a piece remains visible. Between two
    // of ours, the cover ends at x 500 as well, and the bottom window shows only from there to x
    // 700.
    const std::vector<Case> cases{
        {"a window under ours", {win({350, 250, 100, 100}), ours(o)}, {true, false}, {false, false}},
        {"a window away from ours", {win({10, 10, 100, 100}), ours(o)}, {false, false}, {false, false}},
        {"a window under ours hidden there by another one above it",
         {win({320, 220, 100, 100}), win({300, 200, 200, 200}), ours(o)},
         {false, true, false},
         {false, false, false}},
        {"a window under ours hidden only in part",
         {win({320, 220, 300, 100}), win({300, 200, 200, 200}), ours(o)},
         {true, true, false},
         {false, false, false}},
        {"hidden by a window above ours, which the screen shows already",
         {win({320, 220, 100, 100}), ours(o), win({300, 200, 200, 200})},
         {false, false, false},
         {false, false, true}},
        {"a window above ours", {ours(o), win({650, 450, 100, 100})}, {false, false}, {false, true}},
        {"a window in the hole of a ring, and one under its band",
         {win({400, 300, 100, 100}), win({290, 300, 20, 20}), ring(o, 4)},
         {false, true, false},
         {false, false, false}},
        {"a window of ours off the area", {win({350, 250, 100, 100}), ours({1100, 0, 400, 300})}, {false, false},
         {false, false}},
        {"under ours, beyond the area", {win({1010, 100, 50, 50}), ours({950, 50, 200, 200})}, {false, false},
         {false, false}},
        {"between two of ours: the one above it shows, below only where the lower one alone lies",
         {win({300, 200, 400, 300}), ours({300, 200, 400, 300}), win({300, 200, 200, 300}), ours({300, 200, 200, 300})},
         {true, false, true, false},
         {false, false, true, false}},
        {"a window below the title bar of a decorated frame under ours",
         {win({300, 190, 100, 25}), decorated, ours(o)},
         {true, true, false},
         {false, false, false}},
        {"no window of ours", {win({350, 250, 100, 100})}, {false}, {false}},
        {"a shape of very many rectangles: every window meeting ours counts",
         {win({0, 700, 50, 50}), win({300, 750, 20, 20}), detailedOurs},
         {true, false, false},
         {false, false, false}},
        {"a window of very many rectangles over ours: what is below counts",
         {win({300, 200, 50, 50}), ours(o), detailed},
         {true, false, false},
         {false, false, false}},
    };
    for (const auto& c : cases) {
        const auto v = visibilityThroughLeftOut(c.stack, kArea);
        // Whole vectors are compared, so a result of the wrong length fails too. EXPECT lets the
        // remaining cases run after a failure, and the name tells which one failed.
        EXPECT_EQ(v.showsThrough, c.showsThrough) << c.name;
        EXPECT_EQ(v.coversLeftOut, c.coversLeftOut) << c.name;
    }
}

}  // namespace
}  // namespace panecast
