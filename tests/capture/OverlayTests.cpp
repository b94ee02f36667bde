/*
 * Checks the outline drawn around a captured source, from the geometry outwards. Table-driven
 * cases first pin down the rectangle subtraction, then the rule that decides from a front-to-back
 * window list whether a target still shows. The fixture tests then run a real ActiveSourceOverlay
 * against a fake window server and a recording overlay window. Time there moves only when a test
 * advances the manual queue, so a change made to the fake server reaches the border at the next
 * tick or the next call to show.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/ActiveSourceOverlay.h"
#include "capture/ActiveSourceOverlayVisibility.h"
#include "fakes/FakeWindowServer.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace Visibility = ActiveSourceOverlayVisibility;

// The three IDs only have to differ. Windows owned by kOurPID are neither outlined nor counted as
// covers, which is why the rule takes this ID as an argument.
constexpr std::int32_t kOurPID = 1000;
constexpr std::int32_t kOtherPID = 42;
constexpr std::int32_t kThirdPID = 43;

// ---- the rectangle subtraction ----

struct RegionsCase {
    const char* name;
    Rect rect;
    // May reach outside `rect` or miss it entirely; only the overlap is taken away.
    Rect excluding;
    // Empty when nothing of `rect` is left. The order of the bands counts, because the vectors are
    // compared element by element.
    std::vector<Rect> expected;
};

// The bands below and above take the full width, and the left and right ones only the height of
// the overlap, so no two bands share area. With the hole at 25,25 sized 50 x 50, the lower band is
// 100 x 25 and the left one 25 x 50, starting at y 25. Bands without area are dropped: covering
// the right half yields the left half alone.
TEST(OverlayVisibilityRegions, SubtractsTheOverlapInBandsBelowAboveLeftAndRight) {
    const std::vector<RegionsCase> cases = {
        {"a hole in the middle leaves four bands", Rect(0, 0, 100, 100), Rect(25, 25, 50, 50),
         {Rect(0, 0, 100, 25), Rect(0, 75, 100, 25), Rect(0, 25, 25, 50), Rect(75, 25, 25, 50)}},
        {"no overlap leaves the rectangle", Rect(0, 0, 100, 100), Rect(200, 0, 10, 10), {Rect(0, 0, 100, 100)}},
        {"touching edges leave the rectangle", Rect(0, 0, 100, 100), Rect(100, 0, 50, 100), {Rect(0, 0, 100, 100)}},
        {"a full cover leaves nothing", Rect(10, 10, 50, 50), Rect(0, 0, 100, 100), {}},
        {"a cover of the right half leaves the left", Rect(0, 0, 100, 100), Rect(50, -10, 100, 200), {Rect(0, 0, 50, 100)}},
        {"a cover of all but one column leaves it", Rect(0, 0, 100, 100), Rect(1, 0, 99, 100), {Rect(0, 0, 1, 100)}},
        {"a cover across the top leaves the bottom", Rect(0, 0, 100, 100), Rect(-5, 60, 200, 100), {Rect(0, 0, 100, 60)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Visibility::remainingRegions(c.rect, c.excluding), c.expected) << c.name;
    }
}

// ---- the visibility rule ----

OverlayWindowSnapshot win(std::uint32_t id, std::int32_t pid, Rect bounds, double alpha = 1.0, std::int64_t layer = 0) {
    // The snapshot takes layer and alpha before the bounds, unlike the parameters of this helper,
    // which puts the two that rarely vary last so that they can default.
    return OverlayWindowSnapshot{id, pid, layer, alpha, bounds};
}

struct VisibilityCase {
    const char* name;
    std::vector<OverlayWindowSnapshot> windows;  // front to back; the target is number 7
    bool outlined;
};

// The target spans x 100 to 500. A cover starting at x 101 leaves one column, enough for an
// outline, while covers meeting at x 300 hide it together though neither does alone. So what
// remains has to be carried from one cover to the next. Only opaque windows in front, on the
// target's layer and from another process than ours, take anything away.
TEST(OverlayVisibilityTarget, OutlinesOrdinaryWindowsOfOthersWhileAnyPartShows) {
    const Rect target(100, 100, 400, 300);
    const std::vector<VisibilityCase> cases = {
        {"an uncovered window", {win(7, kOtherPID, target)}, true},
        {"a window fully covered by an opaque window of another application",
         {win(9, kThirdPID, Rect(50, 50, 600, 500)), win(7, kOtherPID, target)}, false},
        {"one pixel column left uncovered", {win(9, kThirdPID, Rect(101, 50, 600, 500)), win(7, kOtherPID, target)}, true},
        {"covered in two pieces", {win(9, kThirdPID, Rect(0, 0, 300, 1000)), win(10, kThirdPID, Rect(300, 0, 500, 1000)),
                                   win(7, kOtherPID, target)}, false},
        {"a cover with alpha 0.9", {win(9, kThirdPID, Rect(0, 0, 1000, 1000), 0.9), win(7, kOtherPID, target)}, true},
        {"a cover of our own process", {win(9, kOurPID, Rect(0, 0, 1000, 1000)), win(7, kOtherPID, target)}, true},
        {"a cover on another layer", {win(9, kThirdPID, Rect(0, 0, 1000, 1000), 1.0, 25), win(7, kOtherPID, target)}, true},
        {"a cover without area", {win(9, kThirdPID, Rect(0, 0, 0, 1000)), win(7, kOtherPID, target)}, true},
        {"windows behind do not cover", {win(7, kOtherPID, target), win(9, kThirdPID, Rect(0, 0, 1000, 1000))}, true},
        {"a window of the same application covers", {win(9, kOtherPID, Rect(0, 0, 1000, 1000)), win(7, kOtherPID, target)}, false},
        {"our own window is never outlined", {win(7, kOurPID, target)}, false},
        {"a panel on a non-zero layer is never outlined", {win(7, kOtherPID, target, 1.0, 25)}, false},
        {"a fully transparent window is not outlined", {win(7, kOtherPID, target, 0.0)}, false},
        {"an empty window is not outlined", {win(7, kOtherPID, Rect(100, 100, 400, 0))}, false},
        {"a window not in the list", {win(8, kOtherPID, target)}, false},
    };
    for (const auto& c : cases) {
        auto result = Visibility::visibleTarget(7, kOurPID, c.windows);
        EXPECT_EQ(result.has_value(), c.outlined) << c.name;
        // Guards the dereference: a wrongly missing result has already failed above and must not
        // be read here.
        if (result && c.outlined) {
            // Partial covering decides only whether there is an outline, never its shape.
            EXPECT_EQ(result->bounds, target) << c.name << ": the whole window is outlined";
        }
    }
}

// ---- the overlay ----

class FakeOverlayWindowPlatform final : public OverlayWindowPlatform {
public:
    std::int64_t windowNumber() const override { return 0x500001; }
    void setLevel(WindowLevel level) override { levels.push_back(level); }
    // Each call is kept, even with an unchanged frame, so the number of frames also counts the
    // updates. The second argument is not recorded.
    void setFrame(const Rect& frame, bool) override { frames.push_back(frame); }
    bool isVisible() const override { return visible; }
    void orderFront() override {
        visible = true;
        calls.push_back("orderFront");
    }
    void orderOut() override {
        visible = false;
        calls.push_back("orderOut");
    }

    bool visible = false;
    std::vector<Rect> frames;
    // Holds only the ordering calls, so a test can see that a border already in front is not
    // ordered front again on every tick.
    std::vector<std::string> calls;
    std::vector<WindowLevel> levels;
};

// Members are initialized in declaration order before the constructor body runs. The overlay is
// therefore created while the fake server is still empty, and it has to look up screens and
// windows later, when asked. On destruction the overlay goes first and the queue last.
class ActiveSourceOverlayTest : public ::testing::Test {
protected:
    ActiveSourceOverlayTest() {
        ws->setCurrentProcessID(kOurPID);
        ws->addScreen({.displayNumber = 11, .frame = Rect(0, 0, 1920, 1080), .name = "LEFT"});
        ws->addScreen({.displayNumber = 12, .frame = Rect(1920, 0, 1920, 1080), .name = "RIGHT"});
        ws->addApplication({.processID = kOtherPID, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
        ws->addWindow({.number = 7, .ownerPID = kOtherPID, .bounds = Rect(100, 50, 800, 600), .name = "notes"});
    }
    // Advances one full interval, enough for a timer started at the current moment to fire once.
    void tick() { q.advance(ActiveSourceOverlay::trackingInterval); }

    ManualMainQueue q;
    std::shared_ptr<FakeWindowServer> ws = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeOverlayWindowPlatform> window = std::make_shared<FakeOverlayWindowPlatform>();
    std::shared_ptr<ActiveSourceOverlay> overlay = ActiveSourceOverlay::create(window, ws);
};

TEST_F(ActiveSourceOverlayTest, TheOverlayFloatsAboveOrdinaryWindows) {
    // Nothing has been shown yet, so the level is set during creation, and just once.
    EXPECT_THAT(window->levels, ElementsAre(WindowLevel::floating));
    EXPECT_EQ(overlay->window()->windowNumber(), 0x500001);
}

TEST_F(ActiveSourceOverlayTest, AWindowIsOutlinedInScreenSpaceOfThePrimaryScreen) {
    // The server measures y downwards from the top of the primary screen, the overlay upwards from
    // its bottom: 1080 - 50 - 600 = 430. x stays as it is.
    EXPECT_EQ(overlay->visibleBounds(7), Rect(100, 430, 800, 600));
    overlay->show(CaptureSource::window(7));
    EXPECT_THAT(window->frames, ElementsAre(Rect(100, 430, 800, 600)));
    EXPECT_THAT(window->calls, ElementsAre("orderFront"));
    EXPECT_EQ(ws->windowListOptionsQueried().back(), 17u) << "on-screen windows, desktop elements left out";
}

TEST_F(ActiveSourceOverlayTest, ADisplayIsOutlinedAlongItsWholeFrame) {
    overlay->show(CaptureSource::display(12));
    // Screen frames already use the upward coordinates, so they pass through without the flip that
    // windows need.
    EXPECT_THAT(window->frames, ElementsAre(Rect(1920, 0, 1920, 1080)));
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(ws->windowListQueryCount(), 0) << "displays only look the screen up";
}

TEST_F(ActiveSourceOverlayTest, TheBorderFollowsTheWindowThirtyTimesASecond) {
    overlay->show(CaptureSource::window(7));
    ws->window(7)->bounds = Rect(300, 50, 800, 600);
    q.advance(ActiveSourceOverlay::trackingInterval / 2);
    EXPECT_EQ(window->frames.size(), 1u);
    q.advance(ActiveSourceOverlay::trackingInterval / 2);
    ASSERT_EQ(window->frames.size(), 2u);
    EXPECT_EQ(window->frames.back(), Rect(300, 430, 800, 600));
    // One interval has passed already, so this completes the first second. The extra 1e-9 keeps
    // rounding from leaving the last tick just out of reach.
    q.advance(1.0 - ActiveSourceOverlay::trackingInterval + 1e-9);
    // One frame from show plus 30 ticks. The frame is set on every tick, although the window moved
    // only once.
    EXPECT_EQ(window->frames.size(), 31u);
    EXPECT_EQ(q.pendingTimers(), 1u);
}

// The timer has to keep running while the border is off, since a later tick is what brings it
// back. The window starts at x 100, so moving the cover to x 101 frees a single column.
TEST_F(ActiveSourceOverlayTest, TheBorderGoesWhileTheWindowIsCoveredAndReturnsWhenAColumnShows) {
    ws->addApplication({.processID = kThirdPID, .bundleIdentifier = "/usr/bin/browser", .name = "Browser"});
    overlay->show(CaptureSource::window(7));
    ws->addWindowInFront({.number = 9, .ownerPID = kThirdPID, .bounds = Rect(0, 0, 1000, 1000)});
    tick();
    EXPECT_FALSE(window->visible);
    ws->window(9)->bounds = Rect(101, 0, 1000, 1000);
    tick();
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->frames.back(), Rect(100, 430, 800, 600));
    EXPECT_THAT(window->calls, ElementsAre("orderFront", "orderOut", "orderFront"));
}

TEST_F(ActiveSourceOverlayTest, AnUnpluggedDisplayOrAnUnreadableListTakesTheBorderOffOnTheNextTick) {
    overlay->show(CaptureSource::display(12));
    // The screen list is rebuilt without number 12, the one being outlined.
    ws->clearScreens();
    ws->addScreen({.displayNumber = 11, .frame = Rect(0, 0, 1920, 1080)});
    tick();
    EXPECT_FALSE(window->visible);

    overlay->show(CaptureSource::window(7));
    // No tick has passed: show itself places the border, even after the previous source had
    // vanished.
    EXPECT_TRUE(window->visible);
    // A failed read counts as nothing to outline, but the source is kept and tracking goes on.
    ws->setWindowListUnreadable(true);
    tick();
    EXPECT_FALSE(window->visible);
    ws->setWindowListUnreadable(false);
    tick();
    EXPECT_TRUE(window->visible) << "it comes back by itself";
}

TEST_F(ActiveSourceOverlayTest, EntriesWithAFieldMissingAreLeftOut) {
    ws->window(7)->layerUnreadable = true;
    // An entry that can't be read in full is treated like a window that isn't in the list.
    EXPECT_FALSE(overlay->visibleBounds(7));
    WindowInfo complete;
    complete.number = 7u;
    complete.ownerPID = 42;
    complete.layer = 0;
    complete.alpha = 1.0;
    complete.bounds = Rect(1, 2, 3, 4);
    EXPECT_EQ(ActiveSourceOverlay::snapshot(complete), (OverlayWindowSnapshot{7, 42, 0, 1.0, Rect(1, 2, 3, 4)}));
    for (int field = 0; field < 5; ++field) {
        // A fresh copy each round, so that exactly one field is missing and each is shown to be
        // required by itself.
        WindowInfo info = complete;
        if (field == 0) info.number.reset();
        if (field == 1) info.ownerPID.reset();
        if (field == 2) info.layer.reset();
        if (field == 3) info.alpha.reset();
        if (field == 4) info.bounds.reset();
        EXPECT_FALSE(ActiveSourceOverlay::snapshot(info)) << "field " << field;
    }
}

TEST_F(ActiveSourceOverlayTest, HideStopsTrackingAndOrdersTheWindowOut) {
    overlay->show(CaptureSource::window(7));
    overlay->hide();
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(overlay->currentSource());
    EXPECT_FALSE(overlay->isTracking());
    // show has already read the window list, so the count must start from zero for the check below
    // to mean anything.
    ws->resetCounters();
    q.advance(1.0);
    EXPECT_EQ(ws->windowListQueryCount(), 0);
    EXPECT_EQ(q.pendingTimers(), 0u);
}

TEST_F(ActiveSourceOverlayTest, ShowingAnotherSourceReplacesTheSourceAndRestartsTheOneTimer) {
    overlay->show(CaptureSource::window(7));
    q.advance(ActiveSourceOverlay::trackingInterval / 2);
    overlay->show(CaptureSource::display(11));
    EXPECT_EQ(q.pendingTimers(), 1u);
    ws->resetCounters();
    // This reaches the moment the first timer would have fired. The two frames present come from
    // the two show calls; the new timer is due half an interval later.
    q.advance(ActiveSourceOverlay::trackingInterval / 2);
    EXPECT_EQ(window->frames.size(), 2u) << "the timer started again with the new source";
    tick();
    EXPECT_EQ(window->frames.back(), Rect(0, 0, 1920, 1080));
    // A leftover tick for window 7 would have read the window list, which a display never needs.
    EXPECT_EQ(ws->windowListQueryCount(), 0);
}

TEST_F(ActiveSourceOverlayTest, AReleasedOverlayLeavesNoTickBehind) {
    overlay->show(CaptureSource::window(7));
    // Drops the fixture's reference without calling hide first. A pending timer must neither keep
    // the overlay alive nor outlast it.
    overlay.reset();
    EXPECT_EQ(q.pendingTimers(), 0u);
    ws->resetCounters();
    q.advance(1.0);
    EXPECT_EQ(ws->windowListQueryCount(), 0);
}

}  // namespace
}  // namespace panecast
