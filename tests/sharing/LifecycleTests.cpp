// One application per display: a second launch hands over to the first and ends; and the
// application ends when asked while it shares.

#include <signal.h>

#include "SharingFixture.h"

namespace panecast::sharing {
namespace {

using Lifecycle = ColouredMonitors;

// The first application comes from the fixture and is already sharing; the second starts on the
// same display, message bus and settings folders.
TEST_F(Lifecycle, ASecondLaunchSaysSoAndEndsAndTheFirstOnesOutputWindowComesForward) {
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::red));
    const xcb_window_t output = findOutputWindow();

    // Another window over the output window, active.
    auto& cover = window("cover", "0000ff", "1000x700+400+150");
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", std::to_string(cover.window)}), 0);
    // The stacking order runs from bottom to top, so a later position means higher up. Top-level
    // windows are compared because the window manager may have put each window in a frame; a
    // window that is not listed counts as not above.
    auto above = [&](xcb_window_t upper, xcb_window_t lower) {
        auto order = probe_->stackingOrder();
        auto u = std::find(order.begin(), order.end(), probe_->topLevelOf(upper));
        auto l = std::find(order.begin(), order.end(), probe_->topLevelOf(lower));
        return u != order.end() && l != order.end() && u > l;
    };
    // The output window has to be seen behind first, or finding it in front later would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return above(cover.window, output); }, 30));

    // Kept apart from the fixture's own process, which must still refer to the first launch for
    // the checks below.
    auto second = startApp();
    auto status = second->waitForExit(15);
    ASSERT_TRUE(status) << "the second launch keeps running:\n" << second->transcript();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(second->waitForLine("already running", 0)) << second->transcript();
    EXPECT_TRUE(second->traces().empty()) << "the second launch built a session of its own";

    EXPECT_TRUE(eventually([&] { return above(output, cover.window); }, 30)) << "the output window stayed behind";
    EXPECT_EQ(findOutputWindow(), output);
    EXPECT_TRUE(app_->running());
    // The mark is taken now, so this line was written after the hand-over and shows the first
    // application still sharing.
    auto trace = waitForTrace(traceMark(), [](const TraceLine&) { return true; }, 30);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->state, kRunning);
}

TEST_F(Lifecycle, TheApplicationEndsWhenAskedWhileItSharesWithItsOutputWindowShown) {
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::red));
    ::kill(app_->pid(), SIGTERM);
    // The default action of SIGTERM would end the process without a normal exit, so status 0 needs
    // an application that handles the signal and shuts down by itself.
    auto status = app_->waitForExit(5);
    ASSERT_TRUE(status) << "still running five seconds after SIGTERM";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace panecast::sharing
