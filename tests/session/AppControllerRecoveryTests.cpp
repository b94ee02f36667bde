// Failures end in a safe, explained state: a failed switch falls back once to another source,
// a stream that stops by itself waits for its source to come back, a shown source whose owner
// quit leaves the session waiting, and a missing permission is told apart as denied, revoked or
// not yet asked.

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "session/PermissionGuard.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;
using P = ScreenRecordingPermission;
using R = CaptureRecoveryReason;
using EngineError = CaptureEngine::EngineError;

class SessionRecovery : public ::testing::Test, public SessionHarness {
protected:
    // Manual mode with the editor's window 7 and the browser's window 9 ticked, in that order.
    void tickBothWindows() {
        c().toggleSource(kWindow7, kEditor);
        c().toggleSource(kWindow9, kBrowser);
        settle();
        ASSERT_EQ(settings->manualSources().value(), (std::vector<CaptureSource>{kWindow7, kWindow9}));
    }
    // Runs the session on the one manual source given.
    void runOnManualSource(const CaptureSource& source, std::optional<WindowOwnerIdentity> owner = std::nullopt) {
        c().toggleSource(source, owner);
        settle();
        startAndSettle();
        expectShowing(source, "before the failure");
    }
    void stopStreamByItself() {
        ASSERT_NE(runningStream(), nullptr);
        runningStream()->stopUnexpectedly(serviceError(-3821));
        settle();
    }
};

}  // namespace

TEST_F(SessionRecovery, MouseModeFallsBackToTheOtherDisplayAndResumesTracking) {
    makeController();
    startAndSettle();
    ASSERT_TRUE(c().sourceRefreshScheduler().isScheduled());

    displaysMissingFromCapture = {2};  // display 2 is still known from the last listing
    reportDisplay(2);

    expectShowing(kDisplay1, "after the fallback");
    EXPECT_EQ(c().latestAvailableDisplayIDs(), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(c().displayTracker().isWatching()) << "tracking restarts after a successful fallback";
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled()) << "the refresh restarts after a successful fallback";
    EXPECT_FALSE(c().isHandlingSourceFailure());
    auto lines = resolutionLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "capture switch failed domain=panecast::CaptureEngine::EngineError code=0"),
              lines.end());
}

TEST_F(SessionRecovery, NoOtherDisplayToFallBackToEndsSourceUnavailable) {
    displaysMissingFromCapture = {1};
    makeController();
    settle();
    c().start();
    // The listing lists display 2 only; then the engine cannot find it.
    ASSERT_TRUE(runUntil([this] { return captureService->count(FakeCall::shareableContent) >= 1; }));
    captureService->failNext(FakeCall::shareableContent, engineError(EngineError::displayNotFound));
    settle();

    EXPECT_EQ(state(), S::recoveryRequired(R::sourceUnavailable));
    EXPECT_EQ(state().statusMessage(), "利用可能な共有ソースがありません");
    EXPECT_EQ(c().recoveryGuidance(), "出力を安全に停止しました。ソースを確認して再試行してください。");
    EXPECT_FALSE(c().displayTracker().isWatching());
    EXPECT_FALSE(c().sourceRefreshScheduler().isScheduled());
    expectSafeOutput("after the failed start");
}

TEST_F(SessionRecovery, ManualModeFallsBackToTheSecondWindow) {
    makeController();
    tickBothWindows();
    captureService->failNext(FakeCall::startCapture, serviceError());
    startAndSettle();
    expectShowing(kWindow9, "after the fallback");
    EXPECT_EQ(outputWindow->aspectRatios.back(), (Size{900, 700}));
}

TEST_F(SessionRecovery, ManualModeWithBothWindowsFailingEndsSwitchFailed) {
    makeController();
    tickBothWindows();
    captureService->failNext(FakeCall::startCapture, serviceError());
    captureService->failNext(FakeCall::startCapture, serviceError());
    startAndSettle();
    EXPECT_EQ(state(), S::recoveryRequired(R::switchFailed));
    EXPECT_EQ(state().statusMessage(), "共有ソースの切替に失敗しました");
    EXPECT_EQ(c().recoveryGuidance(), "古い映像を消して安全に停止しました。再試行してください。");
    EXPECT_EQ(captureService->count(FakeCall::startCapture), 2u) << "one fallback attempt, no more";
    expectSafeOutput("after both failures");
}

