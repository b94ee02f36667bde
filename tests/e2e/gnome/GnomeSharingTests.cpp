// Panecast sharing on GNOME: the monitors come through the ScreenCast portal (its chooser
// answered at the first start, the stored token at later ones), the output window shows the
// monitor under the pointer and follows the pointer to the other one.

#include <gmock/gmock.h>

#include "GnomeTest.h"

namespace panecast::e2e {
namespace {

// The displays' numbers: from the monitors' connector names, as the portal session names them.
const std::string meta0 = "display 3715253869";
const std::string meta1 = "display 3698476250";

bool running(const Trace& t) { return t.state == state::running && t.active != "none"; }

class GnomeSharing : public GnomeTest {
protected:
    // Starts Panecast with the pointer on Meta-0 (its output window opens there) and starts
    // sharing; answers the chooser when `answer` is set.
    App& startSharing(bool answer, Trace* seen) {
        EXPECT_EQ(input({"move", "960", "300"}), 0);
        App& app = launch();
        EXPECT_TRUE(app.waitForState(state::stopped, 60)) << app.log();
        EXPECT_EQ(action("startStop"), 0);
        if (answer) {
            std::string out;
            EXPECT_EQ(input({"chooser", "--row", "0", "--row", "1"}, &out), 0) << out;
        }
        EXPECT_TRUE(app.waitForTrace(running, 60, seen)) << describe(*seen);
        return app;
    }
};

TEST_F(GnomeSharing, TheOutputWindowShowsTheMonitorUnderThePointerAndFollowsItToTheOther) {
    colourWindow("right test window", "e02020", "Meta-1");
    Trace seen;
    App& app = startSharing(true, &seen);
    EXPECT_EQ(seen.active, meta0) << describe(seen);
    // The output window, in the middle of Meta-0's work area, shows Meta-0 (itself): not red.
    const std::vector<Pixel> middle{{960, 556, "e02020"}, {900, 520, "e02020"}, {1020, 590, "e02020"}};
    std::vector<Pixel> notRed = middle;
    for (auto& p : notRed) p.negate = true;
    std::string report;
    EXPECT_TRUE(monitorShows("Meta-0", notRed, 30, &report)) << report;

    ASSERT_EQ(input({"move", "2880", "540"}), 0);
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.active == meta1; }, 30, &seen)) << describe(seen);
    EXPECT_TRUE(monitorShows("Meta-0", middle, 30, &report)) << "the output window does not show Meta-1:\n" << report;

    ASSERT_EQ(input({"move", "400", "700"}), 0);
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.active == meta0; }, 30, &seen)) << describe(seen);
    // Nothing can leave the output window out of its own monitor's picture: the panel says so.
    ASSERT_EQ(action("showPicker"), 0);
    EXPECT_TRUE(app.waitForWidget(
        [](const Widget& w) { return w.name == "outputOnSharedDisplayNote" && w.width > 0 && !w.text.empty(); }, 20));
}

TEST_F(GnomeSharing, ThePanelSaysWhyHiddenModeIsUnavailable) {
    ASSERT_EQ(input({"move", "2880", "540"}), 0);
    App& app = launch();
    ASSERT_TRUE(app.waitForState(state::stopped, 60)) << app.log();
    ASSERT_EQ(action("showPicker"), 0);
    auto hidden = app.waitForWidget(
        [](const Widget& w) { return w.top == "menuBarWindow" && w.name == "hiddenModeUnavailable" && w.width > 0; }, 20);
    ASSERT_TRUE(hidden) << "the panel does not say that hidden mode is unavailable";
    EXPECT_THAT(hidden->text, ::testing::HasSubstr("Wayland"));
}

}  // namespace
}  // namespace panecast::e2e
