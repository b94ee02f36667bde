// Which source the session shows: the initial choice by follow mode, the trackers' reports,
// follow-mode and manual-list changes, and ticking sources.

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;
using R = CaptureRecoveryReason;

// gtest builds a new fixture object per test, so each one gets its own desktop, queue, settings
// store and logs. No controller exists until the test calls makeController(), which leaves room to
// change the defaults or the desktop first.
class SessionSelection : public ::testing::Test, public SessionHarness {
protected:
    // Toggles the source, so a second call with the same one unticks it. The queue is drained
    // before returning, so checks may follow directly. Needs makeController() first, because c()
    // dereferences the controller.
    void tick(const CaptureSource& source, std::optional<WindowOwnerIdentity> owner = std::nullopt) {
        c().toggleSource(source, owner);
        settle();
    }
    // Compares the whole line, counts and reason included, and looks only in the source-resolution
    // category.
    bool logged(const std::string& line) const {
        auto lines = resolutionLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

}  // namespace

// The pointer starts at (500, 500), over display 1. With display 1 missing from the capture
// listing, display 2 is the first one left and the line counts one available display.
TEST_F(SessionSelection, TheInitialDisplayFallsBackToTheFirstListedOneAndSaysWhy) {
    struct Case {
        const char* name;
        std::unordered_set<std::uint32_t> missing;
        bool pointerNowhere;
        std::optional<CaptureSource> shown;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"the pointer's display is not listed", {1}, false, kDisplay2,
         "source resolution mode=mouse manualCandidates=0 availableDisplays=1 reason=displayIDNotEnumerated"},
        {"no display under the pointer", {}, true, kDisplay1,
         "source resolution mode=mouse manualCandidates=0 availableDisplays=2 reason=displayIDUnavailable"},
        {"no display listed at all", {1, 2}, false, std::nullopt,
         "source resolution mode=mouse manualCandidates=0 availableDisplays=0 reason=availableDisplayUnavailable"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A harness per case keeps the cases independent. Its constructor points the log sink at
        // its own logs, so records must be read through h and not through the fixture.
        SessionHarness h;
        h.displaysMissingFromCapture = tc.missing;
        if (tc.pointerNowhere) {
            // The point lies outside both screens, which together span x from 0 to 3200, and index
            // 99 names none of the two screens, so neither the pointer nor the main screen yields
            // a display.
            h.windowServer->setMouseLocation({-5000, -5000});
            h.windowServer->setMainScreenIndex(99);
        }
        h.makeController();
        h.startAndSettle();
        if (tc.shown) {
            h.expectShowing(*tc.shown, tc.name);
        } else {
            EXPECT_EQ(h.state(), S::recoveryRequired(R::sourceUnavailable));
            h.expectSafeOutput(tc.name);
        }
        auto record = h.logRecord(tc.line);
        // An assertion, because the lines below dereference the record. A missing line ends the
        // whole test, including the remaining cases.
        ASSERT_TRUE(record.has_value()) << "missing: " << tc.line;
        EXPECT_EQ(record->subsystem, "com.fernquay.panecast");
        EXPECT_EQ(record->category, "source-resolution");
        EXPECT_EQ(record->level, LogLevel::defaultLevel);
    }
}

// Nothing is chosen before sharing starts, so nothing is logged about the choice: at launch no
// listing has run yet, and a line saying no display is available would be false.
TEST_F(SessionSelection, ALaunchResolvesNoSourceAndLogsNoReason) {
    makeController();
    settle();
    EXPECT_TRUE(resolutionLines().empty()) << resolutionLines().front();
    startAndSettle();
    expectShowing(kDisplay1, "after the start");
}

TEST_F(SessionSelection, ManualModeWithNothingTickedCannotStart) {
    // Must come before makeController(), which builds the settings from this store.
    defaults->setString(SettingsKey::followMode, "manual");
    makeController();
    startAndSettle();
    EXPECT_EQ(state(), S::recoveryRequired(R::sourceUnavailable));
    // Two displays are available here, so the reason shows that manual mode does not fall back to
    // an unticked display.
    EXPECT_TRUE(logged("source resolution mode=manual manualCandidates=0 availableDisplays=2 "
                       "reason=manualCandidatesUnavailable"));
    expectSafeOutput("manual mode without sources");
}

// First means first ticked: window 9 precedes window 7. No application has been activated, and the
// pointer is over display 1, which is not ticked, so nothing marks one of the three as active.
TEST_F(SessionSelection, ManualModeWithSeveralSourcesAndNoActiveOneShowsTheFirst) {
    makeController();
    tick(kWindow9, kBrowser);
    tick(kWindow7, kEditor);
    tick(kDisplay2);
    startAndSettle();
    expectShowing(kWindow9, "with three sources ticked");
    EXPECT_TRUE(c().sourceResolver().isWatching()) << "the resolver follows several sources";
    EXPECT_FALSE(c().displayTracker().isWatching());
}

// The pointer stays over display 1 throughout, so only the change of front application moves the
// choice between the ticked window and the ticked display.
TEST_F(SessionSelection, TheResolverSwitchesToTheSourceTheUserWorksWith) {
    makeController();
    tick(kDisplay1);
    tick(kWindow7, kEditor);
    workspace->activateApplication(43);  // the browser: none of its windows is ticked
    startAndSettle();
    expectShowing(kDisplay1, "the display under the pointer");

    workspace->activateApplication(42);
    // Virtual time has to pass before the switch is checked; 0.2 seconds is also what
    // reportDisplay() allows for the trackers' quiet period.
    advance(0.2);
    expectShowing(kWindow7, "the editor's window came to the front");

    workspace->activateApplication(43);
    advance(0.2);
    expectShowing(kDisplay1, "another application in front");
}

// An emptied manual list leaves the session waiting and not stopped, which is why the later tick
// shows its window without another start.
TEST_F(SessionSelection, UntickingTheLastSourceWaitsAndTickingAgainShowsIt) {
    makeController();
    tick(kDisplay2);
    startAndSettle();
    expectShowing(kDisplay2, "the one ticked display");

    tick(kDisplay2);
    EXPECT_EQ(state(), S::waitingForSource());
    expectSafeOutput("after unticking the last source");

    tick(kWindow9, kBrowser);
    expectShowing(kWindow9, "after ticking a window");
}

TEST_F(SessionSelection, TickingWhileFollowingThePointerStartsANewManualSet) {
    makeController();
    startAndSettle();
    expectShowing(kDisplay1, "following the pointer");

    tick(kDisplay2);
    EXPECT_EQ(settings->followMode().value(), FollowMode::manual);
    // The list holds display 2 alone: display 1, shown until now by following the pointer, is not
    // carried over into it.
    EXPECT_EQ(settings->manualSources().value(), (std::vector<CaptureSource>{kDisplay2}));
    expectShowing(kDisplay2, "after ticking");
    EXPECT_FALSE(c().displayTracker().isWatching());
    reportDisplay(1);
    expectShowing(kDisplay2, "the pointer no longer decides");
}

TEST_F(SessionSelection, ChangingTheFollowModeWhileStoppedOnlyRecordsIt) {
    makeController();
    settle();
    // Counted after settling, so that work queued by building the controller cannot be mistaken
    // for a reaction to the mode change.
    auto calls = engineCalls();
    settings->setFollowMode(FollowMode::focusedApp);
    settle();
    EXPECT_EQ(c().displayTracker().mode(), FollowMode::focusedApp);
    EXPECT_FALSE(c().displayTracker().isWatching());
    EXPECT_EQ(state(), S::stopped());
    EXPECT_EQ(engineCalls(), calls);
}

// The ticked list outlives a spell in another mode: display 2 comes back at the end without being
// ticked again.
TEST_F(SessionSelection, ChangingTheFollowModeWhileRunningSwitchesTheTracker) {
    makeController();
    tick(kDisplay2);
    startAndSettle();
    expectShowing(kDisplay2, "manual");

    settings->setFollowMode(FollowMode::mouse);
    settle();
    expectShowing(kDisplay1, "following the pointer again");
    EXPECT_TRUE(c().displayTracker().isWatching());
    EXPECT_FALSE(c().sourceResolver().isWatching());

    settings->setFollowMode(FollowMode::manual);
    settle();
    expectShowing(kDisplay2, "back to the ticked display");
    EXPECT_FALSE(c().displayTracker().isWatching());
}

// The manual list is filled first and the mode then set back to mouse, since ticking itself turns
// manual mode on. Until the later change, the pointer's display 1 wins although the browser is in
// front.
TEST_F(SessionSelection, TurningToManualModeWhileRunningFollowsTheResolverAtOnce) {
    makeController();
    tick(kWindow9, kBrowser);
    tick(kDisplay2);
    settings->setFollowMode(FollowMode::mouse);
    settle();
    workspace->activateApplication(43);
    startAndSettle();
    expectShowing(kDisplay1, "following the pointer");

    settings->setFollowMode(FollowMode::manual);
    // Draining the queue is enough here; no advance() is needed, unlike a switch caused by
    // activating another application.
    settle();
    expectShowing(kWindow9, "the browser's ticked window is in front");
    EXPECT_TRUE(c().sourceResolver().isWatching());
}

// The three ticks of window 7 are refused, added and removed in turn. Only adding needs the owner,
// which is stored with the window number as the selection.
TEST_F(SessionSelection, AWindowIsTickedOnlyWithItsOwnerButUntickedWithout) {
    makeController();
    tick(kWindow7);
    EXPECT_TRUE(settings->manualSources().value().empty());
    EXPECT_EQ(settings->followMode().value(), FollowMode::mouse) << "a refused tick changes nothing";
    EXPECT_EQ(plainLines().back(), "[panecast] skipped manual window selection without owner identity");

    tick(kWindow7, kEditor);
    EXPECT_EQ(settings->manualSources().value(), (std::vector<CaptureSource>{kWindow7}));
    EXPECT_EQ(settings->manualWindowSelections().at(7), (ManualWindowSelection{7, kEditor}));
    tick(kWindow7);
    EXPECT_TRUE(settings->manualSources().value().empty());
}