TEST_F(SessionRecovery, AFallbackToAWindowThatIsNotListedIsNotTried) {
    makeController();
    tickBothWindows();
    closeWindow(9);
    captureService->failNext(FakeCall::startCapture, serviceError());
    startAndSettle();
    EXPECT_EQ(state(), S::recoveryRequired(R::switchFailed));
    EXPECT_EQ(captureService->count(FakeCall::startCapture), 1u);
    expectSafeOutput("without a fallback");
}

TEST_F(SessionRecovery, AStreamThatStopsByItselfResumesWhenTheManualSourceIsBack) {
    makeController();
    runOnManualSource(kDisplay2);
    stopStreamByItself();

    EXPECT_EQ(state(), S::recoveryRequired(R::streamStopped));
    EXPECT_EQ(state().statusMessage(), "画面共有が停止しました");
    EXPECT_EQ(c().recoveryGuidance(), "古い映像を消して安全に停止しました。再試行してください。");
    expectSafeOutput("after the stream stopped");
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled()) << "the refresh keeps running to bring the source back";

    advance(5.0);
    expectShowing(kDisplay2, "after the resume");
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 2u);
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled());
}

TEST_F(SessionRecovery, AFailedResumeWaitsAgainAndIsRetriedEveryFiveSeconds) {
    makeController();
    runOnManualSource(kDisplay2);
    stopStreamByItself();
    states.clear();

    captureService->failNext(FakeCall::startCapture, serviceError());
    captureService->failNext(FakeCall::startCapture, serviceError());
    auto starts = captureService->count(FakeCall::startCapture);

    advance(5.0);
    EXPECT_EQ(captureService->count(FakeCall::startCapture), starts + 1);
    EXPECT_EQ(state(), S::recoveryRequired(R::streamStopped));
    EXPECT_EQ(states, (std::vector<S>{S::starting(), S::switching(), S::recoveryRequired(R::switchFailed),
                                      S::recoveryRequired(R::streamStopped)}));
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled());
    expectSafeOutput("after the first failed resume");

    advance(4.9);
    EXPECT_EQ(captureService->count(FakeCall::startCapture), starts + 1) << "retried before five seconds passed";
    advance(0.1);
    EXPECT_EQ(captureService->count(FakeCall::startCapture), starts + 2);
    EXPECT_EQ(state(), S::recoveryRequired(R::streamStopped));

    advance(5.0);
    expectShowing(kDisplay2, "after the third attempt");
}

TEST_F(SessionRecovery, AStreamStopWithThePermissionWithdrawnEndsRevoked) {
    auto allowed = std::make_shared<bool>(true);
    auto guard = std::make_shared<PermissionGuard>(PermissionGuard::Platform{
        .preflight = [allowed] { return *allowed; },
        .request = [allowed] { return *allowed; },
        .runAlert = {},
        .openScreenRecordingSettings = {},
    });
    permissionAccess = ScreenRecordingPermissionAccess::over(guard);
    makeController();
    startAndSettle();
    expectShowing(kDisplay1, "with the permission granted");

    *allowed = false;
    stopStreamByItself();
    EXPECT_EQ(state(), S::permissionRequired(P::revoked));
    EXPECT_EQ(c().permissionStatus().value(), P::revoked);
    EXPECT_EQ(state().statusMessage(), "画面収録の許可が取り消されました");
    EXPECT_EQ(c().recoveryGuidance(), "出力を安全に停止しました。画面収録を再許可してから再試行してください。");
    expectSafeOutput("after the permission was withdrawn");

    // A retry without the permission asks again and still finds it revoked.
    c().start();
    EXPECT_EQ(state(), S::permissionRequired(P::revoked));
}

TEST_F(SessionRecovery, ARefusedPromptReadsDeniedAndTheNextLaunchReadsNotDetermined) {
    auto refusingPlatform = [] {
        return PermissionGuard::Platform{.preflight = [] { return false; },
                                         .request = [] { return false; },
                                         .runAlert = {},
                                         .openScreenRecordingSettings = {}};
    };
    permissionAccess = ScreenRecordingPermissionAccess::over(std::make_shared<PermissionGuard>(refusingPlatform()));
    makeController();
    settle();
    EXPECT_EQ(state(), S::permissionRequired(P::notDetermined)) << "the launch check shows the permission first";
    c().start();
    EXPECT_EQ(state(), S::permissionRequired(P::denied));
    EXPECT_EQ(c().recoveryGuidance(), "システム設定で画面収録を許可してから再試行してください。");

    // The next launch: a new process knows nothing of the earlier refusal.
    controller.reset();
    permissionAccess = ScreenRecordingPermissionAccess::over(std::make_shared<PermissionGuard>(refusingPlatform()));
    makeController();
    settle();
    EXPECT_EQ(state(), S::permissionRequired(P::notDetermined));
    EXPECT_EQ(c().recoveryGuidance(), "開始または再試行すると、macOS の画面収録許可を確認できます。");
}

