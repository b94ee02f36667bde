// Starting, switching and stopping a session: every transition these operations make, and the
// interleavings of user actions, tracker reports and engine answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "SessionHarness.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;
using P = ScreenRecordingPermission;
using R = CaptureRecoveryReason;

// Drives a controller through starts, switches, stops and failures against a fake capture service,
// and compares its states, the engine calls and the output journal. User actions and tracker
// reports begin work that advances in settle(), so a check before settle() sees the immediate
// effect and one after it the outcome. To interleave events, a test parks a service call with
// holdNext(), acts while it waits, then answers it with release(), with an error if it should
// fail. The hold must be set before the step that makes the call. The tests look above all at late
// answers, which must not revive a stopped session or disturb a newer one.
class SessionCore : public ::testing::Test, public SessionHarness {};

}  // namespace

TEST_F(SessionCore, StartShowsTheDisplayUnderThePointerAndBeginsFollowing) {
    makeController();
    settle();
    EXPECT_EQ(state(), S::stopped());

    c().start();
    // start() itself moves to starting, shows the window and sets the exclusions. The exclusions
    // have to be there before settle() lets the stream begin, or the first frames could contain
    // our own windows.
    EXPECT_EQ(state(), S::starting());
    EXPECT_EQ(outputWindow->showCount, 1);
    EXPECT_EQ(engine().excludedWindowIDs(), (std::unordered_set<std::uint32_t>{101, 202}))
        << "the system's own windows are never captured";
    settle();

    expectShowing(kDisplay1, "after start");
    // The first start also passes through switching: showing the first source takes the same route
    // as a later change of display.
    EXPECT_EQ(states, (std::vector<S>{S::stopped(), S::starting(), S::switching(), S::running()}));
    ASSERT_FALSE(outputWindow->aspectRatios.empty());
    EXPECT_EQ(outputWindow->aspectRatios.back(), (Size{1920, 1080}));
    EXPECT_TRUE(c().displayTracker().isWatching());
    EXPECT_TRUE(c().sourceRefreshScheduler().isScheduled());
    EXPECT_EQ(c().latestAvailableDisplayIDs(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(c().availableSources().value().windows.size(), 2u);
}

TEST_F(SessionCore, EveryWindowOfOursIsLeftOutOfTheShareIncludingThoseOpenedWhileSharing) {
    otherOwnWindowNumbers = {303, 0, -5};  // the panel; windows not made yet or odd numbers are skipped
    makeController();
    settle();
    startAndSettle();
    expectShowing(kDisplay1, "after start");
    EXPECT_EQ(engine().excludedWindowIDs(), (std::unordered_set<std::uint32_t>{101, 202, 303}));

    pickerWindowNumber = 404;
    c().showSourcePicker();
    settle();
    EXPECT_EQ(engine().excludedWindowIDs(), (std::unordered_set<std::uint32_t>{101, 202, 303, 404}))
        << "the picker opened over the shared screen";
    // The engine's set alone would not prove that a running stream changed, so the last filter
    // sent to the service is compared as well.
    auto updates = captureService->callsOf(FakeCall::updateContentFilter);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().filter, ContentFilter::displayExcludingWindows(kDisplay1.identifier(), {101, 202, 303, 404}))
        << "the running stream leaves it out at once";
    expectShowing(kDisplay1, "the share goes on");

    otherOwnWindowNumbers.push_back(505);  // the settings window, opened meanwhile
    // Adding a number to the list tells the controller nothing; this call makes it gather the
    // window numbers again.
    c().updateSelfCaptureExclusion();
    settle();
    EXPECT_TRUE(engine().excludedWindowIDs().contains(505));
}

TEST_F(SessionCore, StartTwiceInARowStartsOnce) {
    makeController();
    c().start();
    // No settle() in between: the second call meets the state starting and must neither show the
    // window again nor begin a second stream.
    c().start();
    EXPECT_EQ(outputWindow->showCount, 1);
    settle();
    expectShowing(kDisplay1, "after two starts");
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 1u);
}

