// The fake desktop is what every logic suite stands on: check that it answers as the window
// server contract says.
#include <gtest/gtest.h>

#include "fakes/FakeWindowServer.h"
#include "fakes/FakeWorkspace.h"

using namespace panecast;

namespace {

// Reduces a list to its window numbers in front-to-back order, with 0 for an unreadable number.
// The list must be present; an unreadable one has to be tested before calling this.
std::vector<std::uint32_t> numbers(const std::optional<WindowList>& list) {
    std::vector<std::uint32_t> out;
    for (auto& e : *list) out.push_back(e.number.value_or(0));
    return out;
}

}  // namespace

TEST(FakeDesktop, WindowListOptionsFilterOnScreenAndDesktopElementsAndCountQueries) {
    FakeWindowServer ws;
    ws.addWindow({.number = 1, .ownerPID = 10, .bounds = Rect(0, 0, 10, 10)});
    ws.addWindow({.number = 2, .ownerPID = 10, .isOnScreen = false});
    ws.addWindow({.number = 3, .ownerPID = 11, .isDesktopElement = true});
    // Goes ahead of the windows already there, while addWindow puts each one behind them, hence
    // the order 4, 1, 2, 3 below.
    ws.addWindowInFront({.number = 4, .ownerPID = 12});

    EXPECT_EQ(numbers(ws.windowList(WindowListOption::all)), (std::vector<std::uint32_t>{4, 1, 2, 3}));
    EXPECT_EQ(numbers(ws.windowList(WindowListOption::excludeDesktopElements)), (std::vector<std::uint32_t>{4, 1, 2}));
    EXPECT_EQ(numbers(ws.windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements)),
              (std::vector<std::uint32_t>{4, 1}));
    EXPECT_EQ(ws.windowListQueryCount(), 3);
    // The options of each query are kept in call order: 0 for all windows, 16 for leaving out
    // desktop elements, and 17 = 16 | 1 once on-screen only is added.
    EXPECT_EQ(ws.windowListOptionsQueried(), (std::vector<std::uint32_t>{0, 16, 17}));

    ws.setWindowListUnreadable(true);
    EXPECT_FALSE(ws.windowList(0).has_value());
}

TEST(FakeDesktop, UnreadableFieldsAreAbsentAndOwnerNameComesFromTheApplication) {
    FakeWindowServer ws;
    ws.addApplication({.processID = 10, .bundleIdentifier = "/usr/bin/ed", .name = "Ed"});
    ws.addWindow({.number = 1, .ownerPID = 10, .ownerUnreadable = true, .boundsUnreadable = true});
    auto list = ws.windowList(0);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].number, 1u);
    EXPECT_FALSE((*list)[0].ownerPID.has_value());
    EXPECT_FALSE((*list)[0].bounds.has_value());
    // Hiding the owner's process number does not hide its name, because the fake still knows the
    // owner and takes the name from the application.
    EXPECT_EQ((*list)[0].ownerName, "Ed");
}

TEST(FakeDesktop, QuittingAnApplicationRemovesItsWindowsThenAnnouncesItsIdentity) {
    auto ws = std::make_shared<FakeWindowServer>();
    FakeWorkspace workspace(ws);
    ws->addApplication({.processID = 10, .bundleIdentifier = "/usr/bin/ed", .name = "Ed"});
    ws->addWindow({.number = 1, .ownerPID = 10});
    ws->setFrontmostPID(10);

    std::vector<RunningApplication> seen;
    // Starts at a value the list cannot have here, so the 0 expected below must have been written
    // by the handler. That proves the window was gone before the notice arrived.
    std::size_t windowsAtNotice = 99;
    auto token = workspace.observeApplicationTermination([&](const RunningApplication& app) {
        seen.push_back(app);
        windowsAtNotice = ws->windowList(0)->size();
    });
    workspace.quitApplication(10);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (RunningApplication{10, "/usr/bin/ed", "Ed"}));
    EXPECT_EQ(windowsAtNotice, 0u);
    EXPECT_FALSE(ws->runningApplication(10).has_value());
    EXPECT_FALSE(ws->frontmostApplicationPID().has_value());

    token.cancel();
    EXPECT_EQ(workspace.terminationObserverCount(), 0u);
}

TEST(FakeDesktop, HandlersMayEndTheirOwnSubscriptionWhileCalled) {
    FakeWorkspace workspace;
    int calls = 0;
    // Declared before it is assigned because the handler captures it by reference and cancels it
    // from inside its own call. The fake has to cope with its list of monitors changing while it
    // is calling them.
    Subscription token;
    token = workspace.addMouseMovedMonitor([&] {
        ++calls;
        token.cancel();
    });
    workspace.moveMouse();
    workspace.moveMouse();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(workspace.mouseMonitorCount(), 0u);
}

TEST(FakeDesktop, ShareableContentMirrorsScreensAndWindows) {
    FakeWindowServer ws;
    ws.addScreen({.displayNumber = 5, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
    // Has no display number, so it is missing from the shareable displays although it is one of
    // the screens.
    ws.addScreen({.frame = Rect(1920, 0, 800, 600), .name = "No number"});
    ws.addApplication({.processID = 10, .bundleIdentifier = "/usr/bin/ed", .name = "Ed"});
    ws.addWindow({.number = 1, .ownerPID = 10, .bounds = Rect(1, 2, 300, 200), .name = "a"});
    // No application has process number 99, so this window is listed without an owner. It is also
    // off screen, and the last check, whose second argument asks for on-screen windows only, drops
    // it.
    ws.addWindow({.number = 2, .ownerPID = 99, .isOnScreen = false});

    auto all = ws.shareableContent(true, false);
    ASSERT_EQ(all.displays.size(), 1u);
    EXPECT_EQ(all.displays[0], (ShareableDisplay{5, 1920, 1080}));
    ASSERT_EQ(all.windows.size(), 2u);
    EXPECT_EQ(all.windows[0].owningApplication, (ShareableApplication{"/usr/bin/ed", "Ed", 10}));
    EXPECT_EQ(all.windows[0].frame, Rect(1, 2, 300, 200));
    EXPECT_FALSE(all.windows[1].owningApplication.has_value());
    EXPECT_EQ(ws.shareableContent(true, true).windows.size(), 1u);
}
