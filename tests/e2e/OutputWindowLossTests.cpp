// The output window destroyed by another program (what `xdotool windowclose` does): the session
// stops instead of claiming to share a window that is gone, the log says the call must share anew,
// and the next show brings a new window that shows the source once sharing starts again.

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

using OutputWindowLossTest = E2eTest;

TEST_F(OutputWindowLossTest, ADestroyedOutputWindowStopsTheShareAndTheNextShowMakesANewOne) {
    ASSERT_TRUE(scene().paintDesktops());
    App& app = launchIdle();
    desktop().run("xdotool mousemove 2500 500");
    Trace t;
    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    std::string look;
    ASSERT_TRUE(scene().waitForColour(app, colour::rightDesktop, 0.5, 30, &look)) << look;
    const auto first = scene().outputWindow(app, 0);
    ASSERT_TRUE(first);

    ASSERT_EQ(desktop().run("xdotool windowclose " + std::to_string(*first)), 0);
    EXPECT_TRUE(app.waitForText("[panecast] the output window was destroyed by another program", 30)) << app.log();
    EXPECT_TRUE(app.waitForState(state::stopped, 30, &t)) << "the state stays honest: " << describe(t);

    ASSERT_TRUE(scene().key("ctrl+super+w"));
    std::optional<std::uint32_t> second;
    ASSERT_TRUE(waitUntil([&] { return (second = scene().outputWindow(app, 0)) && *second != *first; }, 30))
        << "no new output window after the show-window key";
    EXPECT_TRUE(app.waitForText(
        "[panecast] a new output window is open (window " + std::to_string(*second) + "); share it again in the call", 5));
    EXPECT_TRUE(scene().waitForPlaceholder(app, 30, &look)) << look;

    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    EXPECT_TRUE(scene().waitForColour(app, colour::rightDesktop, 0.5, 30, &look)) << look;
    EXPECT_EQ(scene().outputWindow(app, 0), second);
    expectNoStaleFrames(app);
}

}  // namespace
}  // namespace panecast::e2e
