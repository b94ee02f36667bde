/*
 * Tests how remembered and interrupted sources are followed as windows vanish, sessions lock and
 * streams break off. In a refresh the coordinator fetches a snapshot, has each remembered window
 * judged under the current lock state, then asks the session to stop a terminated source or resume
 * an interrupted one. The coordinator tests script those partners, while the existence checker,
 * the lock monitor and the timer scheduler have tests of their own. The final test joins the real
 * checker and monitor to the coordinator over a fake desktop. Time and main-queue work move only
 * when a test drives its ManualMainQueue, so results are read after running it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/FakeWindowServer.h"
#include "fakes/FakeWorkspace.h"
#include "sources/SourceVisibilityCoordinator.h"
#include "sources/TimerSourceRefreshScheduler.h"
#include "sources/WindowServerExistenceChecker.h"
#include "sources/WorkspaceSessionLockMonitor.h"
#include "support/ManualMainQueue.h"

using namespace panecast;

namespace {

using Sources = std::unordered_set<CaptureSource>;
using RefreshResult = Result<std::optional<SourceVisibilityRefresh>>;

const CaptureSource D1 = CaptureSource::display(1);
const CaptureSource W7 = CaptureSource::window(7);
const CaptureSource W8 = CaptureSource::window(8);
const CaptureSource W9 = CaptureSource::window(9);

// Each selection pairs a window number with its recorded owner and goes with the source of the
// same number above. S7 and S8 match the applications and windows that CheckerTest puts on its
// server.
const ManualWindowSelection S7{7, {42, "/usr/bin/editor"}};
const ManualWindowSelection S8{8, {43, "/usr/bin/viewer"}};
const ManualWindowSelection S9{9, {44, "/usr/bin/player"}};

Task<void> hop() { co_await readyFuture(0); }

// Turns a future into the task type that fetch has to return. The future is taken by value, so it
// lives in the coroutine's frame for as long as the wait lasts.
template <class T>
Task<T> awaitFuture(Future<T> f) {
    co_return co_await std::move(f);
}

// Lists what the test sets; answers after one hop, or holds the answer until released.
class ScriptedLister final : public SourceSnapshotListing {
public:
    Result<SourceLister::Snapshot> answer = SourceLister::Snapshot{};
    bool hold = false;
    // Unanswered calls, oldest first: fetch adds at the back and releaseFirst takes from the
    // front. Destroying a promise here leaves its fetch without an answer, which one test does on
    // purpose.
    std::deque<Promise<Result<SourceLister::Snapshot>>> held;
    // Filled before the hold check, so held calls count as well.
    std::vector<std::unordered_set<std::uint32_t>> fetches;

    Task<Result<SourceLister::Snapshot>> fetch(std::unordered_set<std::uint32_t> excluding) override {
        fetches.push_back(std::move(excluding));
        if (!hold) return answerLater(answer);
        held.emplace_back();
        return awaitFuture(held.back().future());
    }
    // Needs at least one held call. It answers with what `answer` holds now, not with what it held
    // at the time of the fetch. The promise leaves the queue before it resolves, so a fetch
    // started in response finds the queue in order.
    void releaseFirst() {
        auto p = std::move(held.front());
        held.pop_front();
        p.resolve(answer);
    }

    // Puts the same sources in both sets, because what is on screen must also exist. The copy has
    // to come before the move, which empties the argument.
    void setOnScreen(Sources onScreen) {
        SourceLister::Snapshot s;
        s.existingSources = onScreen;
        s.onScreenSources = std::move(onScreen);
        answer = std::move(s);
    }
};

class ScriptedChecker final : public WindowExistenceChecking {
public:
    std::map<std::uint32_t, WindowExistence> verdicts;  // default: exists
    std::vector<std::pair<std::uint32_t, SessionLockState>> asked;
    // Looks only at the window number and ignores the owner. The lock state is recorded but does
    // not change the verdict, so a test can check that it was passed on.
    WindowExistence existence(const ManualWindowSelection& s, SessionLockState lock) override {
        asked.emplace_back(s.windowID, lock);
        auto it = verdicts.find(s.windowID);
        return it == verdicts.end() ? WindowExistence::exists : it->second;
    }
};

class ScriptedLock final : public SessionLockStateProviding {
public:
    SessionLockState value = SessionLockState::unlocked;
    SessionLockState state() const override { return value; }
};

// Records what the coordinator asks of the session. Its tasks hold it weakly, as the session
// controller's do, so a controller that goes away mid-call ends them cancelled.
class RecordingSession final : public SourceSessionControlling, public std::enable_shared_from_this<RecordingSession> {
public:
    std::vector<CaptureSource> stoppedAfterInterruption;
    // One entry per call, holding the whole set, so the size counts calls and not windows.
    std::vector<Sources> stopIfTerminated;
    std::vector<CaptureSource> resumeRequests;
    int cancelledRefreshes = 0;
    // What the next resume request is told; false means the session refuses the source.
    bool resumeAnswer = true;
    bool holdResume = false;
    // Filled by a request made while holdResume is set. There is room for one, so a second held
    // request would replace the first promise.
    std::optional<Promise<bool>> heldResume;

    void safelyStopAfterStreamInterruption(const CaptureSource& source) override {
        stoppedAfterInterruption.push_back(source);
    }
    // Not a coroutine itself, so the request is recorded as soon as the call is made. Only the
    // returned task has to wait.
    Task<void> safelyStopIfActiveSourceTerminated(std::unordered_set<CaptureSource> terminated) override {
        stopIfTerminated.push_back(terminated);
        return stopTask(weak_from_this());
    }
    Task<bool> resumeInterruptedSource(CaptureSource source) override {
        resumeRequests.push_back(source);
        if (holdResume) {
            heldResume.emplace();
            return resumeTask(weak_from_this(), heldResume->future());
        }
        return resumeTask(weak_from_this(), readyFuture(resumeAnswer));
    }
    void cancelSourceRefresh() override { ++cancelledRefreshes; }

private:
    static Task<void> stopTask(std::weak_ptr<RecordingSession> weak) {
        co_await hop();
        alive(weak);
    }
    // Static and given a weak pointer, so a waiting task does not keep the session alive. The
    // check follows the await because the session may go away during it; the answer is then never
    // delivered.
    static Task<bool> resumeTask(std::weak_ptr<RecordingSession> weak, Future<bool> answer) {
        bool value = co_await std::move(answer);
        alive(weak);
        co_return value;
    }
};

// Members are built in the order they are declared, so the coordinator comes after the four
// partners it receives. The queue comes first and is therefore destroyed last.
struct CoordinatorTest : ::testing::Test {
    ManualMainQueue q;
    std::shared_ptr<ScriptedLister> lister = std::make_shared<ScriptedLister>();
    std::shared_ptr<ScriptedChecker> checker = std::make_shared<ScriptedChecker>();
    std::shared_ptr<ScriptedLock> lock = std::make_shared<ScriptedLock>();
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<SourceVisibilityCoordinator> coordinator =
        std::make_shared<SourceVisibilityCoordinator>(lister, checker, lock, session);

    // By default windows 7 and 8 are remembered, and they are ticked together with display 1. 4711
    // is the excluded window number that has to arrive at the lister unchanged.
    Task<RefreshResult> refresh(std::vector<ManualWindowSelection> selections = {S7, S8},
                                std::vector<CaptureSource> selected = {D1, W7, W8}) {
        return coordinator->refresh(std::move(selections), std::move(selected), {4711});
    }
    // Suits refreshes that can finish by themselves. With a held listing or resume the queue goes
    // idle before the task is done, so those tests start the task by hand.
    RefreshResult run(Task<RefreshResult> task) {
        task.startInPlace();
        q.runUntilIdle();
        EXPECT_TRUE(task.isDone());
        return task.result();
    }
    // On failure it reports the error and returns an empty refresh, so that the caller does not
    // read a value that is not there.
    SourceVisibilityRefresh runOk(Task<RefreshResult> task) {
        auto r = run(std::move(task));
        EXPECT_TRUE(r.ok() && r->has_value());
        return r.ok() && r->has_value() ? std::move(**r) : SourceVisibilityRefresh{};
    }
};

}  // namespace

// ---- SourceVisibilityCoordinator ----

TEST_F(CoordinatorTest, VerdictsSortRememberedWindowsAndATerminatedOneAsksForASafeStop) {
    lister->setOnScreen({D1, W7});
    // One window for each verdict. Temporarily unavailable and unknown end up in the same set,
    // since neither proves that the window is gone; only terminated leads to a stop.
    checker->verdicts = {{7, WindowExistence::exists},
                         {8, WindowExistence::temporarilyUnavailable},
                         {9, WindowExistence::unknown},
                         {10, WindowExistence::terminated}};
    lock->value = SessionLockState::unlocked;
    const ManualWindowSelection s10{10, {45, "/usr/bin/gone"}};

    // Windows 9 and 10 are not among the ticked sources, yet both are judged: the remembered
    // selections decide which windows are looked at.
    auto r = runOk(refresh({S7, S8, S9, s10}));

    EXPECT_EQ(r.snapshot.onScreenSources, (Sources{D1, W7}));
    EXPECT_EQ(r.terminatedSources, Sources{CaptureSource::window(10)});
    EXPECT_EQ(r.unavailableSources, (Sources{W8, W9}));
    EXPECT_EQ(session->stopIfTerminated, std::vector<Sources>{Sources{CaptureSource::window(10)}});
    EXPECT_EQ(lister->fetches, std::vector<std::unordered_set<std::uint32_t>>{{4711}});
    ASSERT_EQ(checker->asked.size(), 4u);
    EXPECT_EQ(checker->asked[0], std::make_pair(7u, SessionLockState::unlocked));
    EXPECT_FALSE(coordinator->isRefreshing());

    // With no verdicts scripted each window exists, so the call count stays at the 1 from the
    // first refresh.
    checker->verdicts.clear();
    runOk(refresh());
    EXPECT_EQ(session->stopIfTerminated.size(), 1u) << "no safe stop without a terminated window";
}

TEST_F(CoordinatorTest, ASecondRefreshWhileOneRunsGivesNothingAtOnce) {
    lister->hold = true;
    auto first = refresh();
    first.startInPlace();
    q.runUntilIdle();
    EXPECT_TRUE(coordinator->isRefreshing());

    auto second = refresh();
    second.startInPlace();
    // The queue has not run since the second refresh started, so being done here proves that it
    // waited for nothing.
    ASSERT_TRUE(second.isDone()) << "without waiting";
    auto none = second.result();
    ASSERT_TRUE(none.ok());
    // Success without a value means that a refresh was already running, which sets it apart from a
    // failed one.
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(lister->fetches.size(), 1u);

    lister->releaseFirst();
    q.runUntilIdle();
    ASSERT_TRUE(first.isDone());
    EXPECT_TRUE(first.result()->has_value());
    EXPECT_FALSE(coordinator->isRefreshing());
}

TEST_F(CoordinatorTest, AFailedFetchFailsTheRefreshAndTheNextOneRuns) {
    // Set up before the failure to show that an interrupted source goes on waiting when no
    // snapshot could be fetched.
    coordinator->handleStreamInterruption(W7);
    lister->answer = PlatformError{"com.example.capture", -3801, "no"};
    auto r = run(refresh());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (PlatformError{"com.example.capture", -3801, ""}));
    EXPECT_FALSE(coordinator->isRefreshing());
    // The fetch comes before the judging, so its failure leaves the windows unjudged.
    EXPECT_TRUE(checker->asked.empty());
    EXPECT_EQ(coordinator->interruptedSource(), W7);

    lister->setOnScreen({D1});
    EXPECT_TRUE(run(refresh()).ok());
    EXPECT_EQ(lister->fetches.size(), 2u);
}

TEST_F(CoordinatorTest, AnInterruptedSourceThatIsVisibleAndTickedIsResumedUntilTheSessionTakesIt) {
    coordinator->handleStreamInterruption(D1);
    EXPECT_EQ(session->stoppedAfterInterruption, std::vector<CaptureSource>{D1});
    lister->setOnScreen({D1});

    // A refusal must not clear the interruption, or the next refresh would have nothing to try
    // again.
    session->resumeAnswer = false;
    runOk(refresh());
    EXPECT_EQ(coordinator->interruptedSource(), D1) << "still waiting after a refusal";

    session->resumeAnswer = true;
    runOk(refresh());
    // One request per refresh: the refused one and the accepted one. The third refresh below adds
    // none, because the accepted source is no longer marked as interrupted.
    EXPECT_EQ(session->resumeRequests, (std::vector<CaptureSource>{D1, D1}));
    EXPECT_FALSE(coordinator->interruptedSource().has_value());

    runOk(refresh());
    EXPECT_EQ(session->resumeRequests.size(), 2u);
}

TEST_F(CoordinatorTest, AnInterruptedSourceWaitsWhileItIsNotVisibleOrNotTicked) {
    // Each row breaks one condition for resuming: being on screen, being judged to exist, having a
    // remembered selection, or being ticked. Window 9 fails the third because only S7 and S8 are
    // passed to the refresh.
    struct Row {
        const char* behaviour;
        CaptureSource interrupted;
        Sources onScreen;
        std::map<std::uint32_t, WindowExistence> verdicts;
        std::vector<CaptureSource> selected;
    };
    const std::vector<Row> rows{
        {"a minimised window is not on screen", W7, {D1}, {}, {W7}},
        {"a window on screen that cannot be judged now",
         W7, {D1, W7}, {{7, WindowExistence::temporarilyUnavailable}}, {W7}},
        {"a window on screen without a remembered selection", W9, {D1, W9}, {}, {W9}},
        {"a display that is gone", CaptureSource::display(2), {D1}, {}, {CaptureSource::display(2)}},
        {"a visible source that is no longer ticked", D1, {D1}, {}, {W7}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        // The rows share one session, so earlier requests are cleared. The interrupted source
        // needs no reset, as the next interruption replaces it.
        session->resumeRequests.clear();
        coordinator->handleStreamInterruption(row.interrupted);
        lister->setOnScreen(row.onScreen);
        checker->verdicts = row.verdicts;
        runOk(refresh({S7, S8}, row.selected));
        EXPECT_TRUE(session->resumeRequests.empty());
        EXPECT_EQ(coordinator->interruptedSource(), row.interrupted);
    }
    // Waiting is no reason to cancel a refresh of the source; that happens when the interrupted
    // source is forgotten.
    EXPECT_EQ(session->cancelledRefreshes, 0);
}

TEST_F(CoordinatorTest, AnInterruptedWindowJudgedTerminatedIsForgottenAndTheRefreshCancelled) {
    coordinator->handleStreamInterruption(W7);
    // Window 7 is still on screen in the snapshot, so the test shows that the verdict outweighs
    // the listing.
    lister->setOnScreen({D1, W7});
    checker->verdicts = {{7, WindowExistence::terminated}};
    auto r = runOk(refresh());
    EXPECT_EQ(r.terminatedSources, Sources{W7});
    EXPECT_EQ(session->stopIfTerminated.size(), 1u);
    EXPECT_FALSE(coordinator->interruptedSource().has_value());
    EXPECT_EQ(session->cancelledRefreshes, 1);
    EXPECT_TRUE(session->resumeRequests.empty());
}

TEST_F(CoordinatorTest, UntickingTheInterruptedSourceForgetsItAtOnce) {
    coordinator->selectedSourcesDidChange({});
    EXPECT_EQ(session->cancelledRefreshes, 0) << "nothing interrupted, nothing to cancel";

    coordinator->handleStreamInterruption(W7);
    coordinator->selectedSourcesDidChange({D1, W7});
    EXPECT_EQ(coordinator->interruptedSource(), W7);
    // No refresh runs in this test: the change of selection alone clears the source and cancels
    // its refresh.
    coordinator->selectedSourcesDidChange({D1});
    EXPECT_FALSE(coordinator->interruptedSource().has_value());
    EXPECT_EQ(session->cancelledRefreshes, 1);
}

TEST_F(CoordinatorTest, TheRefreshGuardCoversTheAwaitedResume) {
    coordinator->handleStreamInterruption(D1);
    lister->setOnScreen({D1});
    session->holdResume = true;
    auto first = refresh();
    first.startInPlace();
    q.runUntilIdle();
    ASSERT_EQ(session->resumeRequests.size(), 1u);
    // The listing has long been answered; what keeps the refresh open is the resume that the
    // session has not answered yet.
    EXPECT_TRUE(coordinator->isRefreshing());

    auto second = refresh();
    second.startInPlace();
    ASSERT_TRUE(second.isDone());
    EXPECT_FALSE(second.result()->has_value());

    // Another source is interrupted while the resume is under way: it is not forgotten.
    coordinator->handleStreamInterruption(W7);
    // This answer is about display 1. Clearing the interrupted source without comparing it would
    // lose window 7, which was interrupted in the meantime.
    session->heldResume->resolve(true);
    q.runUntilIdle();
    ASSERT_TRUE(first.isDone());
    EXPECT_FALSE(coordinator->isRefreshing());
    EXPECT_EQ(coordinator->interruptedSource(), W7);
}

TEST_F(CoordinatorTest, WithoutASessionCallsAreSkippedAndTheRefreshStillAnswers) {
    coordinator->handleStreamInterruption(D1);
    // Drops the only owning reference. The coordinator does not keep the session alive, so its
    // later calls find none.
    session.reset();
    coordinator->handleStreamInterruption(W7);
    EXPECT_EQ(coordinator->interruptedSource(), W7);
    lister->setOnScreen({D1, W7});
    checker->verdicts = {{8, WindowExistence::terminated}};
    auto r = runOk(refresh());
    // The verdict is still reported to the caller, although there is no session left to ask for a
    // stop.
    EXPECT_EQ(r.terminatedSources, Sources{W8});
    EXPECT_EQ(coordinator->interruptedSource(), W7) << "not resumed without a session to resume it";
    coordinator->selectedSourcesDidChange({});
    EXPECT_FALSE(coordinator->interruptedSource().has_value());
}

TEST_F(CoordinatorTest, ASessionThatGoesAwayDuringItsCallDoesNotEndTheRefresh) {
    coordinator->handleStreamInterruption(D1);
    lister->setOnScreen({D1});
    session->holdResume = true;
    auto task = refresh();
    task.startInPlace();
    q.runUntilIdle();
    ASSERT_TRUE(session->heldResume.has_value());
    // The promise belongs to the session and would be destroyed with it. Moving it out lets the
    // answer arrive after the session has gone, which is the moment resumeTask has to notice.
    auto promise = std::move(*session->heldResume);
    session.reset();
    promise.resolve(true);
    q.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    EXPECT_TRUE(task.result()->has_value());
    EXPECT_FALSE(coordinator->isRefreshing());
    EXPECT_EQ(coordinator->interruptedSource(), D1) << "no answer counts as still waiting";
}

TEST_F(CoordinatorTest, ACoordinatorDestroyedMidRefreshEndsItQuietly) {
    lister->hold = true;
    auto task = refresh();
    task.startInPlace();
    q.runUntilIdle();
    // The pending refresh must not keep its coordinator alive. When the listing answers, the task
    // ends as cancelled instead of going on with an object that no longer exists.
    coordinator.reset();
    lister->releaseFirst();
    q.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    EXPECT_TRUE(task.wasCancelled());
}

namespace {
// The coroutine holds the coordinator itself, so the refresh cannot end because its owner went
// away. The flag belongs to the caller and has to outlive the task.
Task<void> refreshAndForget(std::shared_ptr<SourceVisibilityCoordinator> coordinator, bool* finished) {
    // Built outside the co_await: GCC 12 rejects braced lists inside one.
    auto task = coordinator->refresh(std::vector<ManualWindowSelection>(1, S7), std::vector<CaptureSource>(1, W7), {});
    co_await std::move(task);
    *finished = true;
}
}  // namespace

TEST_F(CoordinatorTest, AListingThatNeverAnswersDoesNotBlockLaterRefreshes) {
    lister->hold = true;
    bool finished = false;
    // A spawned task leaves no handle to ask, so the flag is the only sign of whether the code
    // after the await ran.
    spawn(refreshAndForget(coordinator, &finished));
    q.runUntilIdle();
    ASSERT_TRUE(coordinator->isRefreshing());
    lister->held.clear();  // the service drops the request without an answer
    q.runUntilIdle();
    EXPECT_FALSE(finished);
    // The guard has to be released even though the refresh never reached its end; otherwise later
    // refreshes would be turned away with an empty result for good.
    EXPECT_FALSE(coordinator->isRefreshing());

    lister->hold = false;
    lister->setOnScreen({D1});
    EXPECT_TRUE(runOk(refresh()).snapshot.onScreenSources.contains(D1));
}

// ---- WindowServerExistenceChecker ----

namespace {

// The checker starts observing the workspace when it is built, before SetUp fills the server. The
// workspace is built over that same server, so both describe one desktop.
struct CheckerTest : ::testing::Test {
    ManualMainQueue q;
    std::shared_ptr<FakeWindowServer> server = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(server);
    WindowServerExistenceChecker checker{server, workspace};

    void SetUp() override {
        server->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
        server->addApplication({.processID = 43, .bundleIdentifier = "/usr/bin/viewer", .name = "Viewer"});
        server->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(0, 0, 800, 600), .name = "doc"});
        server->addWindow({.number = 8, .ownerPID = 43, .bounds = Rect(0, 0, 800, 600), .name = "pic"});
    }
    WindowExistence judge(const ManualWindowSelection& s, SessionLockState lock = SessionLockState::unlocked) {
        return checker.existence(s, lock);
    }
};

}  // namespace

TEST_F(CheckerTest, DecisionTableInOrder) {
    // The script changes a server that holds only application 42 and its window 7, and the
    // selection is then judged against the result.
    struct Row {
        const char* behaviour;
        void (*script)(FakeWindowServer&);
        ManualWindowSelection selection;
        SessionLockState lock;
        WindowExistence verdict;
    };
    using enum WindowExistence;
    // The lock state comes first: with the window removed, the verdict is temporarilyUnavailable
    // when locked, unknown when the state is unknown, and terminated only when unlocked. After
    // that the window must be listed with a readable owner, and that owner must match in both
    // process and bundle identifier.
    const std::vector<Row> rows{
        {"a window of its recorded owner exists", [](FakeWindowServer&) {}, S7, SessionLockState::unlocked, exists},
        {"a minimised window exists", [](FakeWindowServer& s) { s.window(7)->isOnScreen = false; }, S7,
         SessionLockState::unlocked, exists},
        {"locked: never condemned, even when the window is gone", [](FakeWindowServer& s) { s.removeWindow(7); }, S7,
         SessionLockState::locked, temporarilyUnavailable},
        {"lock state unknown: cannot be judged", [](FakeWindowServer& s) { s.removeWindow(7); }, S7,
         SessionLockState::unknown, unknown},
        {"a window no longer listed is gone", [](FakeWindowServer& s) { s.removeWindow(7); }, S7,
         SessionLockState::unlocked, terminated},
        {"a desktop element is not looked for", [](FakeWindowServer& s) { s.window(7)->isDesktopElement = true; }, S7,
         SessionLockState::unlocked, terminated},
        {"an unreadable list never condemns", [](FakeWindowServer& s) { s.setWindowListUnreadable(true); }, S7,
         SessionLockState::unlocked, temporarilyUnavailable},
        {"a window without a readable owner is out of sight for now",
         [](FakeWindowServer& s) { s.window(7)->ownerUnreadable = true; }, S7, SessionLockState::unlocked,
         temporarilyUnavailable},
        {"a window number that now belongs to another process is gone",
         [](FakeWindowServer& s) { s.window(7)->ownerPID = 43; }, S7, SessionLockState::unlocked, terminated},
        {"an application restarted under the same bundle identifier: the old run is gone",
         [](FakeWindowServer& s) {
             s.removeApplication(42);
             // The bundle identifier is the recorded one, but process 50 is not process 42, so the
             // new run does not inherit the old selection.
             s.addApplication({.processID = 50, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
         },
         S7, SessionLockState::unlocked, terminated},
        {"a process identifier that now belongs to another application is gone",
         [](FakeWindowServer& s) { s.addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/other"}); }, S7,
         SessionLockState::unlocked, terminated},
        {"an owner without a bundle identifier is not the recorded one",
         [](FakeWindowServer& s) { s.addApplication({.processID = 42, .name = "anonymous"}); }, S7,
         SessionLockState::unlocked, terminated},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        // Scripts change the server, so each row gets its own. The workspace can be shared because
        // no row reports a termination through it.
        auto fresh = std::make_shared<FakeWindowServer>();
        fresh->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
        fresh->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(0, 0, 800, 600), .name = "doc"});
        row.script(*fresh);
        WindowServerExistenceChecker c(fresh, workspace);
        EXPECT_EQ(c.existence(row.selection, row.lock), row.verdict);
        // Only the unlocked rows fix the number of queries, at exactly one; for the other lock
        // states the table leaves it open.
        if (row.lock == SessionLockState::unlocked) {
            EXPECT_EQ(fresh->windowListOptionsQueried(), std::vector<std::uint32_t>{16});
        }
    }
}

TEST_F(CheckerTest, AnOwnerSeenTerminatingIsGoneEvenWhileItsWindowIsStillListed) {
    workspace->fireTermination({42, "/usr/bin/editor", "Editor"});
    // Without a bundle identifier no owner identity can be formed, so this notice leaves nothing
    // to compare with window 8.
    workspace->fireTermination({43, std::nullopt, "no bundle"});
    EXPECT_EQ(judge(S7), WindowExistence::exists) << "applied one main-queue hop later";
    q.runUntilIdle();
    // The server still lists window 7 under process 42, so the verdict comes from the recorded
    // termination alone.
    EXPECT_EQ(judge(S7), WindowExistence::terminated);
    // The lock state is looked at even before the recorded terminations.
    EXPECT_EQ(judge(S7, SessionLockState::locked), WindowExistence::temporarilyUnavailable);
    EXPECT_EQ(judge(S8), WindowExistence::exists) << "an application without a bundle identifier is not recorded";
    EXPECT_EQ(checker.terminatedOwners(), std::unordered_set<WindowOwnerIdentity>{S7.owner});
}

TEST_F(CheckerTest, StopsObservingWhenDestroyed) {
    {
        // The fixture's own checker observes already, hence 2 here and 1 after the block.
        WindowServerExistenceChecker other(server, workspace);
        EXPECT_EQ(workspace->terminationObserverCount(), 2u);
    }
    EXPECT_EQ(workspace->terminationObserverCount(), 1u);
    workspace->quitApplication(43);
    q.runUntilIdle();  // a notice posted for a destroyed checker is dropped safely
}

// ---- WorkspaceSessionLockMonitor ----

TEST(WorkspaceSessionLockMonitor, StartsFromTheSessionStateAndFollowsEachEventOneHopLater) {
    ManualMainQueue q;
    using enum SessionLockState;
    const std::vector<std::pair<InitialSessionState, SessionLockState>> initial{
        {InitialSessionState::active, unlocked}, {InitialSessionState::locked, locked},
        {InitialSessionState::unknown, unknown}};
    for (auto& [session, expected] : initial) {
        auto ws = std::make_shared<FakeWorkspace>();
        ws->setInitialSessionState(session);
        // The queue has not run, so the state must be read during construction and not through an
        // event.
        EXPECT_EQ(WorkspaceSessionLockMonitor(ws).state(), expected);
    }

    auto ws = std::make_shared<FakeWorkspace>();
    auto monitor = std::make_unique<WorkspaceSessionLockMonitor>(ws);
    // The steps build on each other because one monitor goes through them all. Waking gives
    // unknown, as it does not show whether the session is still locked; only a later active event
    // gives unlocked. The repeated sleep must leave the state locked.
    const std::vector<std::pair<SessionEvent, SessionLockState>> transitions{
        {SessionEvent::sessionResignedActive, locked},   {SessionEvent::screensDidWake, unknown},
        {SessionEvent::sessionBecameActive, unlocked},   {SessionEvent::screensDidSleep, locked},
        {SessionEvent::applicationBecameActive, unlocked}, {SessionEvent::screensDidSleep, locked},
        {SessionEvent::screensDidSleep, locked},         {SessionEvent::sessionBecameActive, unlocked},
    };
    for (auto& [event, expected] : transitions) {
        const SessionLockState before = monitor->state();
        ws->fireSessionEvent(event);
        // The event has been sent but the queue has not run, so the old state must still hold.
        EXPECT_EQ(monitor->state(), before);
        q.runUntilIdle();
        EXPECT_EQ(monitor->state(), expected) << static_cast<int>(event);
    }

    // The event is still waiting in the queue when the monitor is destroyed, so the final run must
    // cope with a receiver that is gone.
    ws->fireSessionEvent(SessionEvent::screensDidSleep);
    monitor.reset();
    EXPECT_EQ(ws->sessionObserverCount(), 0u);
    q.runUntilIdle();
}

// ---- TimerSourceRefreshScheduler ----

namespace {

struct SchedulerTest : ::testing::Test {
    ManualMainQueue q;
    TimerSourceRefreshScheduler scheduler;
    int started = 0;
    int finished = 0;
    std::deque<Promise<int>> pending;  // runs that wait until released, when holding
    bool holdRuns = false;

    // Counts on entry and again after the wait, so the difference between started and finished is
    // the number of runs under way.
    static Task<void> operation(SchedulerTest* t, Future<int> wait) {
        ++t->started;
        co_await std::move(wait);
        ++t->finished;
    }
    // holdRuns is read at each run, not when the operation is made. The function keeps a pointer
    // to the fixture and must not outlive it.
    std::function<Task<void>()> op() {
        return [this] {
            if (!holdRuns) return operation(this, readyFuture(0));
            pending.emplace_back();
            return operation(this, pending.back().future());
        };
    }
};

}  // namespace

TEST_F(SchedulerTest, FirstRunComesOneIntervalAfterSchedulingAndRunsRepeat) {
    EXPECT_FALSE(scheduler.isScheduled());
    scheduler.schedule(5, op());
    EXPECT_TRUE(scheduler.isScheduled());
    // Stopping at 4.999 and adding 0.001 shows that the first run comes at the interval and not
    // before. The ten seconds after that bring the ticks at 10 and 15, three runs in all.
    q.advance(4.999);
    EXPECT_EQ(started, 0);
    q.advance(0.001);
    EXPECT_EQ(finished, 1);
    q.advance(10);
    EXPECT_EQ(finished, 3);
}

TEST_F(SchedulerTest, SchedulingTwiceLeavesOneScheduleTimedFromTheSecondCall) {
    scheduler.schedule(5, op());
    q.advance(3);
    // Called at 3 seconds, so the first run is due at 8 and the next at 13. Had the old schedule
    // survived, a run would already have started at 5.
    scheduler.schedule(5, op());
    EXPECT_EQ(q.pendingTimers(), 1u);
    q.advance(4.999);
    EXPECT_EQ(started, 0);
    q.advance(0.001);
    EXPECT_EQ(started, 1);
    q.advance(5);
    EXPECT_EQ(started, 2);
}

TEST_F(SchedulerTest, ATickDoesNotWaitForThePreviousRun) {
    holdRuns = true;
    scheduler.schedule(5, op());
    // Ticks at 5 and 10 each start a run, although the first is still waiting for its promise.
    q.advance(10);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(finished, 0);
    for (auto& p : pending) p.resolve(0);
    q.runUntilIdle();
    EXPECT_EQ(finished, 2);
}

TEST_F(SchedulerTest, CancelStopsFurtherRunsButNotOneUnderWay) {
    holdRuns = true;
    scheduler.schedule(5, op());
    q.advance(5);
    scheduler.cancel();
    // Cancelling again with nothing scheduled has to change nothing.
    scheduler.cancel();
    EXPECT_FALSE(scheduler.isScheduled());
    EXPECT_EQ(q.pendingTimers(), 0u);
    // The run that began at 5 still finishes after the cancel, while the 20 seconds that follow
    // start no other.
    pending.front().resolve(0);
    q.advance(20);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
}

TEST_F(SchedulerTest, AnOperationMayCancelItsOwnSchedule) {
    // The schedule is cancelled from inside its own tick, and the task returned afterwards must
    // still run to its end. Left alone, the schedule would have run four times in 20 seconds.
    scheduler.schedule(5, [this] {
        scheduler.cancel();
        return operation(this, readyFuture(0));
    });
    q.advance(20);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(scheduler.isScheduled());
}

TEST_F(SchedulerTest, AZeroOrInvalidIntervalStillLeavesTimeBetweenRuns) {
    // NaN compares false with each number, so a simple check for "too small" can let it through;
    // it needs a row of its own.
    for (double interval : {0.0, -1.0, std::nan("")}) {
        started = 0;
        scheduler.schedule(interval, op());
        q.runUntilIdle();  // would never return if a tick were due at once again
        EXPECT_EQ(started, 0);
        // Three and a half intervals give ticks at 1, 2 and 3. The extra half keeps the count
        // clear of rounding at the edge.
        q.advance(TimerSourceRefreshScheduler::minimumInterval * 3.5);
        EXPECT_EQ(started, 3);
    }
}

// ---- Together over the fake desktop ----

TEST(SourceVisibilityOnTheDesktop, ALockedOrWakingSessionCondemnsNoWindow) {
    ManualMainQueue q;
    auto server = std::make_shared<FakeWindowServer>();
    auto workspace = std::make_shared<FakeWorkspace>(server);
    server->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
    // Only window 7 is on the server. S8 is remembered all the same, so window 8 would be
    // condemned at once if the lock state did not hold that back.
    server->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(0, 0, 800, 600), .name = "doc"});
    auto lister = std::make_shared<ScriptedLister>();
    lister->setOnScreen({D1});
    auto session = std::make_shared<RecordingSession>();
    auto monitor = std::make_shared<WorkspaceSessionLockMonitor>(workspace);
    auto coordinator = std::make_shared<SourceVisibilityCoordinator>(
        lister, std::make_shared<WindowServerExistenceChecker>(server, workspace), monitor, session);
    // Reads the result without checking it, so it suits only a refresh that succeeds while no
    // other is running.
    auto refresh = [&]() {
        auto task = coordinator->refresh({S7, S8}, {W7, W8}, {});
        task.startInPlace();
        q.runUntilIdle();
        return std::move(**task.result());
    };

    workspace->fireSessionEvent(SessionEvent::sessionResignedActive);
    // The monitor takes up an event one queue run later; without this the refresh would still see
    // the earlier state.
    q.runUntilIdle();
    auto locked = refresh();
    EXPECT_EQ(locked.unavailableSources, (Sources{W7, W8}));
    EXPECT_TRUE(locked.terminatedSources.empty());

    // Waking makes the lock state unknown. Both windows then count as unavailable, just as they
    // did while locked, and no stop is requested.
    workspace->fireSessionEvent(SessionEvent::screensDidWake);
    q.runUntilIdle();
    auto waking = refresh();
    EXPECT_EQ(waking.unavailableSources, (Sources{W7, W8}));
    EXPECT_TRUE(waking.terminatedSources.empty());
    EXPECT_TRUE(session->stopIfTerminated.empty());

    workspace->fireSessionEvent(SessionEvent::sessionBecameActive);
    q.runUntilIdle();
    auto unlocked = refresh();
    EXPECT_TRUE(unlocked.unavailableSources.empty());
    EXPECT_EQ(unlocked.terminatedSources, Sources{W8}) << "window 8 was never there";
    EXPECT_EQ(session->stopIfTerminated, std::vector<Sources>{Sources{W8}});

    workspace->quitApplication(42);
    q.runUntilIdle();
    // Window 7 joins window 8 once its application has quit, because nothing holds back the
    // verdict in an unlocked session.
    EXPECT_EQ(refresh().terminatedSources, (Sources{W7, W8}));
}
