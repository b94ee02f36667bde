// Hidden mode: the output window parked off every monitor as the same X window, still drawn
// while shared, and brought back by the hide hot key at exactly the frame it had.

#include <array>
#include <cstdlib>
#include <chrono>
#include <thread>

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
    // Presses the hide hot key and waits until the application has applied the setting it
    // toggles to the window.
    bool toggleHidden(bool hidden) {
        const std::size_t mark = traceMark();
        press("ctrl+super+h");
        auto appliedLine = [&](const TraceLine& t) {
            return t.counters.count("hidden") && t.counter("hidden") == (hidden ? 1u : 0u);
        };
        const bool applied = waitForTrace(mark, appliedLine, 30).has_value();
        EXPECT_TRUE(applied) << "the hide hot key did not " << (hidden ? "hide" : "bring back") << " the window";
        return applied;
    }
    bool parked(xcb_window_t w) { return probe_->isViewable(w) && !onAnyMonitor(w); }
    // Back in the window manager's care, on a monitor.
    bool restored(xcb_window_t w) {
        return probe_->isViewable(w) && onAnyMonitor(w) && probe_->topLevelOf(w) != w;
    }
    // The window's content and the frame around it (the manager's, else the window itself), in
    // root coordinates.
    struct Placement {
        std::optional<QRect> content, frame;
        bool operator==(const Placement&) const = default;
    };
    Placement placement(xcb_window_t w) { return {probe_->rootGeometry(w), probe_->rootGeometry(probe_->topLevelOf(w))}; }
    static std::string describe(const std::optional<QRect>& g) {
        return g ? std::to_string(g->x()) + "," + std::to_string(g->y()) + " " + std::to_string(g->width()) + "x" +
                       std::to_string(g->height())
                 : std::string("gone");
    }
    static std::string describe(const Placement& p) {
        return "window " + describe(p.content) + " in a frame at " + describe(p.frame);
    }
    std::string where(xcb_window_t w) {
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
    ASSERT_TRUE(eventually([&] { return parked(output); }, 30)) << where(output);

    press("ctrl+super+s");
    const QPointF oldCentre = redArea.center();
    ASSERT_TRUE(eventually([&] { return contentShows(output, oldCentre, Hue::red); }, 30))
        << "the parked window does not show the shared monitor";
    EXPECT_TRUE(parked(output)) << where(output);

    // A change on the shared monitor reaches the parked window.
    // xdotool's --sync gives up after a while, and the window manager takes its time under load.
    ASSERT_EQ(run({"xdotool", "windowmove", std::to_string(red_->window), "3020", "200"}), 0);
    QRect moved;
    ASSERT_TRUE(eventually(
        [&] {
            moved = onMonitor(*red_, kRight);
            return !moved.isEmpty() && !moved.contains(oldCentre.toPoint());
        },
        30))
        << "the move left the old centre covered";
    auto followed = [&] {
        return contentShows(output, moved.center(), Hue::red) && contentShows(output, oldCentre, Hue::black);
    };
    EXPECT_TRUE(eventually(followed, 30)) << "the parked window stopped drawing";
    EXPECT_TRUE(parked(output)) << where(output);
    EXPECT_EQ(findOutputWindow(), output);

    // The hide hot key brings the same window back on screen, still showing the source.
    ASSERT_TRUE(toggleHidden(false));
    EXPECT_TRUE(eventually([&] { return restored(output); }, 30)) << where(output);
    EXPECT_TRUE(waitForOutputHue(moved.center(), Hue::red, 20)) << "not drawn on screen after coming back";
}

TEST_F(HiddenMode, TheHideHotKeyParksTheSameWindowWhileSharingAndBringsItBackWhereItWas) {
    launch();
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(redArea.center(), Hue::red));
    const xcb_window_t output = findOutputWindow();
    // The window takes the source's aspect once sharing starts.
    ASSERT_TRUE(eventually(
        [&] {
            auto g = probe_->rootGeometry(output);
            return g && std::abs(g->width() * kLeft.height() - g->height() * kLeft.width()) <= 2 * kLeft.width();
        },
        30))
        << where(output);
    ASSERT_TRUE(caughtUp());
    const Placement before = placement(output);
    ASSERT_TRUE(before.content && before.frame) << where(output);

    // Twenty toggles at the pace of a hurried user and of a careful one: shown again while the
    // window manager is still letting go of the window, shown again the moment it is parked, and
    // with pauses between. Each time it comes back with the very frame and content it had.
    enum class Pace { beforeParked, atOnce, paused };
    for (int round = 0; round < 20; ++round) {
        const Pace pace = std::array{Pace::beforeParked, Pace::atOnce, Pace::paused}[std::size_t(round) % 3];
        SCOPED_TRACE("round " + std::to_string(round) + (pace == Pace::beforeParked ? " (shown before parked)"
                                                         : pace == Pace::atOnce     ? " (shown again at once)"
                                                                                    : " (with pauses)"));
        ASSERT_TRUE(toggleHidden(true));
        if (pace != Pace::beforeParked) {
            ASSERT_TRUE(eventually([&] { return parked(output); }, 30)) << where(output);
            EXPECT_EQ(findOutputWindow(), output);
        }
        if (pace == Pace::paused) {
            EXPECT_TRUE(eventually([&] { return contentShows(output, redArea.center(), Hue::red); }, 30))
                << "the parked window does not show the shared monitor";
            std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the user looks away
        }

        ASSERT_TRUE(toggleHidden(false));
        ASSERT_TRUE(eventually([&] { return restored(output) && placement(output) == before; }, 30))
            << "was " << describe(before) << ", now " << where(output);
        if (pace == Pace::paused) {
            EXPECT_TRUE(waitForOutputHue(redArea.center(), Hue::red, 20)) << "not drawn on screen after coming back";
            // Past the moment the end of a resize is noticed: a late correction would show.
            ASSERT_TRUE(caughtUp());
            EXPECT_TRUE(placement(output) == before) << "was " << describe(before) << ", now " << where(output);
        }
    }
    EXPECT_TRUE(waitForOutputHue(redArea.center(), Hue::red, 20)) << "not drawn on screen after the last round";
    EXPECT_TRUE(placement(output) == before) << "was " << describe(before) << ", now " << where(output);
}

}  // namespace
}  // namespace panecast::sharing