TEST_F(SessionCore, AReportOfTheSourceAlreadyShownOnlyConfirmsRunning) {
    makeController();
    // When tracking begins the tracker reports the display under the pointer: the one just shown.
    std::size_t callsWhenFirstRunning = 0, journalWhenFirstRunning = 0;
    bool seen = false;
    // The counts are taken inside the callback because the tracker's first report follows within
    // the same settle(); reading them after startAndSettle() would already include whatever that
    // report caused.
    auto watch = c().sessionState().subscribe([&](const S& s) {
        if (s == S::running() && !seen) {
            seen = true;
            callsWhenFirstRunning = engineCalls();
            journalWhenFirstRunning = journal->size() + 1;  // the overlay call just before is counted
        }
    });
    startAndSettle();
    ASSERT_TRUE(seen);
    expectShowing(kDisplay1, "after the tracker's first report");
    EXPECT_EQ(engineCalls(), callsWhenFirstRunning) << "the engine was asked again";
    EXPECT_LE(journal->size(), journalWhenFirstRunning) << "the output was touched again";
}

TEST_F(SessionCore, ATrackerReportSwitchesThroughThePlaceholderToTheNewDisplay) {
    makeController();
    startAndSettle();
    // Clears what the start recorded, so the lists below hold the switch alone. The service's
    // counts are not cleared: the one makeStream is the start's, the one updateContentFilter the
    // switch's.
    journal->clear();
    states.clear();

    reportDisplay(2);

    expectShowing(kDisplay2, "after the switch");
    EXPECT_EQ(states, (std::vector<S>{S::switching(), S::running()}));
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 1u) << "a running stream is retargeted, not rebuilt";
    EXPECT_EQ(captureService->count(FakeCall::updateContentFilter), 1u);
    // The order matters: the placeholder covers the old picture before the window takes the new
    // shape, and the view returns only after that. Otherwise display 1 would be seen stretched to
    // 1280 x 1024.
    EXPECT_EQ(*journal, (OutputJournal{"container.placeholder", "overlay.hide", "window.aspect 1280 x 1024",
                                       "container.view", "overlay.show display 2"}));
}

TEST_F(SessionCore, EachStartPlacesTheOutputWindowAwayFromItsFirstSourceOnly) {
    makeController();
    startAndSettle();
    EXPECT_EQ(outputWindow->placedAwayFrom, std::vector<CaptureSource>{kDisplay1});
    reportDisplay(2);
    expectShowing(kDisplay2, "after the switch");
    EXPECT_EQ(outputWindow->placedAwayFrom.size(), 1u) << "a switch leaves the window where it is";

    c().stop();
    settle();
    startAndSettle();
    // The session was on display 2 when it stopped and nothing moved the pointer back, so the
    // second start places the window away from display 2.
    EXPECT_EQ(outputWindow->placedAwayFrom, (std::vector<CaptureSource>{kDisplay1, kDisplay2}));
}

TEST_F(SessionCore, StopEndsStoppedWithNothingLeftRunning) {
    makeController();
    startAndSettle();
    c().stop();
    EXPECT_EQ(state(), S::stopping());
    // The output has to be covered as soon as stop() returns, without waiting for the engine to
    // finish.
    expectSafeOutput("while stopping");
    settle();
    EXPECT_EQ(state(), S::stopped());
    expectSafeOutput("after stop");
    EXPECT_FALSE(c().displayTracker().isWatching());
    EXPECT_FALSE(c().sourceRefreshScheduler().isScheduled());
    // Long enough to expose a refresh timer that survived the stop: a running session lists its
    // sources again within advance(5.0), as a later test relies on. The 2 counts the listings of
    // the whole test.
    advance(20);
    EXPECT_EQ(captureService->count(FakeCall::shareableContent), 2u) << "no refresh runs after a stop";
}

