// What the output window shows while the shared monitor changes under a running session: the old
// monitor's picture or the placeholder until the new monitor's first frame, never a plain black
// picture (which an audience cannot tell from a broken share).

#include <chrono>

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

class MonitorSwitchTest : public E2eTest {};

TEST_F(MonitorSwitchTest, TheOutputWindowNeverShowsPlainBlackWhileTheMonitorChanges) {
    ASSERT_TRUE(scene().paintDesktops());
    pointerTo(200, 1000);
    App& app = launchIdle();
    ASSERT_TRUE(startSharing(app)) << app.log();
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);
    std::string look;
    ASSERT_TRUE(scene().waitForColour(app, colour::leftDesktop, 0.9, 20, &look)) << look;
    const auto g = scene().screen().geometry(*output);
    ASSERT_TRUE(g);
    // A band across the middle, where the placeholder's two lines stand: sampled as fast as the
    // X server answers, from the pointer's move until the new monitor fills it.
    const Rect band{g->width / 5, g->height / 2 - 40, g->width * 3 / 5, 80};
    std::size_t samples = 0, plainBlack = 0;
    for (int i = 0; i < 6; ++i) {
        const bool toRight = i % 2 == 0;
        pointerTo(toRight ? 2100 : 200, 1000);
        const std::uint32_t want = toRight ? colour::rightDesktop : colour::leftDesktop;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool arrived = false;
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            auto image = scene().screen().grab(*output, band);
            if (!image) continue;
            ++samples;
            if (image->nonBlackFraction(0) == 0) {
                if (plainBlack++ == 0) image->save(desktop().dir() + "/plain-black.ppm");
            }
            arrived = image->fraction(want, 12, 0) > 0.95;
        }
        EXPECT_TRUE(arrived) << "switch " << i << " to " << (toRight ? "RIGHT" : "LEFT") << " never showed";
    }
    EXPECT_EQ(plainBlack, 0u) << "plain black in " << plainBlack << " of " << samples << " samples";
    expectNoStaleFrames(app);
}

}  // namespace
}  // namespace panecast::e2e
