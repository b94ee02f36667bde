// Starting and stopping with the hot key: the output shows the monitor under the pointer, the
// border marks that monitor on screen but never in the picture, and stopping leaves the
// placeholder.

#include "SharingFixture.h"

namespace panecast::sharing {
namespace {

// Rows of `image` inside `rect` that hold text pixels, grouped into lines (runs of rows).
std::vector<std::pair<int, int>> textLines(const QImage& image, const QRect& rect) {
    std::vector<std::pair<int, int>> lines;
    int blank = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        const bool text = countHue(image, QRect(rect.left(), y, rect.width(), 1), Hue::grey) > 0;
        if (text) {
            if (lines.empty() || blank > 1) lines.push_back({y, y});
            lines.back().second = y;
            blank = 0;
        } else {
            ++blank;
        }
    }
    return lines;
}

using StartAndStop = ColouredMonitors;

TEST_F(StartAndStop, TheHotKeyStartsSharingTheMonitorUnderThePointerAndItsFirstFramesHaveNoBorder) {
    const std::size_t mark = traceMark();
    press("ctrl+super+s");

    // Every picture read from the hot key on, the first ones included, is free of the ring; once
    // the shared monitor shows, the other one never does. (Before its first paint a freshly
    // mapped window shows whatever the screen held there, so that moment does not count.)
    std::optional<Clock::time_point> redSince;
    std::optional<OutputView> withBorder, withGreen, last;
    eventually(
        [&] {
            auto v = outputOnScreen();
            if (!v) return false;
            last = v;
            if (redSince && showsGreen(*v) && !withGreen) withGreen = v;
            if (!showsRed(*v)) return false;
            if (!redSince) redSince = Clock::now();
            if (borderPixelsAtEdges(*v) > 0 && !withBorder) withBorder = v;
            return Clock::now() - *redSince > std::chrono::seconds(1);
        },
        30);

    ASSERT_TRUE(redSince) << "the output never showed the red window of the monitor under the pointer"
                          << (last ? " (picture: " + saveForInspection(last->image, "no-red") + ")" : "");
    EXPECT_FALSE(withGreen) << "the output showed the other monitor: " << saveForInspection(withGreen->image, "green");
    EXPECT_FALSE(withBorder) << "the border is in the picture: " << saveForInspection(withBorder->image, "border");
    EXPECT_TRUE(kLeft.contains(last->content)) << "the output window is expected on LEFT";

    auto running = waitForState(mark, kRunning);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->active.rfind("display ", 0), 0u) << running->active;
}

TEST_F(StartAndStop, TheBorderIsOnScreenAroundTheSharedMonitorOnly) {
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::red));

    // Mid-points of RIGHT's edges, a pixel in.
    const std::vector<QPoint> ring = {{kRight.left() + 1, 540}, {kRight.right() - 1, 540},
                                      {2880, kRight.top() + 1}, {2880, kRight.bottom() - 1}};
    for (QPoint p : ring) {
        EXPECT_TRUE(eventually([&] { return screenHue(p) == Hue::border; }, 30))
            << "no border at " << p.x() << "," << p.y() << ": " << hueName(screenHue(p));
    }
    // LEFT's free edges (beside the output window) stay desktop.
    for (QPoint p : std::vector<QPoint>{{kLeft.left(), 540}, {kLeft.right(), 540}})
        EXPECT_EQ(screenHue(p), Hue::black) << p.x() << "," << p.y();

    auto v = outputOnScreen();
    ASSERT_TRUE(v);
    EXPECT_EQ(borderPixelsAtEdges(*v), 0) << saveForInspection(v->image, "border-in-picture");
}

TEST_F(StartAndStop, TheHotKeyAgainStopsSharingAndThePlaceholderTakesThePictureAway) {
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::red));
    ASSERT_TRUE(waitForState(0, kRunning));

    const std::size_t mark = traceMark();
    press("ctrl+super+s");
    auto stopped = waitForState(mark, kStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->active, "none");

    // The placeholder: black with its grey text in the middle, nothing of the source.
    OutputView v;
    ASSERT_TRUE(waitForPlaceholder("after-stop", &v));
    const QRect all = v.image.rect();
    const int colourful =
        all.width() * all.height() - countHue(v.image, all, Hue::black) - countHue(v.image, all, Hue::grey);
    EXPECT_EQ(colourful, 0) << "more than black and grey text: " << saveForInspection(v.image, "placeholder");

    // Two centred lines of text.
    auto lines = textLines(v.image, all);
    ASSERT_EQ(lines.size(), 2u) << saveForInspection(v.image, "placeholder-lines");
    const int middle = (lines.front().first + lines.back().second) / 2;
    EXPECT_NEAR(middle, all.center().y(), 8);

    // The border went with the source.
    EXPECT_TRUE(eventually([&] { return screenHue({kRight.left() + 1, 540}) == Hue::black; }, 30));

    // Nothing of the source was drawn after it was cleared.
    auto later = waitForTrace(traceMark(), [](const TraceLine&) { return true; });
    ASSERT_TRUE(later);
    EXPECT_EQ(later->state, kStopped);
    EXPECT_EQ(later->counter("staleDrawn"), 0u);
    EXPECT_EQ(later->counter("idleDrawn"), 0u);
}

}  // namespace
}  // namespace panecast::sharing
