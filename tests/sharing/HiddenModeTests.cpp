// Hidden mode: the output window parked off every monitor as the same X window, still drawn
// while shared, and brought back by the hide hot key.

#include "SharingFixture.h"

namespace panecast::sharing {
namespace {

class HiddenMode : public SharingTest {
protected:
    void SetUp() override {
        SharingTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        red_ = &window("red", "ff0000", "800x600+2400+200");
        redArea = onMonitor(*red_, kRight);
        movePointer({3600, 1000});
    }

    // The window's own pixels show `hue` at a point of the shared monitor.
    bool contentShows(xcb_window_t w, QPointF monitorPoint, Hue hue) {
        auto v = outputContent(w);
        return v && v->hueAt(monitorPoint) == hue;
    }
    bool parked(xcb_window_t w) { return probe_->isViewable(w) && !onAnyMonitor(w); }
    // Back in the window manager's care, on a monitor.
    bool restored(xcb_window_t w) {
        return probe_->isViewable(w) && onAnyMonitor(w) && probe_->topLevelOf(w) != w;
    }
    std::string where(xcb_window_t w) {
        auto describe = [](const std::optional<QRect>& g) {
            return g ? std::to_string(g->x()) + "," + std::to_string(g->y()) + " " + std::to_string(g->width()) + "x" +
                           std::to_string(g->height())
                     : std::string("gone");
        };
        const xcb_window_t top = probe_->topLevelOf(w);
        return "window " + describe(probe_->rootGeometry(w)) +
               (top != w ? " in a frame at " + describe(probe_->rootGeometry(top)) : " unframed") +
               (probe_->isViewable(w) ? ", viewable" : ", not viewable") +
               (probe_->isOverrideRedirect(w) ? ", override-redirect" : "");
    }

    testing::TestWindow* red_ = nullptr;
    QRect redArea;
};

TEST_F(HiddenMode, LaunchedHiddenTheWindowStaysOffEveryMonitorAndKeepsDrawingWhatIsShared) {
    home_->writeSettings("[General]\npanecast.hideOutputWindow=true\n");
    launch();
    const xcb_window_t output = waitForOutputWindow();
    ASSERT_NE(output, 0u);
    ASSERT_TRUE(eventually([&] { return parked(output); }, 5)) << where(output);

    press("ctrl+super+s");
    const QPointF oldCentre = redArea.center();
    ASSERT_TRUE(eventually([&] { return contentShows(output, oldCentre, Hue::red); }, 10))
        << "the parked window does not show the shared monitor";
    EXPECT_TRUE(parked(output)) << where(output);

    // A change on the shared monitor reaches the parked window.
    ASSERT_EQ(run({"xdotool", "windowmove", "--sync", std::to_string(red_->window), "3020", "200"}), 0);
    const QRect moved = onMonitor(*red_, kRight);
    ASSERT_FALSE(moved.contains(oldCentre.toPoint())) << "the move left the old centre covered";
    auto followed = [&] {
        return contentShows(output, moved.center(), Hue::red) && contentShows(output, oldCentre, Hue::black);
    };
    EXPECT_TRUE(eventually(followed, 10)) << "the parked window stopped drawing";
    EXPECT_TRUE(parked(output)) << where(output);
    EXPECT_EQ(findOutputWindow(), output);

    // The hide hot key brings the same window back on screen, still showing the source.
    press("ctrl+super+h");
    EXPECT_TRUE(eventually([&] { return restored(output); }, 10)) << where(output);
    EXPECT_TRUE(waitForOutputHue(moved.center(), Hue::red)) << "not drawn on screen after coming back";
}

TEST_F(HiddenMode, TheHideHotKeyParksTheSameWindowWhileSharingAndBringsItBackWhereItWas) {
    launch();
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(redArea.center(), Hue::red));
    const xcb_window_t output = findOutputWindow();
    // The window settles at the source's aspect once sharing starts.
    const std::optional<QRect> before = settledGeometry(output);
    ASSERT_TRUE(before);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        press("ctrl+super+h");
        ASSERT_TRUE(eventually([&] { return parked(output); }, 10)) << where(output);
        EXPECT_EQ(findOutputWindow(), output);
        EXPECT_TRUE(eventually([&] { return contentShows(output, redArea.center(), Hue::red); }, 5))
            << "the parked window does not show the shared monitor";

        press("ctrl+super+h");
        ASSERT_TRUE(eventually([&] { return restored(output); }, 10)) << where(output);
        // Where it was, at the size it had (the manager may trim a pixel to hold the aspect), and
        // no smaller after each round.
        auto near = [&](const std::optional<QRect>& now) {
            return now && std::abs(now->x() - before->x()) <= 2 && std::abs(now->y() - before->y()) <= 2 &&
                   std::abs(now->width() - before->width()) <= 2 && std::abs(now->height() - before->height()) <= 2;
        };
        // Read once it has rested for longer than a resize of the user's takes to end, as the
        // user would look before hiding it again.
        EXPECT_TRUE(near(settledGeometry(output, 0.6)))
            << "was " << before->x() << "," << before->y() << " " << before->width() << "x" << before->height()
            << ", now " << where(output);
        EXPECT_TRUE(waitForOutputHue(redArea.center(), Hue::red)) << "not drawn on screen after coming back";
    }
}

}  // namespace
}  // namespace panecast::sharing