TEST_F(SessionRecovery, TheShownWindowsOwnerQuittingLeavesTheSessionWaiting) {
    makeController();
    runOnManualSource(kWindow7, kEditor);
    quitApplication(42);
    advance(5.0);

    EXPECT_EQ(state(), S::waitingForSource());
    EXPECT_EQ(state().statusMessage(), "ソース待ち");
    EXPECT_TRUE(settings->manualSources().value().empty());
    auto lines = plainLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[panecast] pruned 1 terminated manual source(s)"), lines.end());
    expectSafeOutput("while waiting for a source");

    // Ticking another source shows it.
    c().toggleSource(kDisplay2, std::nullopt);
    settle();
    expectShowing(kDisplay2, "after ticking a display");
}

TEST_F(SessionRecovery, ResumingASourceThatIsNotTickedGivesFalseAndChangesNothing) {
    makeController();
    startAndSettle();  // mouse mode: display 1 is not a manual source
    stopStreamByItself();
    ASSERT_EQ(state(), S::recoveryRequired(R::streamStopped));

    auto resume = c().resumeInterruptedSource(kDisplay1);
    resume.startInPlace();
    settle();
    ASSERT_TRUE(resume.isDone());
    EXPECT_FALSE(resume.result());
    EXPECT_EQ(state(), S::recoveryRequired(R::streamStopped));
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 1u);
}

TEST_F(SessionRecovery, TheIdlePermissionCheckActsOnlyWhileStopped) {
    makeController();
    startAndSettle();
    permission = P::denied;
    c().refreshIdlePermissionState();
    EXPECT_EQ(state(), S::running());
    EXPECT_EQ(c().permissionStatus().value(), P::granted);

    c().stop();
    settle();
    c().refreshIdlePermissionState();
    EXPECT_EQ(state(), S::permissionRequired(P::denied));
    EXPECT_EQ(c().permissionStatus().value(), P::denied);
}

TEST_F(SessionRecovery, AResumeThatFailsAfterTheUserStoppedStaysStopped) {
    makeController();
    runOnManualSource(kDisplay2);
    stopStreamByItself();
    captureService->holdNext(FakeCall::startCapture);
    advance(5.0);
    ASSERT_EQ(state(), S::switching()) << "the resume is under way";

    c().stop();
    captureService->release(FakeCall::startCapture, serviceError());
    settle();
    EXPECT_EQ(state(), S::stopped());
    EXPECT_FALSE(c().sourceRefreshScheduler().isScheduled()) << "nothing may resume sharing after a stop";
    advance(20.0);
    EXPECT_EQ(state(), S::stopped());
    expectSafeOutput("after the stop");
}

// The recovery of a failed switch lists the sources, and that listing may itself resume the
// interrupted source (a new session generation). The recovery then has nothing left to do, but it
// must still let automatic switching go on.
TEST_F(SessionRecovery, ARecoveryWhoseListingResumesTheSessionLeavesFollowingOn) {
    makeController();
    c().toggleSource(kDisplay1, std::nullopt);
    c().toggleSource(kDisplay2, std::nullopt);
    settle();
    startAndSettle();
    expectShowing(kDisplay1, "the pointer is on display 1");

    // Two switches overlap: to display 2, held in the engine, then back to display 1.
    captureService->holdNext(FakeCall::updateContentFilter);
    reportDisplay(2);
    reportDisplay(1);
    ASSERT_EQ(state(), S::switching());
    // Display 2 comes up; the queued retarget then waits for its listing.
    captureService->holdNext(FakeCall::shareableContent);
    captureService->release(FakeCall::updateContentFilter);
    ASSERT_TRUE(runUntil([this] { return captureService->heldCount(FakeCall::shareableContent) == 1; }));
    settle();
    // Display 2's stream stops by itself, and the retarget fails.
    stopStreamByItself();
    ASSERT_EQ(state(), S::recoveryRequired(R::streamStopped));
    captureService->release(FakeCall::shareableContent, serviceError());
    settle();
    ASSERT_EQ(state(), S::running()) << "the listing brought display 2 back";
    EXPECT_FALSE(c().isHandlingSourceFailure());

    reportDisplay(1);
    expectShowing(kDisplay1, "the session follows the pointer again");
    reportDisplay(2);
    expectShowing(kDisplay2, "the session follows the pointer again");

    c().stop();
    settle();
    EXPECT_EQ(state(), S::stopped());
    EXPECT_FALSE(c().isHandlingSourceFailure());
}