// Whether a frame of display 1 reached the renderer after all when `act` ran, with one frame on
// its way (still on the sample queue) and another arriving the moment the output is cleared.
bool frameOnItsWayIsDrawn(SessionHarness& h, const std::function<void()>& act) {
    h.makeController();
    h.startAndSettle();
    auto stream = h.runningStream();
    if (!stream) {
        ADD_FAILURE() << "no stream";
        return false;
    }
    // The start may have drawn frames of its own, so the result is judged against this count.
    const std::size_t drawn = h.renderer->layer.enqueued.size();
    std::promise<void> held;
    // A shared_future because the block below captures it by copy, which a plain std::future does
    // not allow.
    std::shared_future<void> released = held.get_future().share();
    // Blocks the sample queue, so the frame emitted next stays queued behind this block until the
    // output is cleared.
    stream->sampleQueue()->async([released] { released.wait(); });
    stream->emitFrame();
    h.renderer->layer.onFlush = [&] {
        h.renderer->layer.onFlush = nullptr;
        held.set_value();
        stream->emitFrame();
        stream->sampleQueue()->sync();
    };
    act();
    h.settle();
    // Either sign counts: a frame handed to the layer, even if it was flushed afterwards, or a
    // frame still visible at the end.
    return h.renderer->layer.enqueued.size() != drawn || h.renderer->layer.showsFrame();
}

TEST_F(SessionCore, AFrameOnItsWayToTheScreenWhenTheUserStopsIsNeverDrawn) {
    EXPECT_FALSE(frameOnItsWayIsDrawn(*this, [this] { c().stop(); }));
    expectSafeOutput("after stop");
}

TEST_F(SessionCore, AFrameOfTheOldDisplayOnItsWayWhenTheSessionSwitchesIsNeverDrawn) {
    // The new display emits no frame in this test, so any frame found in the layer belongs to the
    // old one.
    EXPECT_FALSE(frameOnItsWayIsDrawn(*this, [this] { reportDisplay(2); }));
    expectShowing(kDisplay2, "after the switch");
}

TEST_F(SessionCore, StopInAnIdleStateChangesNothing) {
    makeController();
    settle();
    auto check = [this](const S& expected) {
        SCOPED_TRACE(expected.description());
        ASSERT_EQ(state(), expected);
        // Taken after the state is confirmed, so a difference can come only from the stop() below:
        // in an idle state it must not even ask the engine to stop.
        auto calls = engineCalls();
        c().stop();
        settle();
        EXPECT_EQ(state(), expected);
        EXPECT_EQ(engineCalls(), calls);
    };
    check(S::stopped());

    permission = P::denied;
    c().start();
    check(S::permissionRequired(P::denied));

    permission = P::granted;
    windowServer->clearScreens();
    startAndSettle();
    check(S::recoveryRequired(R::sourceUnavailable));
}

TEST_F(SessionCore, ADesktopsOwnPermissionGuidanceReplacesTheSystemSettingsOne) {
    // A desktop that asks through a chooser of its own: the user retries, no settings page.
    permissionAccess = ScreenRecordingPermissionAccess{
        .ensure = [this] { return permission; },
        .current = [this] { return permission; },
        .presentAlert = {},
        .openPreferences = {},
        .guidance = [](ScreenRecordingPermission p) -> std::optional<std::string> {
            // Answers for denied alone. For revoked it returns nullopt, and the controller falls
            // back to its own text, as the last expectation shows.
            if (p == ScreenRecordingPermission::denied) return "選び直すには再試行を押してください。";
            return std::nullopt;
        },
    };
    makeController();
    settle();
    permission = P::denied;
    // presentAlert is empty in this setup, so a refused start has to manage without an alert to
    // show.
    c().start();
    EXPECT_EQ(state(), S::permissionRequired(P::denied));
    EXPECT_EQ(c().recoveryGuidance(), "選び直すには再試行を押してください。");
    permission = P::revoked;
    c().start();
    EXPECT_EQ(c().recoveryGuidance(), "出力を安全に停止しました。画面収録を再許可してから再試行してください。")
        << "a permission it says nothing about keeps the usual text";
}

TEST_F(SessionCore, StartWithoutPermissionShowsThePlaceholderAndTheAlert) {
    makeController();
    settle();
    permission = P::denied;
    c().start();
    EXPECT_EQ(state(), S::permissionRequired(P::denied));
    EXPECT_EQ(c().permissionStatus().value(), P::denied);
    EXPECT_EQ(alertsShown, (std::vector<P>{P::denied}));
    EXPECT_EQ(c().recoveryGuidance(), "システム設定で画面収録を許可してから再試行してください。");
    expectSafeOutput("after a refused start");
    // A refused start leaves the window unshown and the engine unasked, so the permission has to
    // be checked before either is touched.
    EXPECT_EQ(outputWindow->showCount, 0);
    EXPECT_EQ(engineCalls(), 0u);

    // Retrying once the permission is there starts normally.
    permission = P::granted;
    startAndSettle();
    expectShowing(kDisplay1, "after the retry");
}

