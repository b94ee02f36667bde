/*
 * Drives OutputWindowController against a fake window that keeps one frame and logs calls as
 * strings, plus a fake window server holding the screens. A test places the window, creates a
 * controller, calls it or fires a handler the controller installed on the fake, then checks the
 * frame, the order of the logged calls and what the controller remembers. Work the controller
 * defers sits in a manual main queue until runUntilIdle(), so "one turn later" is an explicit
 * step. A second, parameterised part checks where the window goes when sharing of a monitor
 * starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/OutputWindowController.h"
#include "fakes/FakeWindowServer.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window with a title bar of `titleBar` pixels on top of its content (screen space: the top is
// the larger y). Records the calls that change something the user could see.
class FakeOutputWindowPlatform final : public OutputWindowPlatform {
public:
    // With the default of 0 the frame and the content rectangle coincide, so tests without a title
    // bar can compare frames and content sizes directly.
    explicit FakeOutputWindowPlatform(double titleBar = 0) : titleBar_(titleBar) {}

    std::int64_t windowNumber() const override { return 0x400001; }
    void setLevel(WindowLevel level) override { record(level == WindowLevel::floating ? "level floating" : "level normal"); }

    Rect frame() const override { return frame_; }
    // Takes the frame as given, without clamping it or asking whether off-screen placement is
    // allowed. A missing permission therefore shows up only in the order of the recorded calls,
    // not in the resulting frame.
    void setFrame(const Rect& frame, bool display) override {
        frame_ = frame;
        frames.push_back(frame);
        record(display ? "setFrame" : "setFrame quietly");
    }
    // The y axis points up and the title bar sits on top, so content and frame share their lower
    // left corner and differ only in height. The two conversions undo each other.
    Rect contentRectForFrameRect(const Rect& f) const override { return Rect(f.x, f.y, f.width, f.height - titleBar_); }
    Rect frameRectForContentRect(const Rect& c) const override { return Rect(c.x, c.y, c.width, c.height + titleBar_); }
    // Only remembers the ratio; later resizes are not held to it. That lets userResizesContentTo()
    // act like a window manager that ignores the aspect.
    void setContentAspectRatio(Size ratio) override {
        aspectRatio = ratio;
        record("aspect");
    }

    bool isMiniaturized() const override { return miniaturized; }
    void deminiaturize() override {
        miniaturized = false;
        record("deminiaturize");
    }
    bool isFullScreen() const override { return fullScreen; }
    void exitFullScreen() override {
        fullScreen = false;
        record("exitFullScreen");
    }
    void activateApplication() override { record("activate"); }
    void makeKeyAndOrderFront() override { record("makeKeyAndOrderFront"); }
    void orderFrontRegardless() override { record("orderFrontRegardless"); }
    // Leaves the frame alone, so a window put somewhere with place() is still there after the
    // controller was created. The tests rely on this to choose the starting frame.
    void center() override { record("center"); }
    void setAllowsOffscreenPositioning(bool allows) override {
        allowsOffscreen_ = allows;
        record(allows ? "allowsOffscreen on" : "allowsOffscreen off");
    }
    bool allowsOffscreenPositioning() const override { return allowsOffscreen_; }
    // One slot per event: when a second controller is created on the same fake, its handler
    // replaces the first one's.
    void setLiveResizeEndedHandler(std::function<void()> handler) override { liveResizeEnded = std::move(handler); }
    void setScreensChangedHandler(std::function<void()> handler) override { screensChanged = std::move(handler); }
    bool isTiled() const override { return tiled; }
    // A tiled window implies that the manager also picks the monitor; managerDecides covers a
    // manager that picks it without tiling.
    bool managerDecidesMonitor() const override { return tiled || managerDecides; }
    void setDestroyedHandler(std::function<void()> handler) override { destroyed = std::move(handler); }
    void recreate() override {
        // A new window starts without the off-screen permission, so a controller that parks it has
        // to switch the permission on again. The frame is kept, which means a correct place after
        // a recreation must be checked together with the permission.
        allowsOffscreen_ = false;
        record("recreate");
    }

    // Test helpers.
    void place(Rect frame) { frame_ = frame; }
    void placeContent(Rect content) { frame_ = frameRectForContentRect(content); }
    Size contentSize() const { return contentRectForFrameRect(frame_).size(); }
    // Keeps the lower left corner, changes the size and then reports the end of the resize, in
    // that order, since the controller reads the new size from the frame. A controller must have
    // installed its handler first: calling an empty std::function throws.
    void userResizesContentTo(Size content) {
        frame_ = frameRectForContentRect(Rect(frame_.origin(), content));
        liveResizeEnded();
    }

    std::vector<std::string> calls;
    std::vector<Rect> frames;
    std::optional<Size> aspectRatio;
    bool miniaturized = false;
    bool fullScreen = false;
    bool tiled = false;
    bool managerDecides = false;
    std::function<void()> liveResizeEnded;
    std::function<void()> screensChanged;
    std::function<void()> destroyed;

private:
    void record(std::string call) { calls.push_back(std::move(call)); }
    double titleBar_;
    Rect frame_{0, 0, 1920, 1080};
    bool allowsOffscreen_ = false;
};

// Touching edges do not count as overlap, because the shared area is then 0. A parked window whose
// corner meets the corner of a screen is thus off that screen.
bool overlapsAnyScreen(const Rect& frame, const std::vector<Screen>& screens) {
    for (const auto& s : screens)
        if (frame.intersection(s.frame).area() > 0) return true;
    return false;
}

// Starts with one 1920 x 1080 screen. The window and the screens can be swapped by a test, but
// only before make(), which hands the current ones to the controller.
class OutputWindowControllerTest : public ::testing::Test {
protected:
    OutputWindowControllerTest() {
        ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "LEFT"});
    }

    // Places the window before creation, so the controller starts from that frame, and clears the
    // records afterwards, so a test sees only the calls its own steps cause. A window replaced by
    // the test must be assigned before this call.
    std::shared_ptr<OutputWindowController> make(bool alwaysOnTop = false, bool hidden = false, Rect frame = Rect(100, 100, 800, 600)) {
        window->place(frame);
        auto c = OutputWindowController::create(window, ws, alwaysOnTop, hidden);
        window->calls.clear();
        window->frames.clear();
        return c;
    }

    // Declared first and so destroyed last, after the window and the server of the fixture.
    ManualMainQueue q;
    std::shared_ptr<FakeWindowServer> ws = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeOutputWindowPlatform> window = std::make_shared<FakeOutputWindowPlatform>();
};

TEST_F(OutputWindowControllerTest, CreationSetsTheLevelAndCentresTheWindow) {
    window->place(Rect(0, 0, 1920, 1080));
    auto onTop = OutputWindowController::create(window, ws, true, false);
    EXPECT_THAT(window->calls, ElementsAre("level floating", "center"));
    window->calls.clear();
    auto normal = OutputWindowController::create(window, ws, false, false);
    EXPECT_THAT(window->calls, ElementsAre("level normal", "center"));
    EXPECT_FALSE(normal->isHiddenFromUser());
    // Runs whatever creation may have deferred, to show that a window created visible is not
    // ordered in behind the caller's back.
    q.runUntilIdle();
    EXPECT_THAT(window->calls, ElementsAre("level normal", "center")) << "a visible window waits for show()";
}

TEST_F(OutputWindowControllerTest, HidingParksTheWindowBelowAndLeftOfTheScreenAndRestoringBringsItBack) {
    auto c = make();
    c->setHidden(true);
    EXPECT_TRUE(c->isHiddenFromUser());
    // Parked with its upper right corner on the screen's lower left corner: x = 0 - 800 and y = 0
    // - 600.
    EXPECT_EQ(window->frame(), Rect(-800, -600, 800, 600));
    EXPECT_TRUE(window->allowsOffscreenPositioning());
    // The window may be placed off-screen only once it is allowed to, and it stays ordered in.
    EXPECT_THAT(window->calls, ElementsAre("allowsOffscreen on", "setFrame quietly", "orderFrontRegardless"));
    EXPECT_EQ(c->lastVisibleFrame(), Rect(100, 100, 800, 600));
    EXPECT_EQ(c->lastVisibleDisplayID(), 1u);

    window->calls.clear();
    c->setHidden(false);
    EXPECT_FALSE(c->isHiddenFromUser());
    EXPECT_FALSE(window->allowsOffscreenPositioning());
    EXPECT_EQ(window->frame(), Rect(100, 100, 800, 600));
    // The permission is withdrawn before the frame is set, the reverse of hiding, and this time
    // the frame is set with display, since the user is to see it.
    EXPECT_THAT(window->calls, ElementsAre("allowsOffscreen off", "setFrame", "orderFrontRegardless"));
}

// Checks that a hide and restore cycle is lossless. Recomputing the place from the relative
// placement, or fitting the content to the aspect once more, could shift the frame by a rounding
// error, so the cases use sizes where that would show: 1832 of width asks for 1030.5 of height at
// 16:9, and 641 asks for about 360.6.
TEST_F(OutputWindowControllerTest, HiddenAndRestoredAgainAndAgainTheWindowKeepsTheVeryFrameItHad) {
    // A panel above the screen, and a title bar: content sizes and places are not round numbers.
    window = std::make_shared<FakeOutputWindowPlatform>(25);
    ws->clearScreens();
    ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .visibleFrame = Rect(0, 0, 1920, 1056)});
    struct Case {
        const char* name;
        std::optional<Size> userContent;  // the user's own size after the first match
    };
    for (const Case& row : {Case{"at the size the first match fitted", std::nullopt},
                            Case{"at a size the user chose, a fraction of a pixel off the aspect", Size{1832, 1031}},
                            Case{"at a small size the user chose", Size{641, 361}}}) {
        SCOPED_TRACE(row.name);
        auto c = make(false, false, Rect(0, 0, 1836.77, 1056));
        c->matchContentAspectRatio({1920, 1080});
        if (row.userContent) window->userResizesContentTo(*row.userContent);
        const Rect before = window->frame();
        // Twenty rounds with an exact comparison, so a drift too small to matter once is still
        // caught in the round where it first appears.
        for (int round = 0; round < 20; ++round) {
            c->setHidden(true);
            c->setHidden(false);
            ASSERT_EQ(window->frame(), before) << "round " << round;
        }
    }
}

TEST_F(OutputWindowControllerTest, RestoringClampsTheFormerFrameIntoTheVisibleFrame) {
    ws->clearScreens();
    ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .visibleFrame = Rect(0, 0, 1920, 1050)});
    auto c = make(false, false, Rect(100, 500, 800, 600));  // its top reaches past the panel
    c->setHidden(true);
    c->setHidden(false);
    // The top would be at 500 + 600 = 1100, past the visible 1050, so y drops to 1050 - 600 = 450.
    // The size and x already fit and stay.
    EXPECT_EQ(window->frame(), Rect(100, 450, 800, 600));
}

TEST_F(OutputWindowControllerTest, ParkingTakesEveryScreenIntoAccount) {
    ws->addScreen({.displayNumber = 2, .frame = Rect(-1440, 200, 1440, 900)});
    auto c = make();
    c->setHidden(true);
    // Each axis takes its own minimum over the screens: the left edge comes from the second
    // screen, -1440 - 800 = -2240, the bottom from the first, 0 - 600 = -600, although the second
    // one starts at y = 200.
    EXPECT_EQ(window->frame(), Rect(-2240, -600, 800, 600));
}

TEST_F(OutputWindowControllerTest, AWindowHiddenOnAScreenThatIsUnpluggedComesBackOnTheMainScreenAtTheSameRelativePlace) {
    ws->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024)});
    auto c = make(false, false, Rect(2100, 200, 800, 600));
    c->setHidden(true);
    ASSERT_EQ(c->lastVisibleDisplayID(), 2u);
    ASSERT_TRUE(c->lastVisibleRelativePlacement());
    // The placement is a fraction of the free room, not of the screen: 2100 - 1920 = 180 out of
    // 1280 - 800 = 480 across, and 200 out of 1024 - 600 = 424 upwards.
    EXPECT_DOUBLE_EQ(c->lastVisibleRelativePlacement()->x, 180.0 / 480.0);
    EXPECT_DOUBLE_EQ(c->lastVisibleRelativePlacement()->y, 200.0 / 424.0);

    ws->clearScreens();
    ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080)});
    c->setHidden(false);
    Rect f = window->frame();
    // The same fractions applied to the free room of the remaining screen, 1920 - 800 = 1120 by
    // 1080 - 600 = 480, give x = 420 and y of about 226.4.
    EXPECT_DOUBLE_EQ(f.x, 180.0 / 480.0 * 1120.0);
    EXPECT_DOUBLE_EQ(f.y, 200.0 / 424.0 * 480.0);
    EXPECT_EQ(f.size(), (Size{800, 600}));
}

TEST_F(OutputWindowControllerTest, AWindowHiddenAtTheCentreReturnsCentredAfterTheResolutionChanged) {
    auto c = make(false, false, Rect(560, 240, 800, 600));
    c->setHidden(true);
    ws->clearScreens();
    ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 2560, 1440)});
    c->setHidden(false);
    // The display number is unchanged, so the changed screen size alone must lead to the relative
    // placement. The window was at 560 / 1120 = 0.5 and 240 / 480 = 0.5, and half of the new room
    // of 1760 x 840 is (880, 420).
    EXPECT_EQ(window->frame(), Rect(880, 420, 800, 600));
}

TEST_F(OutputWindowControllerTest, HidingOrRestoringTwiceDoesNothingTheSecondTime) {
    auto c = make();
    c->setHidden(true);
    window->calls.clear();
    c->setHidden(true);
    EXPECT_THAT(window->calls, IsEmpty());
    c->setHidden(false);
    window->calls.clear();
    c->setHidden(false);
    EXPECT_THAT(window->calls, IsEmpty());
    // Also proves that the second hide did not store the parked frame as the last visible one;
    // otherwise restoring would leave the window off-screen.
    EXPECT_EQ(window->frame(), Rect(100, 100, 800, 600));
}

// Without a screen there is no corner to park at, so the request is dropped as a whole: the state
// stays visible and no frame is remembered that a later restore could use.
TEST_F(OutputWindowControllerTest, HidingWithoutAnyScreenLeavesTheWindowVisibleAndUnchanged) {
    ws->clearScreens();
    auto c = make();
    c->setHidden(true);
    EXPECT_FALSE(c->isHiddenFromUser());
    EXPECT_THAT(window->calls, IsEmpty());
    EXPECT_FALSE(c->lastVisibleFrame());
}

TEST_F(OutputWindowControllerTest, HidingAMiniaturisedWindowDeminiaturisesItOffScreen) {
    auto c = make();
    window->miniaturized = true;
    c->setHidden(true);
    // The move comes before the deminiaturising. In the other order the window would reappear at
    // its old place on the screen before it is parked.
    EXPECT_THAT(window->calls, ElementsAre("allowsOffscreen on", "setFrame quietly", "deminiaturize", "orderFrontRegardless"));
}

TEST_F(OutputWindowControllerTest, ShowWhileHiddenOnlyOrdersTheWindowInWhereItIsParked) {
    auto c = make();
    c->setHidden(true);
    window->calls.clear();
    window->miniaturized = true;
    c->show();
    // Neither "activate" nor "makeKeyAndOrderFront" appears: a hidden window is ordered in without
    // taking the focus, and its parked frame is not touched.
    EXPECT_THAT(window->calls, ElementsAre("deminiaturize", "orderFrontRegardless"));
    EXPECT_EQ(window->frame(), Rect(-800, -600, 800, 600));
    EXPECT_TRUE(c->isHiddenFromUser());
}

// The user minimised the output window: showing it (its hot key, the panel's button) brings it
// back, as the platform's "make key and order front" does with a minimised window.
TEST_F(OutputWindowControllerTest, ShowBringsAMinimisedWindowBack) {
    auto c = make();
    window->miniaturized = true;
    c->show();
    EXPECT_FALSE(window->miniaturized);
    EXPECT_THAT(window->calls, ElementsAre("deminiaturize", "activate", "setFrame", "makeKeyAndOrderFront",
                                           "orderFrontRegardless"));
}

TEST_F(OutputWindowControllerTest, ShowBringsTheWindowForwardClampedIntoItsScreen) {
    // As created: 1920 x 1080 of content under a title bar, larger than the screen.
    window = std::make_shared<FakeOutputWindowPlatform>(20);
    auto c = make(false, false, Rect(0, -10, 1920, 1100));
    window->fullScreen = true;
    c->show();
    // Full screen is left first, so that the frame set afterwards applies to the ordinary window.
    EXPECT_THAT(window->calls,
                ElementsAre("exitFullScreen", "activate", "setFrame", "makeKeyAndOrderFront", "orderFrontRegardless"));
    Rect f = window->frame();
    // The whole frame is scaled by 1080 / 1100 to fit the height, which narrows it to about 1885.1
    // although 1920 would have fitted. The result is also remembered as the last visible frame.
    EXPECT_DOUBLE_EQ(f.height, 1080);
    EXPECT_DOUBLE_EQ(f.width, 1920 * 1080 / 1100.0);
    EXPECT_DOUBLE_EQ(f.y, 0);
    EXPECT_EQ(c->lastVisibleFrame(), f);
}

TEST_F(OutputWindowControllerTest, MatchingTheAspectFitsTheSourceIntoTheContentSizeOfTheFirstMatch) {
    window = std::make_shared<FakeOutputWindowPlatform>(28);
    auto c = make();
    window->placeContent(Rect(300, 200, 1280, 720));

    c->matchContentAspectRatio({1920, 1080});
    // The first match fixes the bounds at the content size found then. Later sources are fitted
    // into these bounds and not into the previous result, otherwise switching between portrait and
    // landscape would shrink the window each time.
    EXPECT_EQ(c->aspectSizingBounds(), (Size{1280, 720}));
    EXPECT_EQ(window->aspectRatio, (Size{1920, 1080}));
    EXPECT_EQ(window->contentSize(), (Size{1280, 720}));

    c->matchContentAspectRatio({1080, 1920});
    // The height limits a portrait source: 720 * 1080 / 1920 = 405.
    EXPECT_EQ(window->contentSize(), (Size{405, 720}));
    EXPECT_EQ(c->matchedContentSize(), (Size{1080, 1920}));
    // Centred where the window was.
    EXPECT_DOUBLE_EQ(window->frame().midX(), 300 + 640);
    // The centre is that of the frame, title bar included: (720 + 28) / 2 = 374 above the lower
    // edge.
    EXPECT_DOUBLE_EQ(window->frame().midY(), 200 + 374);
    EXPECT_EQ(window->calls.back(), "setFrame");
}

TEST_F(OutputWindowControllerTest, AfterTheUserResizesTheNextSourceFitsIntoTheNewSizeAndTheScreen) {
    window = std::make_shared<FakeOutputWindowPlatform>(28);
    auto c = make();
    window->placeContent(Rect(100, 100, 1280, 720));
    c->matchContentAspectRatio({1920, 1080});
    window->userResizesContentTo({1600, 900});
    // A resize by the user replaces the bounds, so this size, and not that of the first match, is
    // what the next source is fitted into.
    EXPECT_EQ(c->aspectSizingBounds(), (Size{1600, 900}));
    c->matchContentAspectRatio({1920, 1080});
    EXPECT_EQ(window->contentSize(), (Size{1600, 900}));

    // A smaller screen limits it further: 1440 x 872 of content fit under the title bar.
    ws->clearScreens();
    ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1440, 900)});
    window->placeContent(Rect(0, 0, 1200, 675));
    c->matchContentAspectRatio({1920, 1080});
    EXPECT_EQ(window->contentSize(), (Size{1440, 810}));
    // Growing from 1200 to 1440 around the old centre at 600 would start at x = -120, so the
    // window is pushed back onto the screen.
    EXPECT_EQ(window->frame().x, 0);
}

// xfwm4, fluxbox and i3's floating windows apply `xdotool windowsize 600 900` as given.
TEST_F(OutputWindowControllerTest, AResizeThatIgnoredTheAspectIsFittedOnceItEndsUnlessTheManagerDecides) {
    auto c = make();
    window->placeContent(Rect(100, 100, 1280, 720));
    c->matchContentAspectRatio({1920, 1080});
    window->calls.clear();
    window->userResizesContentTo({600, 900});
    // The bounds keep what the user asked for, 600 x 900, while the window gets the fitted size.
    // The height is 600 * 1080 / 1920 = 337.5, rounded down to 337.
    EXPECT_EQ(c->aspectSizingBounds(), (Size{600, 900}));
    EXPECT_EQ(window->contentSize(), (Size{600, 337}));
    EXPECT_EQ(window->calls.back(), "setFrame");

    // A size already at the aspect is left alone.
    window->calls.clear();
    window->userResizesContentTo({1600, 900});
    EXPECT_THAT(window->calls, IsEmpty());

    // A manager that puts the size back is not asked again, and a tiled window is never fitted.
    window->userResizesContentTo({700, 900});
    // The first resize to 700 x 900 was answered with a fit. The same size arriving again is read
    // as the manager's refusal, and fitting it once more could go on forever.
    window->calls.clear();
    window->userResizesContentTo({700, 900});
    EXPECT_THAT(window->calls, IsEmpty());
    window->tiled = true;
    window->userResizesContentTo({500, 900});
    EXPECT_THAT(window->calls, IsEmpty());
    // The bounds follow a tiled window too, even though it is not resized.
    EXPECT_EQ(c->aspectSizingBounds(), (Size{500, 900}));

    // Before any source a resize only sets the bounds.
    window->tiled = false;
    // The new controller takes over the resize handler of the fake, so the next resize reaches
    // this one, which has not matched a source yet.
    auto fresh = make();
    window->userResizesContentTo({600, 900});
    EXPECT_THAT(window->calls, IsEmpty());
}

// A width or height that is not positive has no aspect to fit. The bounds are fixed nevertheless,
// and no matched size is stored, so a later valid source starts as if it were the first.
TEST_F(OutputWindowControllerTest, AZeroSizeOnlyFixesTheSizingBounds) {
    window->placeContent(Rect(100, 100, 1280, 720));
    auto c = make(false, false, Rect(100, 100, 1280, 720));
    c->matchContentAspectRatio({0, 1080});
    EXPECT_EQ(c->aspectSizingBounds(), (Size{1280, 720}));
    EXPECT_FALSE(c->matchedContentSize());
    EXPECT_THAT(window->calls, IsEmpty());
    c->matchContentAspectRatio({1920, -1});
    EXPECT_THAT(window->calls, IsEmpty());
}

TEST_F(OutputWindowControllerTest, WhileHiddenANewAspectOnlyChangesTheRememberedFrameAndTheParkedSize) {
    auto c = make(false, false, Rect(100, 100, 1280, 720));
    c->matchContentAspectRatio({1920, 1080});
    c->setHidden(true);
    window->calls.clear();

    c->matchContentAspectRatio({1080, 1920});
    EXPECT_TRUE(c->isHiddenFromUser());
    // The remembered frame is refitted around its own centre, as a visible window would be: 100 +
    // 640 is the centre and 202.5 half of the new width.
    EXPECT_EQ(c->lastVisibleFrame(), Rect(100 + 640 - 202.5, 100, 405, 720));
    // The lower left corner stays where it was parked. This works because the window got narrower:
    // its right edge is now at -875, still clear of the screen.
    EXPECT_EQ(window->frame(), Rect(-1280, -720, 405, 720)) << "resized where it is parked";
    EXPECT_THAT(window->calls, ElementsAre("aspect", "setFrame quietly"));

    // Back at the same relative place in the screen's room for a window of the new size.
    c->setHidden(false);
    // The fraction dates from the moment of hiding, 100 / (1920 - 1280) = 0.15625, and is applied
    // to the new room of 1920 - 405 = 1515, which gives about 236.7. The x of the remembered
    // frame, 537.5, is not used.
    EXPECT_EQ(window->frame(), Rect(100.0 / 640.0 * 1515.0, 100, 405, 720));
}

TEST_F(OutputWindowControllerTest, AParkedWindowThatGrowsStaysOffEveryScreen) {
    // Sized on a large screen, then shown on a smaller one, then hidden there.
    auto c = make(false, false, Rect(100, 100, 1600, 900));
    // Fixes the sizing bounds at 1600 x 900. The shrinking that show() does below is not a resize
    // by the user and leaves them alone.
    c->matchContentAspectRatio({1920, 1080});
    ws->clearScreens();
    ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1280, 720)});
    c->show();
    ASSERT_EQ(window->frame(), Rect(0, 0, 1280, 720));
    c->setHidden(true);
    ASSERT_EQ(window->frame(), Rect(-1280, -720, 1280, 720));

    // The next source is fitted into the larger bounds; grown from its parked corner the window
    // would reach 320 x 180 pixels into the screen.
    c->matchContentAspectRatio({1920, 1080});
    EXPECT_EQ(c->lastVisibleFrame()->size(), (Size{1600, 900}));
    EXPECT_EQ(window->frame(), Rect(-1600, -900, 1600, 900));
    EXPECT_FALSE(overlapsAnyScreen(window->frame(), ws->screens()));
}

TEST_F(OutputWindowControllerTest, AParkedWindowIsParkedAgainWhenAScreenAppearsUnderIt) {
    auto c = make();
    c->setHidden(true);
    ws->addScreen({.displayNumber = 2, .frame = Rect(-1000, -700, 1000, 700)});
    window->screensChanged();
    // The new screen covers the old parking place, so the corner is computed again: -1000 - 800 =
    // -1800 and -700 - 600 = -1300.
    EXPECT_EQ(window->frame(), Rect(-1800, -1300, 800, 600));
    window->calls.clear();
    window->screensChanged();
    EXPECT_THAT(window->calls, IsEmpty()) << "already clear of every screen";

    c->setHidden(false);
    // Parking again must not touch the frame remembered for the user, even though the window moved
    // while hidden.
    EXPECT_EQ(window->frame(), Rect(100, 100, 800, 600));
    window->calls.clear();
    window->screensChanged();
    EXPECT_THAT(window->calls, IsEmpty()) << "a visible window is left where it is";
}

TEST_F(OutputWindowControllerTest, CreatedHiddenTheWindowIsParkedAtOnceAndOrderedInOneTurnLater) {
    window->place(Rect(100, 100, 800, 600));
    auto c = OutputWindowController::create(window, ws, false, true);
    EXPECT_TRUE(c->isHiddenFromUser());
    EXPECT_EQ(window->frame(), Rect(-800, -600, 800, 600));
    // Parking happens within create(), so the window is off-screen before anything orders it in.
    // The "orderFrontRegardless" is left to the queue.
    EXPECT_THAT(window->calls, ElementsAre("level normal", "center", "allowsOffscreen on", "setFrame quietly"));
    q.runUntilIdle();
    EXPECT_EQ(window->calls.back(), "orderFrontRegardless");

    // Restored before the turn: the deferred step finds it visible and leaves it alone.
    window->calls.clear();
    auto restored = OutputWindowController::create(window, ws, false, true);
    restored->setHidden(false);
    window->calls.clear();
    q.runUntilIdle();
    EXPECT_THAT(window->calls, IsEmpty());

    // Gone before the turn: nothing happens.
    auto gone = OutputWindowController::create(window, ws, false, true);
    // The queued step must cope with a controller that has been destroyed meanwhile, so it may
    // neither keep it alive nor use it unchecked.
    gone.reset();
    window->calls.clear();
    q.runUntilIdle();
    EXPECT_THAT(window->calls, IsEmpty());
}

// A null window is an accepted argument. Even though hidden mode is requested at creation and
// again later, the controller does not report itself hidden, since nothing was parked.
TEST_F(OutputWindowControllerTest, WithoutAWindowEveryOperationDoesNothing) {
    auto c = OutputWindowController::create(nullptr, ws, true, true);
    EXPECT_EQ(c->window(), nullptr);
    c->show();
    c->setHidden(true);
    c->matchContentAspectRatio({1920, 1080});
    c->setHidden(false);
    c->windowDidEndLiveResize();
    q.runUntilIdle();
    EXPECT_FALSE(c->isHiddenFromUser());
    EXPECT_FALSE(c->aspectSizingBounds());
}

// Another program destroyed the window: nothing is moved until the next show() makes a new one,
// in the state the window was left in (parked while hidden, back at its place once unhidden).
TEST_F(OutputWindowControllerTest, AWindowDestroyedByAnotherProgramIsMadeAnewOnTheNextShowInTheStateItWasLeftIn) {
    auto c = make();
    int lost = 0;
    c->setWindowLostHandler([&] { ++lost; });
    window->destroyed();
    window->destroyed();
    EXPECT_EQ(lost, 1) << "told once per window";
    EXPECT_TRUE(c->isWindowGone());
    c->matchContentAspectRatio(Size{1920, 1080});
    // Only the state changes here. The next show() carries it out on the new window.
    c->setHidden(true);
    EXPECT_THAT(window->calls, IsEmpty()) << "there is no window to move";
    EXPECT_TRUE(c->isHiddenFromUser());

    c->show();
    EXPECT_FALSE(c->isWindowGone());
    ASSERT_FALSE(window->calls.empty());
    EXPECT_EQ(window->calls.front(), "recreate");
    EXPECT_EQ(window->frame(), Rect(-800, -600, 800, 600)) << "the new window is parked like the old one";
    // recreate() cleared the permission, so this holds only if the controller granted it anew for
    // the new window.
    EXPECT_TRUE(window->allowsOffscreenPositioning());
    EXPECT_EQ(window->calls.back(), "orderFrontRegardless");
    c->setHidden(false);
    EXPECT_EQ(window->frame(), Rect(100, 100, 800, 600)) << "and comes back where the user last saw it";

    // Destroyed while parked, unhidden meanwhile: the new window stands where the user saw it.
    c->setHidden(true);
    // The handler is told again, because this is the loss of a different window than the first two
    // signals were about.
    window->destroyed();
    c->setHidden(false);
    window->calls.clear();
    c->show();
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(window->calls.front(), "recreate");
    EXPECT_FALSE(window->allowsOffscreenPositioning());
    EXPECT_EQ(window->frame(), Rect(100, 100, 800, 600));
    EXPECT_EQ(window->calls.back(), "orderFrontRegardless");
}

// ---- placement away from the shared monitor ----

struct PlacementCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and consist of
    // letters, digits and underscores.
    const char* name;
    std::vector<FakeScreen> screens;
    CaptureSource shared;
    // After the window was shown at (560, 240, 800, 600) on the first screen.
    std::function<void(OutputWindowController&, FakeOutputWindowPlatform&)> meanwhile;
    std::optional<Rect> expected;  // none: the window stays where it is
};

// The visible frame ends 24 pixels below the top, like a screen with a panel. The second screen
// has none, so the window is centred there in the full height: (1080 - 600) / 2 = 240.
const FakeScreen kLeft{.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "LEFT",
                       .visibleFrame = Rect(0, 0, 1920, 1056)};
const FakeScreen kRight{.displayNumber = 2, .frame = Rect(1920, 0, 1920, 1080), .name = "RIGHT"};

// GoogleTest finds this by argument-dependent lookup and prints the name of a case instead of its
// raw bytes. It has to stay in the namespace of PlacementCase.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class OutputWindowPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// Tolerates rounding, since widths such as 440 * 800 / 600 have no exact double value. Used as a
// predicate, so a failure prints both frames.
bool sameFrame(const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) < 1e-6 && std::abs(a.y - b.y) < 1e-6 && std::abs(a.width - b.width) < 1e-6 &&
           std::abs(a.height - b.height) < 1e-6;
}

TEST_P(OutputWindowPlacementTest, SharingStartsWithTheWindowOffTheSharedMonitorUnlessTheUserPlacedIt) {
    ManualMainQueue q;
    auto ws = std::make_shared<FakeWindowServer>();
    for (const auto& screen : GetParam().screens) ws->addScreen(screen);
    auto window = std::make_shared<FakeOutputWindowPlatform>();
    window->place(Rect(560, 240, 800, 600));
    auto c = OutputWindowController::create(window, ws, false, false);
    c->show();
    if (GetParam().meanwhile) GetParam().meanwhile(*c, *window);
    // Taken after the step in between, so "stays" means the place that step left the window at,
    // parked or moved, and not the original one.
    const Rect before = window->frame();
    c->placeAwayFrom(GetParam().shared);
    EXPECT_PRED2(sameFrame, window->frame(), GetParam().expected.value_or(before));
    if (GetParam().expected) EXPECT_EQ(c->lastVisibleFrame(), window->frame());
}

// Sharing started in hidden mode (hidden at launch, started by itself): the window stays parked
// and, shown again, comes back off the shared monitor rather than over it.
TEST(OutputWindowPlacement, ParkedWhenSharingStartsItComesBackOffTheSharedMonitor) {
    ManualMainQueue q;
    auto ws = std::make_shared<FakeWindowServer>();
    ws->addScreen(kLeft);
    ws->addScreen(kRight);
    auto window = std::make_shared<FakeOutputWindowPlatform>();
    window->place(Rect(560, 240, 800, 600));
    auto c = OutputWindowController::create(window, ws, false, false);
    c->show();
    c->setHidden(true);
    const Rect parked = window->frame();
    c->placeAwayFrom(CaptureSource::display(1));
    // The parked window does not move, so the new place goes only into what the controller
    // remembers; the restore below brings it out at x = 1920 + (1920 - 800) / 2 = 2480.
    EXPECT_EQ(window->frame(), parked);
    c->setHidden(false);
    EXPECT_PRED2(sameFrame, window->frame(), Rect(2480, 240, 800, 600));
}

// The cases turn on who moved the window. A shift of 24 pixels, from y = 240 to 216, counts as the
// manager's and does not pin it, while a move by hundreds of pixels counts as the user's and does.
// In the seam case the window spans 200 to 1000 across the edge at 960, so it is centred on the
// unshared left monitor at (960 - 800) / 2 = 80. The oversized window is scaled by 440 / 600, as
// height is the tighter limit in the 640 x 440 work area.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputWindowPlacementTest,
    ::testing::Values(
        PlacementCase{"OnTheSharedMonitorItMovesToTheOtherCentredInItsWorkArea", {kLeft, kRight},
                      CaptureSource::display(1), nullptr, Rect(2480, 240, 800, 600)},
        PlacementCase{"OnAnotherMonitorItStays", {kLeft, kRight}, CaptureSource::display(2), nullptr, std::nullopt},
        PlacementCase{"NudgedByTheManagerOverTheSeamItMovesWhollyOffTheSharedMonitor",
                      {FakeScreen{.displayNumber = 1, .frame = Rect(0, 0, 960, 1080), .name = "LEFT"},
                       FakeScreen{.displayNumber = 2, .frame = Rect(960, 0, 960, 1080), .name = "RIGHT"}},
                      CaptureSource::display(2),
                      [](OutputWindowController&, FakeOutputWindowPlatform& w) { w.place(Rect(200, 240, 800, 600)); },
                      Rect(80, 240, 800, 600)},
        PlacementCase{"WithOneMonitorItStays", {kLeft}, CaptureSource::display(1), nullptr, std::nullopt},
        PlacementCase{"AWindowSourceLeavesItWhereItIs", {kLeft, kRight}, CaptureSource::window(77), nullptr,
                      std::nullopt},
        PlacementCase{"MovedByTheUserItStays", {kLeft, kRight}, CaptureSource::display(1),
                      [](OutputWindowController& c, FakeOutputWindowPlatform& w) {
                          // Far from where show() left it: 460 pixels to the left and 60 up.
                          w.place(Rect(100, 300, 800, 600));
                          // The controller's own refit changes the frame again. It must not take
                          // that as a new starting place and forget that the user had moved the
                          // window.
                          c.matchContentAspectRatio(Size{1920, 1080});  // then refitted by us
                      },
                      std::nullopt},
        PlacementCase{"NudgedByTheManagerItStillMoves", {kLeft, kRight}, CaptureSource::display(1),
                      [](OutputWindowController&, FakeOutputWindowPlatform& w) { w.place(Rect(560, 216, 800, 600)); },
                      Rect(2480, 240, 800, 600)},
        PlacementCase{"ResizedByTheUserFromTheLowerRightItStillMoves", {kLeft, kRight}, CaptureSource::display(1),
                      [](OutputWindowController& c, FakeOutputWindowPlatform& w) {
                          // The top stays at 240 + 600 = 300 + 540 = 840 while the lower left
                          // corner rises by 60. Comparing lower left corners would mistake this
                          // resize for a move by the user.
                          w.place(Rect(560, 300, 960, 540));  // its top left corner stays
                          c.windowDidEndLiveResize();
                      },
                      Rect(2400, 270, 960, 540)},
        PlacementCase{"ParkedItStaysParked", {kLeft, kRight}, CaptureSource::display(1),
                      [](OutputWindowController& c, FakeOutputWindowPlatform&) { c.setHidden(true); }, std::nullopt},
        PlacementCase{"TiledItStays", {kLeft, kRight}, CaptureSource::display(1),
                      [](OutputWindowController&, FakeOutputWindowPlatform& w) { w.tiled = true; }, std::nullopt},
        PlacementCase{"WhereTheManagerDecidesTheMonitorItStays", {kLeft, kRight}, CaptureSource::display(1),
                      [](OutputWindowController&, FakeOutputWindowPlatform& w) { w.managerDecides = true; },
                      std::nullopt},
        PlacementCase{"TooLargeForTheOtherWorkAreaItIsShrunkIntoIt",
                      {kLeft, FakeScreen{.displayNumber = 2, .frame = Rect(1920, 0, 640, 480), .name = "SMALL",
                                         .visibleFrame = Rect(1920, 40, 640, 440)}},
                      CaptureSource::display(1), nullptr, Rect(1920 + (640 - 440 * 800 / 600.0) / 2, 40, 440 * 800 / 600.0, 440)},
        PlacementCase{"SharingTheMainMonitorOfThreeItGoesToTheLargestOther",
                      {kLeft, FakeScreen{.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024), .name = "SMALL"},
                       FakeScreen{.displayNumber = 3, .frame = Rect(3200, 0, 2560, 1440), .name = "LARGE"}},
                      CaptureSource::display(1), nullptr, Rect(3200 + 880, 420, 800, 600)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace panecast
