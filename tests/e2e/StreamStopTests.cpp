// A shared source that goes away under a running session: the stream stops by itself, the output
// shows the placeholder instead of the last frame, the state says sharing stopped; a monitor that
// comes back, or a window restored after it was minimised, is shared again without the user
// doing anything.

#include <signal.h>

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

class StreamStopTest : public E2eTest {
protected:
    // A window on the right monitor, ticked in the picker, then shared.
    TestWindow* shareTickedWindow(App& app) {
        TestWindow* w = scene().openWindow("E2E Shared Window", colour::magenta, "500x380+2100+150");
        if (!w) return nullptr;
        if (!scene().tickInPicker(app, w->title, *w)) {
            ADD_FAILURE() << "the window could not be ticked in the picker";
            return nullptr;
        }
        Trace t;
        if (!startSharing(app, &t) || !t.activeIs("window", w->id)) {
            ADD_FAILURE() << "sharing did not start on the ticked window: " << describe(t);
            return nullptr;
        }
        std::string look;
        EXPECT_TRUE(scene().waitForColour(app, colour::magenta, 0.5, 30, &look)) << look;
        return w;
    }

    // The stream stopped by itself: the state says so and the placeholder replaced the frame.
    void expectStoppedSafely(App& app) {
        Trace t;
        EXPECT_TRUE(app.waitForTrace(
            [](const Trace& t) { return t.state == state::streamStopped && t.active == "none"; }, 10, &t))
            << describe(t);
        std::string look;
        EXPECT_TRUE(scene().waitForPlaceholder(app, 30, &look)) << look;
    }
};

TEST_F(StreamStopTest, ClosingTheSharedWindowStopsTheStreamAndShowsThePlaceholder) {
    ASSERT_TRUE(scene().paintDesktops());
    App& app = launchIdle();
    TestWindow* w = shareTickedWindow(app);
    ASSERT_NE(w, nullptr);

    scene().closeWindow(*w);
    expectStoppedSafely(app);
    EXPECT_TRUE(w->process->running()) << "only the window went, not its program";
    // The closed window is gone for good: the next refresh drops it from the ticked sources.
    EXPECT_TRUE(app.waitForText("[panecast] pruned 1 terminated manual source(s)", 30));
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.state == state::streamStopped; }, 30));
    expectNoStaleFrames(app);
}

TEST_F(StreamStopTest, KillingTheSharedWindowsProgramStopsTheStreamAndPrunesTheSource) {
    ASSERT_TRUE(scene().paintDesktops());
    App& app = launchIdle();
    TestWindow* w = shareTickedWindow(app);
    ASSERT_NE(w, nullptr);

    w->process->signal(SIGKILL);
    expectStoppedSafely(app);
    EXPECT_TRUE(app.waitForText("[panecast] pruned 1 terminated manual source(s)", 30));
    EXPECT_EQ(app.count("[panecast] pruned "), 1u);
    std::string look;
    EXPECT_TRUE(scene().waitForPlaceholder(app, 30, &look)) << "after the prune: " << look;
    expectNoStaleFrames(app);
}

TEST_F(StreamStopTest, AMinimisedSharedWindowShowsThePlaceholderAndIsSharedAgainWhenRestored) {
    ASSERT_TRUE(scene().paintDesktops());
    App& app = launchIdle();
    TestWindow* w = shareTickedWindow(app);
    ASSERT_NE(w, nullptr);

    ASSERT_EQ(desktop().run("xdotool windowminimize " + std::to_string(w->id)), 0);
    expectStoppedSafely(app);
    EXPECT_TRUE(w->process->running());

    ASSERT_EQ(desktop().run("xdotool windowactivate " + std::to_string(w->id)), 0);
    Trace t;
    EXPECT_TRUE(app.waitForTrace(
        [&](const Trace& t) { return t.state == state::running && t.activeIs("window", w->id); }, 12, &t))
        << describe(t);
    std::string look;
    EXPECT_TRUE(scene().waitForColour(app, colour::magenta, 0.5, 30, &look)) << look;
    expectNoStaleFrames(app);
}

// Hidden by its own program (withdrawn, so the window manager drops it from its client list)
// rather than minimised: the window still exists and comes back the same.
TEST_F(StreamStopTest, AWithdrawnSharedWindowShowsThePlaceholderAndIsSharedAgainWhenMappedAgain) {
    ASSERT_TRUE(scene().paintDesktops());
    App& app = launchIdle();
    TestWindow* w = shareTickedWindow(app);
    ASSERT_NE(w, nullptr);

    ASSERT_EQ(desktop().run("xdotool windowunmap --sync " + std::to_string(w->id)), 0);
    expectStoppedSafely(app);
    EXPECT_TRUE(w->process->running());

    ASSERT_EQ(desktop().run("xdotool windowmap --sync " + std::to_string(w->id)), 0);
    Trace t;
    EXPECT_TRUE(app.waitForTrace(
        [&](const Trace& t) { return t.state == state::running && t.activeIs("window", w->id); }, 12, &t))
        << describe(t);
    std::string look;
    EXPECT_TRUE(scene().waitForColour(app, colour::magenta, 0.5, 10, &look)) << look;
    EXPECT_EQ(app.count("[panecast] pruned "), 0u) << "a withdrawn window is no closed one";
    expectNoStaleFrames(app);
}

TEST_F(StreamStopTest, AnInterruptedTickedMonitorIsSharedAgainWhenItComesBack) {
    ASSERT_TRUE(scene().paintDesktops());
    const auto displays = scene().displayIDs();
    ASSERT_TRUE(displays.count("RIGHT")) << "the application does not list the RIGHT monitor";
    const std::uint32_t right = displays.at("RIGHT");
    // A ticked monitor survives a restart, so it can be ticked before launch.
    scene().seedSettings({{"panecast.followMode", "manual"}},
                         {{"panecast.manualSources", "[{\"display\":{\"_0\":" + std::to_string(right) + "}}]"}});
    App& app = launchIdle();
    Trace t;
    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    ASSERT_TRUE(t.activeIs("display", right)) << describe(t);
    std::string look;
    ASSERT_TRUE(scene().waitForColour(app, colour::rightDesktop, 0.5, 30, &look)) << look;

    ASSERT_EQ(desktop().run("xrandr --delmonitor RIGHT"), 0);
    expectStoppedSafely(app);
    // Still gone at the next refreshes: it stays stopped.
    const std::size_t from = app.traces().size();
    const std::uint64_t refreshed = app.lastTrace()->refreshed;
    ASSERT_TRUE(app.waitForTrace([&](const Trace& t) { return t.refreshed >= refreshed + 2; }, 60, &t)) << describe(t);
    const auto since = app.traces();
    for (std::size_t i = from; i < since.size(); ++i)
        EXPECT_EQ(since[i].state, state::streamStopped) << describe(since[i]);

    ASSERT_EQ(desktop().run("xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none"), 0);
    EXPECT_TRUE(app.waitForTrace(
        [&](const Trace& t) { return t.state == state::running && t.activeIs("display", right); }, 12, &t))
        << describe(t);
    EXPECT_TRUE(scene().waitForColour(app, colour::rightDesktop, 0.5, 30, &look)) << look;
    expectNoStaleFrames(app);
}

}  // namespace
}  // namespace panecast::e2e