// A ticked monitor that is missing when sharing starts is shared as soon as it is back, as one
// that went away during sharing would be.
TEST_F(SessionRecovery, ATickedDisplayMissingAtStartIsSharedWhenItComesBack) {
    makeController();
    c().toggleSource(kDisplay2, std::nullopt);
    settle();
    displaysMissingFromCapture = {2};
    startAndSettle();
    ASSERT_EQ(state(), S::recoveryRequired(R::sourceUnavailable));
    expectSafeOutput("while display 2 is missing");

    advance(5.0);
    EXPECT_EQ(state(), S::recoveryRequired(R::sourceUnavailable)) << "nothing to resume yet";
    displaysMissingFromCapture.clear();
    advance(5.0);
    expectShowing(kDisplay2, "display 2 is back");
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled());

    // Stopped by the user, nothing comes back by itself.
    c().stop();
    settle();
    displaysMissingFromCapture = {2};
    startAndSettle();
    ASSERT_EQ(state(), S::recoveryRequired(R::sourceUnavailable));
    settings->setFollowMode(FollowMode::mouse);
    displaysMissingFromCapture.clear();
    advance(5.0);
    EXPECT_EQ(state(), S::recoveryRequired(R::sourceUnavailable)) << "only a manual session waits for its source";
}

// The coordinator still remembers the source interrupted in the session before; forgetting it
// must not end the refresh of the session under way.
TEST_F(SessionRecovery, UntickingASourceInterruptedEarlierKeepsTheRunningSessionsRefresh) {
    makeController();
    runOnManualSource(kDisplay2);
    stopStreamByItself();
    ASSERT_EQ(state(), S::recoveryRequired(R::streamStopped));
    startAndSettle();
    expectShowing(kDisplay2, "started again by the user");

    c().toggleSource(kDisplay1, std::nullopt);
    c().toggleSource(kDisplay2, std::nullopt);
    settle();
    expectShowing(kDisplay1, "the one ticked display left");
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled());
}

// A switch asked for while the engine still stops for a wait must not take the source that is
// going away for one that is on screen.
TEST_F(SessionRecovery, ASwitchAskedForWhileWaitingStopsTheEngineIsNotSkipped) {
    makeController();
    runOnManualSource(kDisplay1);
    captureService->holdNext(FakeCall::stopCapture);
    c().toggleSource(kDisplay1, std::nullopt);  // nothing ticked: the session waits
    settle();
    EXPECT_EQ(c().activeSource().value(), std::nullopt) << "the wait lets the source go at once";
    EXPECT_TRUE(container->showsPlaceholder());
    settings->setFollowMode(FollowMode::mouse);  // the pointer is on display 1
    settle();
    captureService->release(FakeCall::stopCapture);
    settle();
    expectShowing(kDisplay1, "following the pointer");
}

// Following the pointer while no display is known (the last listing failed), the tracker's
// report leads nowhere; the next listing that finds displays must show one.
TEST_F(SessionRecovery, FollowingWithNothingShownAfterAFailedListingShowsADisplayOnceListed) {
    makeController();
    runOnManualSource(kDisplay1);
    captureService->failNext(FakeCall::shareableContent, serviceError(-3));
    spawn(c().refreshAvailableSources());
    settle();
    ASSERT_TRUE(c().latestAvailableDisplayIDs().empty());
    c().toggleSource(kDisplay1, std::nullopt);
    settle();
    ASSERT_EQ(state(), S::waitingForSource());
    settings->setFollowMode(FollowMode::mouse);
    settle();
    EXPECT_EQ(state(), S::waitingForSource()) << "no display is known yet";

    advance(5.0);
    expectShowing(kDisplay1, "after a listing found the displays");
}
