/*
 * Checks the arithmetic and matching behind screen cast streams on literal values, without a
 * compositor or a stream. Streams are first matched to named screens to get display numbers, and
 * the pointer locator then uses that monitor list to turn positions within a stream into positions
 * on the whole desktop. The remaining tests cover pixels: layouts converted to BGRA, sizes checked
 * against the mapped memory, and the pointer blended over a picture.
 */
#include <gtest/gtest.h>

#include <vector>

#include "wayland/ScreenCastMonitors.h"
#include "wayland/StreamPixelFormat.h"

namespace panecast::wayland {
namespace {

// The screens touch edge to edge: x 1919 belongs to the first and x 1920 to the second.
const std::vector<NamedScreenArea> kScreens{{"Meta-0", Rect(0, 0, 1920, 1080)}, {"Meta-1", Rect(1920, 0, 1920, 1080)}};

TEST(MonitorNumberingTest, NumbersComeFromTheScreenNameNotTheNode) {
    // The same two monitors in two sessions: new nodes, other order.
    auto first = numberMonitors({{51, Rect(0, 0, 1920, 1080), 1}, {52, Rect(1920, 0, 1920, 1080), 1}}, kScreens);
    // Each monitor must get the same number as in the first session, although its node and its
    // place in the list have changed.
    auto second = numberMonitors({{90, Rect(1920, 0, 1920, 1080), 1}, {77, Rect(0, 0, 1920, 1080), 1}}, kScreens);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].name, "Meta-0");
    EXPECT_EQ(first[0].displayNumber, second[0].displayNumber);
    EXPECT_EQ(first[1].displayNumber, second[1].displayNumber);
    EXPECT_EQ(second[0].nodeID, 77u) << "listed left to right";
    EXPECT_NE(first[0].displayNumber, first[1].displayNumber);
    EXPECT_EQ(first[0].displayNumber, stableNumber("Meta-0"));
}

TEST(MonitorNumberingTest, UnmatchedDuplicateAndWindowStreams) {
    auto monitors = numberMonitors({{1, Rect(0, 0, 1920, 1080), 1},
                                    {2, Rect(0, 0, 1920, 1080), 1},  // the same monitor picked twice
                                    {3, Rect(5000, 0, 800, 600), 1},  // no screen there
                                    {4, std::nullopt, 1},
                                    {5, Rect(10, 10, 300, 200), 2}},  // a window: not a display
                                   kScreens);
    // Five streams go in and four come out, because the window stream is dropped. Streams without
    // a matching screen stay, nameless but with a number other than 0.
    ASSERT_EQ(monitors.size(), 4u);
    EXPECT_NE(monitors[0].displayNumber, monitors[1].displayNumber);
    EXPECT_EQ(monitors[0].displayNumber, stableNumber("Meta-0")) << "the first keeps the screen's number";
    EXPECT_EQ(monitors[2].name, "");
    for (const auto& m : monitors) EXPECT_NE(m.displayNumber, 0u);
}

TEST(MonitorNumberingTest, ScreenSpaceIsFlippedAtThePrimaryHeight) {
    EXPECT_EQ(screenSpaceFromCompositor(Rect(1920, 0, 1920, 1080), 1080), Rect(1920, 0, 1920, 1080));
    // The new y is primary height minus y minus height: 1080 - 1080 - 600 = -600. A point has no
    // height, so 20 becomes 1060.
    EXPECT_EQ(screenSpaceFromCompositor(Rect(0, 1080, 800, 600), 1080), Rect(0, -600, 800, 600));
    EXPECT_EQ(screenSpaceFromCompositor(Point{10, 20}, 1080), (Point{10, 1060}));
}

TEST(PointerLocatorTest, TheMonitorThatSeesThePointerPlacesIt) {
    auto monitors = numberMonitors({{51, Rect(0, 0, 1920, 1080), 1}, {52, Rect(1920, 0, 1920, 1080), 1}}, kScreens);
    PointerLocator locator;
    EXPECT_FALSE(locator.pointer());
    // A report returns true only when it changes the pointer's position. The point is relative to
    // its own monitor.
    EXPECT_TRUE(locator.report(51, Point{100, 200}, monitors));
    EXPECT_EQ(locator.pointer(), (Point{100, 200}));
    EXPECT_EQ(locator.monitorNode(), 51u);
    EXPECT_FALSE(locator.report(51, Point{100, 200}, monitors)) << "the same report again changes nothing";
    // Leaving monitor 51: its "no cursor" comes first, the position stands until 52 reports.
    EXPECT_FALSE(locator.report(51, std::nullopt, monitors));
    EXPECT_EQ(locator.monitorNode(), 51u);
    EXPECT_TRUE(locator.report(52, Point{5, 6}, monitors));
    // The second monitor starts at x 1920, so its local 5, 6 is 1925, 6 on the desktop.
    EXPECT_EQ(locator.pointer(), (Point{1925, 6}));
    EXPECT_EQ(locator.monitorNode(), 52u);
    // Local x runs from 0 to 1919 here, so 1920 is already one too far.
    EXPECT_FALSE(locator.report(52, Point{1920, 6}, monitors)) << "outside the monitor";
    EXPECT_FALSE(locator.report(99, Point{1, 1}, monitors)) << "a stream that is no monitor";
    locator.forget(52);
    EXPECT_FALSE(locator.monitorNode());
}

