// Keeping the source lists and the manual selection in line with the desktop.

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "sources/SourceVisibilityCoordinator.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;
using P = ScreenRecordingPermission;

// Runs source refreshes by hand and reads the resulting lists back. The controller is not built
// here: a test first seeds the stored defaults or the desktop where it needs to, then calls
// makeController.
class SessionRefresh : public ::testing::Test, public SessionHarness {
protected:
    void refreshNow() {
        // The refresh starts on the calling thread, and settle drains what it posted to the queue.
        // The assertion ends this helper but not the test that called it, so later checks in the
        // test still run.
        auto refresh = c().refreshAvailableSources();
        refresh.startInPlace();
        settle();
        ASSERT_TRUE(refresh.isDone());
    }
    // Keeps just the source of each entry, so the comparisons cover identity and order and ignore
    // titles and other details.
    std::vector<CaptureSource> listedWindows() const {
        std::vector<CaptureSource> out;
        for (const auto& info : controller->availableSources().value().windows) out.push_back(info.source);
        return out;
    }
    // Call before makeController, which builds the settings over these defaults.
    void storeManualSources(const std::string& json) {
        defaults->setData(SettingsKey::manualSources, std::vector<std::uint8_t>(json.begin(), json.end()));
    }
};

}  // namespace

TEST_F(SessionRefresh, ATickedWindowThatLeavesTheListingStaysListedAfterTheFreshEntries) {
    makeController();
    c().toggleSource(kWindow7, kEditor);
    settle();
    refreshNow();
    // Both windows are listed at this point, so 9 before 7 is the order of the listing itself.
    EXPECT_EQ(listedWindows(), (std::vector<CaptureSource>{kWindow9, kWindow7}));

    // The window is still there but no longer listed (its title went), and the session is locked.
    windowServer->window(7)->name = "";
    workspace->fireSessionEvent(SessionEvent::sessionResignedActive);
    settle();
    refreshNow();
    // Same order as before, for another reason: 9 is now the one fresh entry, and 7 is carried
    // over behind it because it is ticked.
    EXPECT_EQ(listedWindows(), (std::vector<CaptureSource>{kWindow9, kWindow7}));
    // Window 7 stays selected and is marked unavailable instead of being dropped, since the window
    // and its owner, pid 42, still exist.
    EXPECT_EQ(c().unavailableManualSources().value(), (std::unordered_set<CaptureSource>{kWindow7}));
    EXPECT_EQ(settings->manualSources().value(), (std::vector<CaptureSource>{kWindow7}));
}

TEST_F(SessionRefresh, AnUntickedWindowThatLeavesTheListingDisappears) {
    makeController();
    refreshNow();
    // Nothing is ticked here, so no selection holds window 9 in the list once it is gone.
    closeWindow(9);
    refreshNow();
    EXPECT_EQ(listedWindows(), (std::vector<CaptureSource>{kWindow7}));
}

TEST_F(SessionRefresh, ATickedWindowWhoseOwnerQuitIsDroppedFromTheSelectionAndTheLists) {
    makeController();
    c().toggleSource(kWindow7, kEditor);
    c().toggleSource(kDisplay2, std::nullopt);
    settle();
    refreshNow();
    // Window 7 belongs to pid 42, so its tick goes with the application. Display 2 has no owner
    // and stays ticked.
    quitApplication(42);
    refreshNow();
    EXPECT_EQ(settings->manualSources().value(), (std::vector<CaptureSource>{kDisplay2}));
    EXPECT_EQ(listedWindows(), (std::vector<CaptureSource>{kWindow9}));
    auto lines = plainLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[panecast] pruned 1 terminated manual source(s)"), 1);
}

TEST_F(SessionRefresh, AFailedListingWhileRunningKeepsTheSessionButForgetsTheDisplays) {
    makeController();
    c().toggleSource(kWindow7, kEditor);
    // Ticking the window turned the mode to manual, so mouse mode is set again before the start.
    // The tick itself is kept, which is why window 7 can turn up as unavailable below.
    settings->setFollowMode(FollowMode::mouse);
    settle();
    startAndSettle();
    expectShowing(kDisplay1, "before the failed listing");
    auto listsBefore = c().availableSources().value();

    // Armed after the start, so that the start's own listing succeeds and the failure hits a later
    // refresh.
    captureService->failNext(FakeCall::shareableContent, serviceError(-3));
    advance(5.0);
    expectShowing(kDisplay1, "after the failed listing");
    EXPECT_TRUE(c().latestAvailableDisplayIDs().empty());
    // With no listing to confirm it, the ticked window counts as unavailable, while the published
    // lists keep their last contents.
    EXPECT_EQ(c().unavailableManualSources().value(), (std::unordered_set<CaptureSource>{kWindow7}));
    EXPECT_EQ(c().availableSources().value(), listsBefore);
    auto record = logRecord("failed to list sources domain=fake.capture code=-3");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->level, LogLevel::error);

    // With no display known, a tracker report switches nowhere.
    reportDisplay(2);
    expectShowing(kDisplay1, "after a report with no display known");
    EXPECT_NE(std::find(resolutionLines().begin(), resolutionLines().end(),
                        "source resolution mode=mouse manualCandidates=1 availableDisplays=0 "
                        "reason=availableDisplayUnavailable"),
              resolutionLines().end());
}

