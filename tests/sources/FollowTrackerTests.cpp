/*
 * Checks the path from pointer position and frontmost application to the display or source that
 * gets shared, against a fake window server and workspace. ScreenGeometry maps a point to a
 * screen. ActiveDisplayTracker and ActiveSourceResolver build on that choice, and publish the
 * outcome as an observable value. Events pass through the fake workspace and are acted on after a
 * quiet time, which elapses when a test advances the manual queue, so a test has to call start,
 * send events and then advance. Screen frames and the pointer have y growing upwards, window
 * bounds have y growing downwards, and the expected displays depend on turning one into the other.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "fakes/FakeWindowServer.h"
#include "fakes/FakeWorkspace.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"
#include "sources/ScreenGeometry.h"
#include "support/ManualMainQueue.h"

using namespace panecast;

namespace {

// Quiet time in seconds. Bursts below step by 0.1 s to stay under it, and sums such as 0.149 and
// 0.151 land just before and just after it, so changing this value breaks those steps.
constexpr double kDebounce = 0.15;

// Display 1 is the primary monitor, 1920 x 1080; display 2 stands to its right and reaches
// higher (1280 x 1440); display 3 is below.
// In window-server space (top-left origin of the primary) display 2 spans y -360...1080 and
// display 3 spans y 1080...2160.
struct Desktop {
    // Has to be declared before workspace, whose initializer reads it: members are initialized in
    // declaration order.
    std::shared_ptr<FakeWindowServer> server = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(server);

    // Frames here have y growing upwards, so display 3 below the primary starts at -1080. The
    // primary goes in first because window centres are turned about its height of 1080. The
    // pointer starts on display 1, which is what tests that don't move it rely on.
    Desktop() {
        server->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Primary"});
        server->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1440), .name = "Tall"});
        server->addScreen({.displayNumber = 3, .frame = Rect(0, -1080, 1920, 1080), .name = "Below"});
        server->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
        server->addApplication({.processID = 43, .bundleIdentifier = "/usr/bin/viewer", .name = "Viewer"});
        server->setMouseLocation(onDisplay(1));
    }
    // Gives a point well inside a display, in the y-up space of the screen frames. Any number
    // other than 1 or 2 yields the point on display 3.
    static Point onDisplay(std::uint32_t display) {
        switch (display) {
            case 1: return {500, 500};
            case 2: return {2500, 700};
            default: return {500, -500};
        }
    }
};

// Collects the values a Published delivers, beginning with the one it holds at subscription, so
// expected lists for a fresh tracker or resolver start with an absent value. The callback captures
// this, so a Recorder must stay where it was built and not be copied or moved. The token is
// declared after values and is therefore destroyed first.
template <class T>
struct Recorder {
    std::vector<T> values;
    Subscription token;
    explicit Recorder(Published<T>& published) {
        token = published.subscribe([this](const T& v) { values.push_back(v); });
    }
};

using Displays = std::vector<std::optional<std::uint32_t>>;
using Sources = std::vector<std::optional<CaptureSource>>;

}  // namespace

// ---- ScreenGeometry ----

TEST(ScreenGeometry, AScreenHoldsItsLeftAndBottomEdgesButNotItsRightAndTopEdges) {
    Desktop d;
    const auto screens = d.server->screens();
    struct Row {
        Point point;
        std::optional<std::uint32_t> display;
    };
    // Points sit on or half a unit beside the edges. (0, 0) lies on the top edge of display 3 and
    // the bottom edge of display 1, and belongs to 1 because top edges are excluded. In the same
    // way (1920, 500) leaves display 1 on its right and enters display 2 on its left.
    const std::vector<Row> rows{
        {{0, 0}, 1},          {{1919.5, 1079.5}, 1}, {{1920, 500}, 2},          {{500, 1080}, std::nullopt},
        {{3199, 1439}, 2},    {{3200, 100}, std::nullopt}, {{0, -1080}, 3},     {{-0.5, 10}, std::nullopt},
    };
    for (auto& row : rows) {
        auto s = ScreenGeometry::screen(row.point, screens);
        // A point on no screen and a screen without a number both come out as absent here.
        EXPECT_EQ(s ? ScreenGeometry::displayID(*s) : std::nullopt, row.display) << row.point;
    }
}

TEST(ScreenGeometry, OverlappingScreensAreTriedInListOrder) {
    // Both screens have the same frame, so list position is the one thing that can decide between
    // them.
    std::vector<Screen> screens{{Rect(0, 0, 100, 100), {}, "a", 1, 7}, {Rect(0, 0, 100, 100), {}, "b", 1, 8}};
    EXPECT_EQ(ScreenGeometry::screen({5, 5}, screens)->localizedName, "a");
    EXPECT_FALSE(ScreenGeometry::screen({5, 5}, {}).has_value());
}

TEST(ScreenGeometry, DisplayUnderMouseFallsBackToTheMainScreen) {
    Desktop d;
    // Index 1 is display 2, which differs from the first screen, so a fallback to the head of the
    // list would show up.
    d.server->setMainScreenIndex(1);
    d.server->setMouseLocation(Desktop::onDisplay(3));
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*d.server), 3u);

    d.server->setMouseLocation({500, 1080});  // the top row of the primary lies outside it
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*d.server), 2u) << "the main screen's display";

    // The pointer will stand on the numberless screen while the main screen is still index 1, the
    // one numbered 9. Finding a screen is not enough: without a number it falls through to the
    // main screen.
    d.server->setScreens({{Rect(0, 0, 1920, 1080), {}, "numberless", 1, std::nullopt},
                          {Rect(1920, 0, 100, 100), {}, "main", 1, 9}});
    d.server->setMouseLocation({10, 10});
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*d.server), 9u) << "a screen without a number is skipped";

    // Now the main screen is the numberless one as well, so neither step yields a display.
    d.server->setMainScreenIndex(0);
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*d.server), std::nullopt);
    d.server->clearScreens();
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*d.server), std::nullopt);
}

// ---- ActiveDisplayTracker ----

TEST(ActiveDisplayTracker, ManualModePublishesNothingAndWatchesNothing) {
    ManualMainQueue q;
    Desktop d;
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::manual, kDebounce, d.server, d.workspace);
    Recorder rec(tracker->currentDisplay());
    tracker->start();
    // Both kinds of event are sent, and time runs well past the debounce, so a watcher or timer
    // left over from either would show.
    d.workspace->moveMouse(Desktop::onDisplay(2));
    d.workspace->activateApplication(42);
    q.advance(1);
    EXPECT_EQ(rec.values, Displays{std::nullopt}) << "only the value at subscription";
    EXPECT_EQ(d.workspace->mouseMonitorCount() + d.workspace->activationObserverCount(), 0u);
    EXPECT_FALSE(tracker->isWatching());
    EXPECT_EQ(d.server->windowListQueryCount(), 0);
}

// Each move restarts the quiet time. The moves come 0.1 s apart, less than 0.15 s, so no recompute
// falls due during the burst, and the one that follows reads where the pointer ended.
TEST(ActiveDisplayTracker, MouseBurstGivesOneRecomputeOneDebounceAfterTheLastMove) {
    ManualMainQueue q;
    Desktop d;
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::mouse, kDebounce, d.server, d.workspace);
    Recorder rec(tracker->currentDisplay());
    tracker->start();
    // start publishes at once, without waiting for the debounce: the absent value from
    // subscription, then display 1.
    EXPECT_EQ(rec.values, (Displays{std::nullopt, 1u}));
    EXPECT_EQ(d.workspace->mouseMonitorCount(), 1u);
    EXPECT_EQ(d.workspace->activationObserverCount(), 0u);

    // Every 0.1 s for two seconds, back and forth between displays 1 and 2, ending on 3.
    for (int i = 0; i < 20; ++i) {
        d.workspace->moveMouse(Desktop::onDisplay(i == 19 ? 3 : (i % 2 ? 1 : 2)));
        q.advance(0.1);
        ASSERT_EQ(rec.values.size(), 2u) << "nothing is recomputed while the pointer keeps moving";
    }
    // The loop already advanced 0.1 s after the last move, so this makes 0.149 s, just short of
    // the debounce. The next step of 0.002 s makes 0.151 s and crosses it.
    q.advance(0.049);
    EXPECT_EQ(rec.values.size(), 2u);
    q.advance(0.002);
    EXPECT_EQ(rec.values, (Displays{std::nullopt, 1u, 3u}));
    EXPECT_EQ(d.server->windowListQueryCount(), 0) << "mouse mode never reads the window list";

    // A move that ends on the display already published publishes nothing.
    d.workspace->moveMouse(Desktop::onDisplay(3));
    q.advance(1);
    EXPECT_EQ(rec.values.size(), 3u);
}

// The recompute after a burst drops an unchanged display, but start publishes regardless, so a
// subscriber hears the current display on every start. Here 1 arrives twice.
TEST(ActiveDisplayTracker, StartAlwaysPublishesEvenWhenTheDisplayIsUnchanged) {
    ManualMainQueue q;
    Desktop d;
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::mouse, kDebounce, d.server, d.workspace);
    Recorder rec(tracker->currentDisplay());
    tracker->start();
    tracker->start();
    EXPECT_EQ(rec.values, (Displays{std::nullopt, 1u, 1u}));
    EXPECT_EQ(d.workspace->mouseMonitorCount(), 1u) << "a second start replaces the watcher";
}

TEST(ActiveDisplayTracker, StopCancelsThePendingRecomputeAndIsSafeTwice) {
    ManualMainQueue q;
    Desktop d;
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::mouse, kDebounce, d.server, d.workspace);
    Recorder rec(tracker->currentDisplay());
    tracker->start();
    // This move arms the timer that stop has to cancel. Had it survived, advancing would have
    // published display 2.
    d.workspace->moveMouse(Desktop::onDisplay(2));
    EXPECT_TRUE(tracker->hasPendingRecompute());
    tracker->stop();
    tracker->stop();
    d.workspace->moveMouse(Desktop::onDisplay(3));
    q.advance(1);
    EXPECT_EQ(rec.values, (Displays{std::nullopt, 1u}));
    EXPECT_FALSE(tracker->isWatching());
    EXPECT_EQ(q.pendingTimers(), 0u);
}

// The timer outlives the tracker's last owner, so its callback must not touch the destroyed
// object. The monitor count of 0 shows that destruction also removes the mouse watcher, without a
// call to stop.
TEST(ActiveDisplayTracker, PendingRecomputeOfADestroyedTrackerDoesNothing) {
    ManualMainQueue q;
    Desktop d;
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::mouse, kDebounce, d.server, d.workspace);
    tracker->start();
    d.workspace->moveMouse(Desktop::onDisplay(2));
    tracker.reset();
    q.advance(1);
    EXPECT_EQ(d.workspace->mouseMonitorCount(), 0u);
}

// The watchers belong to the mode that was set when start ran. Calling setMode on a running
// tracker leaves the mouse watcher in place until start swaps it for the activation observer.
TEST(ActiveDisplayTracker, SwitchingModeTakesEffectAtTheNextStart) {
    ManualMainQueue q;
    Desktop d;
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::mouse, kDebounce, d.server, d.workspace);
    tracker->start();
    tracker->setMode(FollowMode::focusedApp);
    EXPECT_EQ(d.workspace->mouseMonitorCount(), 1u) << "setMode alone changes nothing";
    tracker->start();
    EXPECT_EQ(d.workspace->mouseMonitorCount(), 0u);
    EXPECT_EQ(d.workspace->activationObserverCount(), 1u);
}

TEST(ActiveDisplayTracker, FocusedAppFollowsTheLargestWindowOfTheFrontmostApplication) {
    ManualMainQueue q;
    Desktop d;
    // Front to back: a small palette of the editor on display 3, another application's huge
    // window on display 1, the editor's document window on display 2 (any layer counts).
    d.server->addWindow({.number = 10, .ownerPID = 42, .bounds = Rect(100, 1200, 300, 100), .name = "palette"});
    // Larger than any window of the editor, but owned by process 43, so it counts once the viewer
    // comes to the front.
    d.server->addWindow({.number = 11, .ownerPID = 43, .bounds = Rect(0, 0, 1900, 1000), .name = "viewer"});
    // The winner at 800 x 600 = 480000 against the palette's 300 x 100 = 30000. Its centre (2400,
    // 400) turns into (2400, 1080 - 400 = 680), which is on display 2.
    d.server->addWindow({.number = 12, .ownerPID = 42, .bounds = Rect(2000, 100, 800, 600), .layer = 3});
    // At 1800 x 800 this would be the editor's largest window and would give display 3, but it is
    // off screen and must be left out.
    d.server->addWindow({.number = 13, .ownerPID = 42, .bounds = Rect(100, 1200, 1800, 800), .isOnScreen = false});
    d.server->setFrontmostPID(42);
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::focusedApp, kDebounce, d.server, d.workspace);
    Recorder rec(tracker->currentDisplay());
    tracker->start();
    EXPECT_EQ(rec.values.back(), 2u);
    EXPECT_EQ(d.server->windowListOptionsQueried(), std::vector<std::uint32_t>{17});

    // Activations are debounced too.
    d.workspace->activateApplication(43);
    d.workspace->activateApplication(42);
    d.workspace->activateApplication(43);
    q.advance(0.149);
    EXPECT_EQ(rec.values.back(), 2u);
    q.advance(0.002);
    EXPECT_EQ(rec.values.back(), 1u);
    // One query from start and one for the whole burst of activations.
    EXPECT_EQ(d.server->windowListQueryCount(), 2);
}

TEST(ActiveDisplayTracker, FocusedAppEqualAreasGoToTheWindowEarlierInTheList) {
    ManualMainQueue q;
    Desktop d;
    // 800 x 600 and 600 x 800 are both 480000, so area can't decide. This window's centre is on
    // display 2, the other's is (400, 1600), turned to y -520 on display 3.
    d.server->addWindow({.number = 10, .ownerPID = 42, .bounds = Rect(2000, 100, 800, 600)});
    d.server->addWindow({.number = 11, .ownerPID = 42, .bounds = Rect(100, 1200, 600, 800)});
    d.server->setFrontmostPID(42);
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::focusedApp, kDebounce, d.server, d.workspace);
    tracker->start();
    EXPECT_EQ(tracker->currentDisplay().value(), 2u);
    // Changing the front-to-back order alone moves the result to display 3. The recompute is
    // called directly, so its value can be read without advancing the queue.
    d.server->bringToFront(11);
    tracker->recompute(false);
    EXPECT_EQ(tracker->currentDisplay().value(), 3u);
}

// The windows are on display 1 and the pointer is on display 3, so an answer of 3 proves that the
// window was passed over and the pointer decided. A side of exactly 100 is too small; both width
// and height have to exceed it.
TEST(ActiveDisplayTracker, FocusedAppWithoutAUsableWindowFollowsThePointer) {
    ManualMainQueue q;
    struct Row {
        const char* behaviour;
        std::vector<FakeWindow> windows;
        bool unreadable;
    };
    const std::vector<Row> rows{
        {"windows 100 points high or narrower are not enough",
         {{.number = 10, .ownerPID = 42, .bounds = Rect(100, 100, 800, 100)},
          {.number = 11, .ownerPID = 42, .bounds = Rect(100, 100, 100, 800)}},
         false},
        {"a window without bounds is not used",
         {{.number = 10, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .boundsUnreadable = true}},
         false},
        {"a window without a readable owner is not the application's",
         {{.number = 10, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .ownerUnreadable = true}},
         false},
        {"an unreadable list counts as empty", {{.number = 10, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600)}},
         true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        // A fresh desktop for each row keeps the windows of one case out of the next.
        Desktop d;
        for (auto& w : row.windows) d.server->addWindow(w);
        d.server->setWindowListUnreadable(row.unreadable);
        d.server->setFrontmostPID(42);
        d.server->setMouseLocation(Desktop::onDisplay(3));
        auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::focusedApp, kDebounce, d.server, d.workspace);
        EXPECT_EQ(tracker->displayIDForFocusedApp(), 3u);
    }
}

// Panecast's own panel, picker or output window in front is the user working Panecast: the share
// stays on the display of the application they came from (the output window is the largest
// window of ours, on a monitor of its own, and would take the share there at every look at the
// panel). At start the pointer decides, as it does for the first source.
TEST(ActiveDisplayTracker, FocusedAppKeepsItsDisplayWhilePanecastItselfIsInFront) {
    ManualMainQueue q;
    Desktop d;
    constexpr std::int32_t self = 77;
    d.server->setCurrentProcessID(self);
    d.server->addApplication({.processID = self, .bundleIdentifier = "/usr/bin/panecast", .name = "panecast"});
    // Its centre (2560, 360) turns into (2560, 720) on display 2, while the editor's (900, 1600)
    // turns into y -520 on display 3. The pointer is on display 1, so the three possible deciders
    // give three different answers.
    d.server->addWindow({.number = 10, .ownerPID = self, .bounds = Rect(1920, 0, 1280, 720), .name = "panecast"});
    d.server->addWindow({.number = 11, .ownerPID = 42, .bounds = Rect(0, 1200, 1800, 800), .name = "editor"});
    d.server->setFrontmostPID(42);
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::focusedApp, kDebounce, d.server, d.workspace);
    Recorder rec(tracker->currentDisplay());
    tracker->start();
    EXPECT_EQ(rec.values.back(), 3u);

    // 3 has to survive this activation: 2 would mean Panecast's own window was followed, 1 that
    // the pointer was.
    d.workspace->activateApplication(self);
    q.advance(1);
    EXPECT_EQ(rec.values.back(), 3u) << "opening Panecast's own window moved the share";
    d.server->setMouseLocation(Desktop::onDisplay(1));
    tracker->start();
    EXPECT_EQ(rec.values.back(), 1u) << "at start with Panecast in front, the pointer decides";
    d.workspace->activateApplication(42);
    q.advance(1);
    EXPECT_EQ(rec.values.back(), 3u);
}

// With no application in front there is no fallback to the pointer, which stands on display 1: the
// result is absent. This differs from an application that has no usable window.
TEST(ActiveDisplayTracker, FocusedAppWithoutFrontmostApplicationPublishesAbsentOnce) {
    ManualMainQueue q;
    Desktop d;
    d.server->setFrontmostPID(std::nullopt);
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::focusedApp, kDebounce, d.server, d.workspace);
    std::vector<std::optional<std::uint32_t>> published;
    // Dropping the value at subscription leaves the absent value that start publishes. The
    // recompute after the activation finds the same absent value and publishes nothing more.
    auto token = tracker->currentDisplay().subscribe(
        [&](const std::optional<std::uint32_t>& v) { published.push_back(v); }, {.dropFirst = true});
    tracker->start();
    d.workspace->activateApplication();
    q.advance(1);
    EXPECT_EQ(published, Displays{std::nullopt});
    EXPECT_EQ(d.server->windowListQueryCount(), 0);
}

TEST(ActiveDisplayTracker, FocusedAppTurnsAboutThePrimaryHeightEvenWithAMonitorAbove) {
    ManualMainQueue q;
    Desktop d;
    // Centre (300, 200) in window-server space is (300, 880) on the primary, whatever stands
    // above it; the pointer elsewhere does not decide.
    d.server->addWindow({.number = 10, .ownerPID = 42, .bounds = Rect(100, 100, 400, 200)});
    d.server->setFrontmostPID(42);
    d.server->setMouseLocation(Desktop::onDisplay(2));
    auto tracker = std::make_shared<ActiveDisplayTracker>(FollowMode::focusedApp, kDebounce, d.server, d.workspace);
    EXPECT_EQ(tracker->displayIDForFocusedApp(), 1u);

    // Without a screen above the primary the point is (300, 880): display 1.
    d.server->setScreens({{Rect(0, 0, 1920, 1080), {}, "Primary", 1, 1}, {Rect(1920, 0, 1280, 1024), {}, "Side", 1, 2}});
    EXPECT_EQ(tracker->displayIDForFocusedApp(), 1u);
}

// ---- ActiveSourceResolver ----

namespace {

// Declaration order matters: the resolver's initializer reads d, and members are destroyed in
// reverse, so the queue and the desktop outlive the resolver.
struct ResolverFixture : ::testing::Test {
    ManualMainQueue q;
    Desktop d;
    std::shared_ptr<ActiveSourceResolver> resolver =
        std::make_shared<ActiveSourceResolver>(kDebounce, d.server, d.workspace);

    // Window order is the front-to-back order, so 7 is the editor's frontmost window and 5 is
    // behind it.
    void SetUp() override {
        // The editor's window 7 on display 1, the viewer's window 9 on display 2, window 5 of the
        // editor on display 3 behind the others.
        d.server->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "doc"});
        d.server->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(2000, 100, 800, 600), .name = "pic"});
        d.server->addWindow({.number = 5, .ownerPID = 42, .bounds = Rect(100, 1200, 800, 600), .name = "low"});
    }
};

// The candidates a user could have ticked. Display 3 has no constant, so tests put the pointer
// there when it should match no candidate.
const CaptureSource D1 = CaptureSource::display(1);
const CaptureSource D2 = CaptureSource::display(2);
const CaptureSource W5 = CaptureSource::window(5);
const CaptureSource W7 = CaptureSource::window(7);
const CaptureSource W9 = CaptureSource::window(9);

}  // namespace

// The hints are tried in order: the frontmost window if it is a candidate, then the display under
// the pointer. With the viewer in front, window 9 is not ticked, so the pointer's display 1 wins.
TEST_F(ResolverFixture, AFrontmostTickedWindowWinsOverTheDisplayUnderTheMouse) {
    d.server->setFrontmostPID(42);
    d.server->setMouseLocation(Desktop::onDisplay(1));
    // setCandidates picks and publishes immediately; neither start nor an advance of the queue is
    // needed.
    resolver->setCandidates({D1, W7});
    EXPECT_EQ(resolver->currentSource().value(), W7);

    d.server->setFrontmostPID(43);
    EXPECT_EQ(resolver->pickActive(), D1);
}

// Panecast's own panel or picker in front gives no hint: the ticked window the user came from
// stays shown while the pointer goes to the tray on a ticked display; an unticked one gives way
// to the first candidate.
TEST_F(ResolverFixture, PanecastItselfInFrontKeepsTheActiveSource) {
    constexpr std::int32_t self = 77;
    d.server->setCurrentProcessID(self);
    d.server->addWindow({.number = 3, .ownerPID = self, .bounds = Rect(100, 100, 520, 700), .name = "panel"});
    d.server->setFrontmostPID(42);
    d.server->setMouseLocation(Desktop::onDisplay(2));
    resolver->setCandidates({D1, W7, D2});
    EXPECT_EQ(resolver->currentSource().value(), W7);

    d.server->setFrontmostPID(self);
    d.server->bringToFront(3);
    // Display 1 is ticked and under the pointer, which would normally select it. With Panecast in
    // front the pointer is ignored as well, so W7 stays.
    d.server->setMouseLocation(Desktop::onDisplay(1));
    EXPECT_EQ(resolver->pickActive(), W7);
    // W7 is no longer a candidate, so the first of the list is taken: D2, even though the pointer
    // is on display 1.
    resolver->setCandidates({D2, D1});
    EXPECT_EQ(resolver->currentSource().value(), D2);
}

TEST_F(ResolverFixture, TheDisplayUnderTheMouseWinsOverTheDisplayOfTheFrontmostWindow) {
    d.server->setFrontmostPID(43);  // window 9, on display 2
    d.server->setMouseLocation(Desktop::onDisplay(1));
    resolver->setCandidates({D1, D2});
    EXPECT_EQ(resolver->pickActive(), D1);
    // The pointer is now on an unticked display, so the third hint applies: the display holding
    // the frontmost window, 9 on display 2. The published source is still D1, so D2 can't be the
    // previous one kept.
    d.server->setMouseLocation(Desktop::onDisplay(3));
    EXPECT_EQ(resolver->pickActive(), D2);
}

// Windows alone are ticked here, so the pointer on display 1 matches nothing. Without a frontmost
// application the choice rests on the previous source, then on list order.
TEST_F(ResolverFixture, WithoutAMatchingHintThePreviousSourceStaysWhileItIsACandidate) {
    d.server->setFrontmostPID(43);
    resolver->setCandidates({W7, W9});
    EXPECT_EQ(resolver->currentSource().value(), W9);

    d.server->setFrontmostPID(std::nullopt);
    EXPECT_EQ(resolver->pickActive(), W9);

    resolver->setCandidates({W7, W5});
    EXPECT_EQ(resolver->currentSource().value(), W7) << "the first candidate once the previous one left";
}

// A single candidate is taken without looking at hints. Setting the same list again publishes
// nothing, so W9 is recorded once.
TEST_F(ResolverFixture, FewerThanTwoCandidatesNeedNoQueryAndNoneGivesAbsent) {
    Recorder rec(resolver->currentSource());
    resolver->setCandidates({W9});
    resolver->setCandidates({W9});
    resolver->setCandidates({});
    EXPECT_EQ(rec.values, (Sources{std::nullopt, W9, std::nullopt}));
    EXPECT_EQ(d.server->windowListQueryCount(), 0);
}

TEST_F(ResolverFixture, MouseAndActivationBurstsGiveOneRecomputeAndNoQueryPerEvent) {
    d.server->setFrontmostPID(43);
    resolver->setCandidates({D1, D2, W7});
    resolver->start();
    EXPECT_EQ(d.workspace->mouseMonitorCount(), 1u);
    EXPECT_EQ(d.workspace->activationObserverCount(), 1u);
    EXPECT_EQ(resolver->currentSource().value(), D1);
    // Clears the queries made by setCandidates and start, so the counts below belong to the
    // bursts.
    d.server->resetCounters();

    for (int i = 0; i < 20; ++i) {
        d.workspace->moveMouse(Desktop::onDisplay(i % 2 ? 1 : 3));
        // Activations and moves share one quiet time. With a timer of its own, this activation
        // would have caused a recompute 0.15 s later, in the middle of the moves, and the count
        // after the loop would not be 0.
        if (i == 10) d.workspace->activateApplication(42);
        q.advance(0.1);
    }
    EXPECT_EQ(d.server->windowListQueryCount(), 0);
    // 0.1 s from the loop plus 0.06 s passes the debounce. The pointer ended on ticked display 1,
    // yet W7 wins because the editor is now in front and window 7 is its first window.
    q.advance(0.06);
    EXPECT_EQ(d.server->windowListQueryCount(), 2) << "one recompute: the front window and its display";
    EXPECT_EQ(resolver->currentSource().value(), W7);

    resolver->stop();
    d.workspace->moveMouse();
    q.advance(1);
    EXPECT_EQ(d.server->windowListQueryCount(), 2);
    EXPECT_EQ(d.workspace->mouseMonitorCount() + d.workspace->activationObserverCount(), 0u);
}

TEST_F(ResolverFixture, FrontmostWindowIsTheApplicationsFirstOrdinaryOnScreenWindow) {
    d.server->setFrontmostPID(42);
    // Each of these four goes in front of window 7 and fails one condition: a readable number, the
    // ordinary layer, being on screen, and belonging to process 42. Losing any of the checks would
    // return something other than 7.
    d.server->addWindowInFront({.number = 30, .ownerPID = 42, .numberUnreadable = true});
    d.server->addWindowInFront({.number = 31, .ownerPID = 42, .layer = 8});
    d.server->addWindowInFront({.number = 32, .ownerPID = 42, .isOnScreen = false});
    d.server->addWindowInFront({.number = 33, .ownerPID = 43});
    EXPECT_EQ(resolver->frontmostWindowID(), 7u);

    d.server->addWindowInFront({.number = 34, .ownerPID = 42, .layerUnreadable = true});
    EXPECT_EQ(resolver->frontmostWindowID(), 34u) << "an unreadable layer counts as an ordinary window";

    d.server->setWindowListUnreadable(true);
    EXPECT_EQ(resolver->frontmostWindowID(), std::nullopt);
    // The list is made readable again along with this, so the absent result comes from the missing
    // application and not from the list.
    d.server->setFrontmostPID(std::nullopt);
    d.server->setWindowListUnreadable(false);
    EXPECT_EQ(resolver->frontmostWindowID(), std::nullopt);
}

TEST_F(ResolverFixture, DisplayContainingWindowTurnsFromTheFirstScreensHeight) {
    // Window 7's centre (500, 400) becomes (500, 1080 - 400 = 680): display 1, although display
    // 2 reaches higher. A centre above display 2's top edge lies on no screen.
    d.server->addWindow({.number = 40, .ownerPID = 43, .bounds = Rect(2000, -500, 400, 200), .isOnScreen = false});
    // Starts at display 2's top edge in window-server space. The centre (2200, -260) becomes y
    // 1080 + 260 = 1340, below 1440 and so on display 2. Window 40, with its centre at y -400,
    // becomes 1480 and misses it. Turning about 1440 would put this window at 1700, on no screen.
    d.server->addWindow({.number = 41, .ownerPID = 43, .bounds = Rect(2000, -360, 400, 200)});
    d.server->addWindow({.number = 42, .ownerPID = 43, .boundsUnreadable = true});
    EXPECT_EQ(resolver->displayContainingWindow(7), 1u);
    EXPECT_EQ(resolver->displayContainingWindow(5), 3u);
    EXPECT_EQ(resolver->displayContainingWindow(40), std::nullopt);
    EXPECT_EQ(resolver->displayContainingWindow(41), 2u);
    EXPECT_EQ(resolver->displayContainingWindow(42), std::nullopt);
    EXPECT_EQ(resolver->displayContainingWindow(999), std::nullopt);
    EXPECT_EQ(d.server->windowListOptionsQueried().back(), 0u) << "all windows, off-screen ones too";
}

TEST_F(ResolverFixture, AnUnreadableWindowListFallsBackToThePointerAndThePreviousSource) {
    d.server->setFrontmostPID(42);
    d.server->setWindowListUnreadable(true);
    d.server->setMouseLocation(Desktop::onDisplay(2));
    // The editor is in front and W7 is ticked and first, so a readable list would give W7. Without
    // the list neither window hint is available, and the pointer on display 2 decides.
    resolver->setCandidates({W7, D2});
    EXPECT_EQ(resolver->currentSource().value(), D2);
    // Display 3 is not ticked, so no hint is left. The previous source D2 is kept in preference to
    // W7, the first candidate.
    d.server->setMouseLocation(Desktop::onDisplay(3));
    resolver->recompute();
    EXPECT_EQ(resolver->currentSource().value(), D2);
}