TEST(StreamPixelFormatTest, EveryOfferedLayoutBecomesOpaqueBGRA) {
    // One pixel of blue 0x10, green 0x20, red 0x30 in each layout, with a junk fourth byte.
    struct Case {
        StreamPixelFormat format;
        std::uint8_t bytes[4];
    };
    const Case cases[] = {{StreamPixelFormat::bgrx, {0x10, 0x20, 0x30, 0x00}},
                          {StreamPixelFormat::bgra, {0x10, 0x20, 0x30, 0x7f}},
                          {StreamPixelFormat::rgbx, {0x30, 0x20, 0x10, 0x00}},
                          {StreamPixelFormat::rgba, {0x30, 0x20, 0x10, 0x7f}}};
    for (const auto& c : cases) {
        // Two rows with a padded source stride, into a tight target.
        std::vector<std::uint8_t> source(2 * 12, 0xee);
        for (int row = 0; row < 2; ++row) std::copy(c.bytes, c.bytes + 4, source.begin() + row * 12);
        std::vector<std::uint8_t> target(2 * 4, 0);
        convertToBGRA(c.format, source.data(), 12, 1, 2, target.data(), 4);
        EXPECT_EQ(target, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0xff, 0x10, 0x20, 0x30, 0xff}))
            << int(c.format);
    }
}

TEST(StreamPixelFormatTest, BufferGeometryMustLieInTheMappedMemory) {
    // 1920 pixels of 4 bytes make a row of 7680, and 1080 such rows fill the memory to the last
    // byte; an offset of 1 below no longer fits.
    EXPECT_TRUE(pictureFits(1920, 1080, 7680, 0, 7680 * 1080));
    // The first row takes its stride of 64 and the last only 10 * 4 = 40, so 104 bytes are enough,
    // not 128.
    EXPECT_TRUE(pictureFits(10, 2, 64, 0, 64 + 40)) << "the last row needs only its pixels";
    EXPECT_FALSE(pictureFits(1920, 1080, 7680, 1, 7680 * 1080));
    EXPECT_FALSE(pictureFits(1920, 1080, 7000, 0, 1u << 30)) << "a stride shorter than a row";
    EXPECT_FALSE(pictureFits(0, 1080, 7680, 0, 7680 * 1080));
    // Cut down to 32 bits this offset would be 0 and seem to fit, so the sum has to be done in
    // full width.
    EXPECT_FALSE(pictureFits(1920, 1080, 7680, 1ull << 40, 7680 * 1080));
    EXPECT_TRUE(cursorBitmapFits(64, 1024, 1024, 4096, 64 + 4096 * 1024));
    EXPECT_FALSE(cursorBitmapFits(64, 1025, 1, 4100, 1 << 24)) << "larger than asked for";
    // 32 rows of 128 bytes are needed and the memory holds only 31 after the offset.
    EXPECT_FALSE(cursorBitmapFits(64, 32, 32, 128, 64 + 128 * 31));
}

}  // namespace
}  // namespace panecast::wayland

namespace panecast::wayland {
namespace {

TEST(StreamPixelFormatTest, ThePointerIsDrawnOverThePictureAndClippedAtItsEdges) {
    // A 3 x 2 black picture; a 2 x 2 pointer: opaque white, half-transparent white, clear, opaque.
    std::vector<std::uint8_t> picture(3 * 2 * 4, 0);
    // Makes the black picture opaque by setting the fourth byte of each pixel.
    for (std::size_t i = 3; i < picture.size(); i += 4) picture[i] = 0xff;
    const std::uint8_t pointer[] = {255, 255, 255, 255, 255, 255, 255, 128, 9, 9, 9, 0, 255, 255, 255, 255};
    blendOver(picture.data(), 12, 3, 2, pointer, 2, 2, 2, 0);  // the right column falls off the picture
    EXPECT_EQ(picture[2 * 4], 255);
    EXPECT_EQ(picture[1 * 4], 0) << "left of the pointer";
    EXPECT_EQ(picture[12 + 2 * 4], 0) << "a clear pointer pixel leaves the picture";
    // At x -1 the pointer's left column is cut off and its right one lands on column 0:
    // half-transparent white gives 255 * 128 / 255 = 128, and the opaque pixel below gives 255.
    blendOver(picture.data(), 12, 3, 2, pointer, 2, 2, -1, 0);
    EXPECT_EQ(picture[0], 128) << "half-transparent white over black";
    EXPECT_EQ(picture[12], 255);
}

}  // namespace
}  // namespace panecast::wayland
