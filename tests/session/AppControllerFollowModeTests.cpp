// The automatic follow modes stay right across starts, restarts and mode changes: the tracker's
// report at every start reaches the session even when it names the display it named last time.

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;

class SessionFollowMode : public ::testing::Test, public SessionHarness {
protected:
    void follow(FollowMode mode) {
        settings->setFollowMode(mode);
        settle();
    }
    void stopAndSettle() {
        c().stop();
        settle();
        ASSERT_EQ(state(), S::stopped());
    }
};

}  // namespace

TEST_F(SessionFollowMode, FocusedAppModeMovesToTheFrontmostApplicationsDisplayOnceTrackingStarts) {
    makeController();
    follow(FollowMode::focusedApp);
    workspace->activateApplication(43);  // the browser, on display 2; the pointer stays on display 1
    startAndSettle();
    expectShowing(kDisplay2, "the browser's display, not the pointer's");

    workspace->activateApplication(42);
    advance(0.2);
    expectShowing(kDisplay1, "the editor came to the front");
}

// A second start begins on the pointer's display again; the tracker's first report then names
// the same display as its last report of the session before, and that report must still count.
TEST(SessionFollowModeRestart, ASecondStartInEachAutomaticModeFollowsAsTheFirstDid) {
    struct Case {
        FollowMode mode;
        std::uint32_t pointerDisplay;
        CaptureSource expected;
    };
    for (const Case& k : {Case{FollowMode::mouse, 2, kDisplay2}, Case{FollowMode::focusedApp, 1, kDisplay2}}) {
        SessionHarness h;
        SCOPED_TRACE(rawValue(k.mode));
        h.makeController();
        h.settings->setFollowMode(k.mode);
        h.workspace->activateApplication(43);
        h.moveMouseTo(k.pointerDisplay);
        h.advance(0.2);
        h.startAndSettle();
        h.expectShowing(k.expected, "first start");
        h.c().stop();
        h.settle();
        ASSERT_EQ(h.state(), S::stopped());
        h.startAndSettle();
        h.expectShowing(k.expected, "second start");
        EXPECT_TRUE(h.c().displayTracker().isWatching());
    }
}

TEST_F(SessionFollowMode, MouseToManualAndBackWithThePointerUnmovedShowsThePointersDisplayAgain) {
    makeController();
    startAndSettle();
    expectShowing(kDisplay1, "following the pointer");

    c().toggleSource(kDisplay2, std::nullopt);
    settle();
    expectShowing(kDisplay2, "the ticked display");

    follow(FollowMode::mouse);
    expectShowing(kDisplay1, "the pointer never left display 1");
    EXPECT_TRUE(c().displayTracker().isWatching());
    EXPECT_FALSE(c().sourceResolver().isWatching());
}

TEST_F(SessionFollowMode, ManualToFocusedAppShowsTheFrontmostApplicationsDisplay) {
    makeController();
    c().toggleSource(kDisplay1, std::nullopt);
    settle();
    workspace->activateApplication(43);
    startAndSettle();
    expectShowing(kDisplay1, "the ticked display");

    follow(FollowMode::focusedApp);
    expectShowing(kDisplay2, "the browser is in front");
    EXPECT_TRUE(c().displayTracker().isWatching());

    // And back again, through the pointer mode, with nothing on the desktop moving.
    follow(FollowMode::mouse);
    expectShowing(kDisplay1, "the pointer is on display 1");
    follow(FollowMode::focusedApp);
    expectShowing(kDisplay2, "the browser is still in front");
}