TEST_F(SessionRefresh, AFailedListingWhileStoppedOnlyUpdatesThePermission) {
    makeController();
    settle();
    // The access functions read this field when they are called, so a change after makeController
    // reaches the next refresh.
    permission = P::denied;
    captureService->failNext(FakeCall::shareableContent, serviceError(-3));
    refreshNow();
    EXPECT_EQ(c().permissionStatus().value(), P::denied);
    // A stopped session does not move to permissionRequired because of a refresh; that would need
    // a start.
    EXPECT_EQ(state(), S::stopped());
}

TEST_F(SessionRefresh, ManualWindowsOfAnEarlierRunTurnTheFirstStartToMouseMode) {
    defaults->setString(SettingsKey::followMode, "manual");
    storeManualSources(R"([{"window":{"_0":10}}])");
    makeController();
    EXPECT_TRUE(settings->manualSources().value().empty()) << "windows of an earlier run are forgotten";
    EXPECT_TRUE(c().needsDiscardedManualWindowRecovery());

    // The start finds manual mode with an empty selection and turns to mouse mode. The pointer
    // rests at (500, 500), which lies on display 1.
    startAndSettle();
    EXPECT_EQ(settings->followMode().value(), FollowMode::mouse);
    EXPECT_EQ(defaults->string(SettingsKey::followMode), "mouse");
    expectShowing(kDisplay1, "the display under the pointer");
    // The line still says manual because it names the mode in which the start began, before the
    // repair.
    EXPECT_EQ(resolutionLines().front(),
              "source resolution mode=manual manualCandidates=0 availableDisplays=2 reason=discardedManualWindows");
    EXPECT_FALSE(c().needsDiscardedManualWindowRecovery());
}

TEST_F(SessionRefresh, TheRepairWaitsForADisplayAndAModeChangeCancelsIt) {
    defaults->setString(SettingsKey::followMode, "manual");
    storeManualSources(R"([{"window":{"_0":10}}])");
    // With both displays left out of the listing, mouse mode would have nothing to show, so the
    // repair is put off and the mode stays manual.
    displaysMissingFromCapture = {1, 2};
    makeController();
    startAndSettle();
    EXPECT_EQ(settings->followMode().value(), FollowMode::manual);
    EXPECT_EQ(state(), S::recoveryRequired(CaptureRecoveryReason::sourceUnavailable));
    EXPECT_TRUE(c().needsDiscardedManualWindowRecovery()) << "the next start tries again";
    EXPECT_EQ(resolutionLines().front(), "source resolution mode=manual manualCandidates=0 availableDisplays=0 "
                                         "reason=discardedManualWindowsNoDisplay");

    // Choosing a mode clears the pending repair. Without that, the second start, which has its
    // displays back, would replace focusedApp with mouse.
    settings->setFollowMode(FollowMode::focusedApp);
    settle();
    EXPECT_FALSE(c().needsDiscardedManualWindowRecovery());
    displaysMissingFromCapture.clear();
    startAndSettle();
    EXPECT_EQ(settings->followMode().value(), FollowMode::focusedApp);
    EXPECT_EQ(state(), S::running());
}

TEST_F(SessionRefresh, OnlyAManualModeLeftEmptyIsRepaired) {
    struct Case {
        const char* mode;
        const char* stored;
        bool repaired;
    };
    // In the second case display 2 outlives the discarded window 10, so manual mode still has a
    // source. In the last case the list was empty from the start, so nothing was discarded and
    // nothing is repaired.
    const std::vector<Case> cases = {
        {"manual", R"([{"window":{"_0":10}}])", true},
        {"manual", R"([{"window":{"_0":10}},{"display":{"_0":2}}])", false},
        {"mouse", R"([{"window":{"_0":10}}])", false},
        {"manual", R"([])", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.mode) + " " + tc.stored);
        // A new harness per case gives each its own defaults. It takes over the log sink when
        // built and clears it when destroyed, so the fixture's own log gets nothing after the
        // first case.
        SessionHarness h;
        h.defaults->setString(SettingsKey::followMode, tc.mode);
        std::string json = tc.stored;
        h.defaults->setData(SettingsKey::manualSources, std::vector<std::uint8_t>(json.begin(), json.end()));
        h.makeController();
        EXPECT_EQ(h.c().needsDiscardedManualWindowRecovery(), tc.repaired);
    }
}