TEST_F(SessionCore, StopWhileStartingBeforeTheListingReturnsEndsWithoutSwitching) {
    makeController();
    settle();
    // Parks the listing the start waits for, which keeps the session in starting while the user
    // stops it.
    captureService->holdNext(FakeCall::shareableContent);
    c().start();
    settle();
    ASSERT_EQ(state(), S::starting());
    c().stop();
    EXPECT_EQ(state(), S::stopping());
    settle();
    EXPECT_EQ(state(), S::stopped());

    // The start sequence wakes up here with a good listing. It has to notice that its session has
    // ended, or it would go on to make a stream.
    captureService->release(FakeCall::shareableContent);
    settle();
    EXPECT_EQ(state(), S::stopped());
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 0u) << "the start sequence switched after the stop";
    EXPECT_FALSE(c().displayTracker().isWatching());
    EXPECT_FALSE(c().isHandlingSourceFailure());
    expectSafeOutput("after the late listing");
}

TEST_F(SessionCore, StopWhileASwitchIsInFlightStopsTheStreamTheEngineThenStarts) {
    makeController();
    settle();
    // Here the engine is already starting the stream, so the stop cannot finish first: the session
    // stays in stopping until startCapture is answered.
    captureService->holdNext(FakeCall::startCapture);
    c().start();
    settle();
    ASSERT_EQ(state(), S::switching());
    c().stop();
    settle();
    EXPECT_EQ(state(), S::stopping()) << "the engine has not stopped yet";

    // Asserted because without a call actually held the test would not have covered the overlap.
    ASSERT_TRUE(captureService->release(FakeCall::startCapture));
    settle();
    EXPECT_EQ(state(), S::stopped());
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 1u);
    EXPECT_GE(captureService->count(FakeCall::stopCapture), 1u);
    expectSafeOutput("after the engine answered");
}

TEST_F(SessionCore, ATrackerReportDuringASwitchFailureRecoveryIsIgnored) {
    makeController();
    startAndSettle();
    captureService->holdNext(FakeCall::updateContentFilter);
    reportDisplay(2);
    ASSERT_EQ(state(), S::switching());

    // Set before the release below, since the failure makes the recovery ask for a listing during
    // the same settle().
    captureService->holdNext(FakeCall::shareableContent);  // the recovery's listing waits
    captureService->release(FakeCall::updateContentFilter, serviceError());
    settle();
    ASSERT_TRUE(c().isHandlingSourceFailure());
    EXPECT_FALSE(c().displayTracker().isWatching()) << "the recovery stops the trackers";

    // A report arrives while the recovery waits for the listing.
    auto calls = engineCalls();
    moveMouseTo(1);
    // The tracker is no longer watching, so the report is forced by hand. The assertion after it
    // proves that the tracker did report display 1, leaving the controller as the one that ignores
    // it.
    c().displayTracker().recompute(true);
    ASSERT_EQ(c().displayTracker().currentDisplay().value(), 1u);
    settle();
    EXPECT_EQ(engineCalls(), calls) << "the report started a competing switch";
    EXPECT_EQ(state(), S::switching());

    captureService->release(FakeCall::shareableContent);
    settle();
    expectShowing(kDisplay1, "after the fallback");
}

TEST_F(SessionCore, TwoQuickTrackerReportsEndOnTheLaterOne) {
    makeController();
    startAndSettle();
    captureService->holdNext(FakeCall::updateContentFilter);
    reportDisplay(2);
    ASSERT_EQ(state(), S::switching());
    // Display 1 was on screen before this switch began, yet the report must not be dropped as
    // already shown: the engine is on its way to display 2, and dropping it would leave the
    // session there.
    reportDisplay(1);  // arrives while the engine still works on display 2

    captureService->release(FakeCall::updateContentFilter);
    settle();
    expectShowing(kDisplay1, "after both reports");
    EXPECT_EQ(captureService->count(FakeCall::makeStream), 1u);
}

