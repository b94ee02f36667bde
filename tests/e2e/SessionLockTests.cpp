// While the session is locked nothing can be told about the ticked windows: they count as
// unavailable and none is dropped, even one that closed meanwhile; once the session is active
// again they are judged afresh.

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

class SessionLockTest : public E2eTest {};

TEST_F(SessionLockTest, WhileTheSessionIsLockedTickedWindowsAreUnavailableAndNoneIsPruned) {
    ASSERT_TRUE(scene().paintDesktops());
    // The desktop's screen saver, owned by the test, on the desktop's own session bus.
    Process saver({toolPath("panecast-e2e-screensaver")},
                  Process::Options{desktop().environmentEntries(), desktop().dir() + "/screensaver.log", true});
    ASSERT_TRUE(waitUntil([&] { return readFile(desktop().dir() + "/screensaver.log").find("ready") != std::string::npos; },
                          10))
        << readFile(desktop().dir() + "/screensaver.log");

    TestWindow* first = scene().openWindow("E2E First Window", colour::magenta, "500x380+2100+150");
    TestWindow* second = scene().openWindow("E2E Second Window", colour::cyan, "500x380+2700+550");
    ASSERT_TRUE(first && second);
    App& app = launchIdle();
    ASSERT_TRUE(scene().tickInPicker(app, first->title, *first));
    ASSERT_TRUE(scene().tickInPicker(app, second->title, *first));
    Trace t;
    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    // With both ticked, the active one (the first, which has the focus) is shown.
    ASSERT_TRUE(app.waitForTrace([&](const Trace& t) { return t.activeIs("window", first->id); }, 30, &t))
        << describe(t);
    ASSERT_TRUE(app.waitForTrace([](const Trace& t) { return t.unavailable == 0; }, 30, &t)) << describe(t);

    ASSERT_TRUE(saver.send("lock"));
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.unavailable == 2; }, 30, &t))
        << "both ticked windows count as unavailable while locked: " << describe(t);
    // The second window closes while the session is locked: it cannot be judged gone yet.
    const std::uint64_t refreshed = app.lastTrace()->refreshed;
    scene().closeWindow(*second);
    // Two refreshes later, one of them begun after the window closed:
    ASSERT_TRUE(app.waitForTrace([&](const Trace& t) { return t.refreshed >= refreshed + 2; }, 60, &t)) << describe(t);
    EXPECT_EQ(app.count("[panecast] pruned "), 0u) << "a window was dropped while the session was locked";
    t = *app.lastTrace();
    EXPECT_EQ(t.unavailable, 2u) << describe(t);
    EXPECT_TRUE(t.state == state::running && t.activeIs("window", first->id)) << describe(t);

    ASSERT_TRUE(saver.send("unlock"));
    // Active again: the closed window is judged gone for good, the other exists again.
    EXPECT_TRUE(app.waitForText("[panecast] pruned 1 terminated manual source(s)", 30));
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.unavailable == 0; }, 30, &t)) << describe(t);
    EXPECT_TRUE(t.state == state::running && t.activeIs("window", first->id)) << describe(t);
    std::string look;
    EXPECT_TRUE(scene().waitForColour(app, colour::magenta, 0.5, 30, &look)) << look;
    expectNoStaleFrames(app);
}

}  // namespace
}  // namespace panecast::e2e
