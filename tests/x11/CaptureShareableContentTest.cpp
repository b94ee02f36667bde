// The shareable content the capture service lists: monitors and the window server's windows
// with their owning applications, filtered as each caller asks.

#include <gtest/gtest.h>

#include <memory>

#include "fakes/FakeWindowServer.h"
#include "support/ManualMainQueue.h"
#include "x11/X11CaptureService.h"

namespace panecast {
namespace {

// A desktop with one example of each special case: a screen without a number, a window that is off
// screen and a desktop element below the normal layer. The tests count on window 7 being added
// first.
std::shared_ptr<FakeWindowServer> desktop() {
    auto ws = std::make_shared<FakeWindowServer>();
    ws->addScreen({.displayNumber = 11, .frame = Rect(0, 0, 1920, 1080), .name = "LEFT"});
    ws->addScreen({.displayNumber = 22, .frame = Rect(1920, 0, 2560, 1440), .name = "RIGHT"});
    ws->addScreen({.displayNumber = std::nullopt, .frame = Rect(0, 0, 800, 600), .name = "unnumbered"});
    ws->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
    ws->addApplication({.processID = 43, .bundleIdentifier = "/opt/tool/bin/tool", .name = "tool"});
    ws->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes", .ownerName = "Editor"});
    ws->addWindow({.number = 8, .ownerPID = 43, .bounds = Rect(0, 0, 300, 200), .name = "hidden", .isOnScreen = false});
    ws->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(0, 0, 1920, 1080), .name = "desktop", .layer = -1,
                   .isDesktopElement = true});
    return ws;
}

TEST(CaptureShareableContent, ListsWhatEachCallerAsksForWithOwners) {
    ManualMainQueue q;
    auto ws = desktop();
    X11CaptureService service(ws);
    // Runs the four combinations of the flags against the fake's own answer. The two mixed ones
    // would show the flags being swapped on their way through the service.
    for (bool excludeDesktop : {false, true}) {
        for (bool onScreenOnly : {false, true}) {
            auto task = service.shareableContent(excludeDesktop, onScreenOnly);
            task.startInPlace();
            // The task may need the main queue to finish, and this queue moves only when the test
            // runs it.
            q.runUntilIdle();
            ASSERT_TRUE(task.isDone());
            auto got = task.result();
            ASSERT_TRUE(got.ok());
            ShareableContent want = ws->shareableContent(excludeDesktop, onScreenOnly);
            EXPECT_EQ(got->displays, want.displays) << excludeDesktop << onScreenOnly;
            EXPECT_EQ(got->windows, want.windows) << excludeDesktop << onScreenOnly;
        }
    }
    // The direct call, without a task and with neither filter on, so the hidden window and the
    // desktop element are both listed.
    auto all = service.currentContent(false, false);
    ASSERT_TRUE(all.ok());
    // Three screens were added, and the one without a number must be left out.
    ASSERT_EQ(all->displays.size(), 2u) << "a monitor without a number cannot be captured";
    EXPECT_EQ(all->displays[1], (ShareableDisplay{22, 2560, 1440}));
    ASSERT_EQ(all->windows.size(), 3u);
    const ShareableWindow& notes = all->windows[0];
    EXPECT_EQ(notes.windowID, 7u);
    EXPECT_EQ(notes.frame, Rect(100, 100, 800, 600));
    EXPECT_EQ(notes.title, std::optional<std::string>("notes"));
    ASSERT_TRUE(notes.owningApplication);
    EXPECT_EQ(notes.owningApplication->bundleIdentifier, "/usr/bin/editor");
    EXPECT_EQ(notes.owningApplication->applicationName, "Editor");
    EXPECT_EQ(notes.owningApplication->processID, 42);
}

TEST(CaptureShareableContent, AnUnreadableWindowListIsAnError) {
    auto ws = desktop();
    ws->setWindowListUnreadable(true);
    X11CaptureService service(ws);
    // A failed read must not look like an empty desktop, so the caller gets an error instead of an
    // empty list.
    EXPECT_FALSE(service.currentContent(true, false).ok());
    // A service without a window server has nothing to list from and answers with an error as
    // well.
    X11CaptureService without(nullptr);
    EXPECT_FALSE(without.currentContent(true, false).ok());
}

}  // namespace
}  // namespace panecast