TEST_F(SessionCore, AFailedSwitchWhoseRecoveryFindsTheUserStoppedLeavesTheStop) {
    makeController();
    startAndSettle();
    captureService->holdNext(FakeCall::updateContentFilter);
    reportDisplay(2);
    captureService->holdNext(FakeCall::shareableContent);
    captureService->release(FakeCall::updateContentFilter, serviceError());
    settle();
    ASSERT_TRUE(c().isHandlingSourceFailure());

    // The stop comes while the recovery waits for its listing. That listing then succeeds, and the
    // recovery must give up instead of showing a fallback source.
    c().stop();
    settle();
    captureService->release(FakeCall::shareableContent);
    settle();
    EXPECT_EQ(state(), S::stopped());
    EXPECT_FALSE(c().isHandlingSourceFailure());
    expectSafeOutput("after the recovery gave up");
}

TEST_F(SessionCore, AFailedSwitchWithThePermissionGoneEndsInPermissionRequired) {
    makeController();
    startAndSettle();
    // The error itself says nothing about permission; the controller has to read the permission
    // again after the failure to choose permissionRequired over a fallback to another source.
    permission = P::revoked;
    captureService->failNext(FakeCall::updateContentFilter, serviceError());
    reportDisplay(2);
    EXPECT_EQ(state(), S::permissionRequired(P::revoked));
    EXPECT_EQ(c().permissionStatus().value(), P::revoked);
    EXPECT_EQ(state().statusMessage(), "画面収録の許可が取り消されました");
    EXPECT_FALSE(c().sourceRefreshScheduler().isScheduled());
    expectSafeOutput("after the permission loss");
    // The failure is logged even though the session ends for lack of permission; -3801 is the code
    // serviceError() gives by default.
    auto record = logRecord("capture switch failed domain=fake.capture code=-3801");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->category, "source-resolution");
    EXPECT_EQ(record->level, LogLevel::error);
}

TEST_F(SessionCore, FailedListingWithThePermissionGoneStopsTheRunningSession) {
    makeController();
    startAndSettle();
    permission = P::revoked;
    captureService->failNext(FakeCall::shareableContent, serviceError(-3));
    // Lets the scheduled refresh run, so the failure comes from the background listing and not
    // from a user action.
    advance(5.0);
    EXPECT_EQ(state(), S::permissionRequired(P::revoked));
    expectSafeOutput("after the failed refresh");
    // The lost permission is reported through the state, so the same failure must not also be
    // logged as a listing error.
    for (const auto& line : resolutionLines()) EXPECT_EQ(line.find("failed to list sources"), std::string::npos);
}

TEST_F(SessionCore, SelfCaptureWindowsLeaveOutAWindowWithoutANumber) {
    // Set before construction. Of the usual pair 101 and 202 only 202 remains, because 0 is not a
    // window number and must not enter the exclusions.
    outputWindowNumber = 0;
    makeController();
    EXPECT_EQ(c().selfCaptureWindowIDs(), (std::unordered_set<std::uint32_t>{202}));
}

TEST_F(SessionCore, ALateListingOfAStartTheUserStoppedLeavesTheNextSessionAlone) {
    makeController();
    // Fills the source lists in advance; the second start below depends on them while the first
    // listing is still held.
    spawn(c().refreshAvailableSources());  // the panel listed the sources once
    settle();
    captureService->holdNext(FakeCall::shareableContent);
    c().start();
    settle();
    c().stop();
    settle();
    ASSERT_EQ(state(), S::stopped());

    startAndSettle();  // the first listing still runs: this start goes by the earlier lists
    expectShowing(kDisplay1, "the second session");

    // When the first listing finally fails, the second session keeps running.
    captureService->release(FakeCall::shareableContent, serviceError(-3));
    settle();
    expectShowing(kDisplay1, "after the late listing");
    EXPECT_FALSE(c().isHandlingSourceFailure());
}
