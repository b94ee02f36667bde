/*
 * Checks what `server` reports about monitors, windows, processes and the pointer on a live X
 * desktop with two 1920x1080 monitors side by side. The tests change the desktop from outside,
 * with helper programs, command-line tools or raw xcb requests, and then compare the server's
 * answers. Such changes can take a moment to show, so checks that depend on one poll through
 * pumpUntil, which keeps the Qt event loop running meanwhile. Two coordinate systems meet here:
 * screen frames and the pointer count y upward from the bottom edge, while X geometry and window
 * bounds count downward from the top.
 */
#include "x11/X11WindowServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "X11DesktopFixture.h"
#include "x11/X11Monitors.h"

namespace panecast {
namespace {

using testing::pumpUntil;

class X11WindowServerTest : public testing::X11DesktopTest {
protected:
    // Returns a pointer into `list`, or null when `w` is not listed. The pointer is good only
    // while that list lives and is unchanged, so callers keep the list in a variable of its own.
    const WindowInfo* find(const WindowList& list, xcb_window_t w) {
        auto it = std::find_if(list.begin(), list.end(), [w](const WindowInfo& i) { return i.number == w; });
        return it == list.end() ? nullptr : &*it;
    }

    // Waits until the window manager has framed `w` (its bounds include the frame).
    bool waitUntilFramed(xcb_window_t w) {
        // Each poll takes a fresh list, since an earlier one is a snapshot. A failed list call, an
        // unlisted window and missing bounds all count as "not yet", so the result is false only
        // after pumpUntil's default 30 seconds.
        return pumpUntil([&] {
            auto list = server->windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements);
            const WindowInfo* info = list ? find(*list, w) : nullptr;
            return info && info->bounds && info->isOnScreen && info->bounds->height > 0;
        });
    }
};

TEST_F(X11WindowServerTest, MonitorsArePrimaryFirstWithStableNumbersInScreenSpace) {
    auto screens = server->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].localizedName, "LEFT");
    EXPECT_EQ(screens[1].localizedName, "RIGHT");
    EXPECT_EQ(screens[0].frame, Rect(0, 0, 1920, 1080));
    EXPECT_EQ(screens[1].frame, Rect(1920, 0, 1920, 1080));
    // The expected number is computed from the monitor's name alone, which is what keeps it the
    // same when monitors are reordered or come back.
    EXPECT_EQ(screens[0].displayNumber, monitorDisplayNumber("LEFT"));
    EXPECT_EQ(screens[1].displayNumber, monitorDisplayNumber("RIGHT"));
    EXPECT_NE(screens[0].displayNumber, screens[1].displayNumber);
    EXPECT_EQ(screens[0].backingScaleFactor, 1.0);
    // trayer reserves 24 rows along the top edge above LEFT: the visible frame ends lower.
    EXPECT_EQ(screens[0].visibleFrame, Rect(0, 0, 1920, 1056));
    // RIGHT keeps its full height: a reservation above one monitor must not shrink its neighbour.
    EXPECT_EQ(screens[1].visibleFrame, Rect(1920, 0, 1920, 1080));
    ASSERT_TRUE(server->mainScreen());
    EXPECT_EQ(*server->mainScreen(), screens[0]);
}

TEST_F(X11WindowServerTest, ScreensFollowAMonitorRemovedAndAddedBack) {
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    int changes = 0;
    // The token holds the observation, so it stays in a local variable until the test ends.
    auto token = server->observeScreenChanges([&] { ++changes; });
    ASSERT_EQ(server->screens().size(), 2u);
    ASSERT_EQ(run({"xrandr", "--delmonitor", "RIGHT"}), 0);
    // The outcome is kept rather than asserted here, because a fatal failure would return before
    // RIGHT is put back.
    bool removed = pumpUntil([&] { return server->screens().size() == 1; });
    // Each size is given as pixels/millimetres, followed by the offset: 1920 pixels wide, 1080
    // high, starting at x = 1920. "none" ties the monitor to no output.
    ASSERT_EQ(run({"xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}), 0);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(pumpUntil([&] { return server->screens().size() == 2; }));
    // One change of monitors may be announced more than once, so the test asks only that some
    // notice came.
    EXPECT_GT(changes, 0);
    EXPECT_EQ(server->screens().at(1).displayNumber, monitorDisplayNumber("RIGHT"));
}

// A bar the window manager neither lists nor counts in a work area (i3bar under i3): an
// override-redirect frame holding a client that reserves 30 rows along the top of RIGHT.
TEST_F(X11WindowServerTest, AnUnlistedBarFoundByItsStrutNarrowsItsMonitorWhileMapped) {
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    xcb_connection_t* c = x->raw();
    ASSERT_EQ(server->screens().at(1).visibleFrame, Rect(1920, 0, 1920, 1080));
    int changes = 0;
    auto token = server->observeScreenChanges([&] { ++changes; });

    // The strut sits on the inner window, while only the outer one is a child of the root. Looking
    // at the root's direct children alone would therefore not find it.
    const xcb_window_t frame = xcb_generate_id(c), bar = xcb_generate_id(c);
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, frame, x->root(), 1920, 0, 1920, 30, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, bar, frame, 0, 0, 1920, 30, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // The order is left, right, top, bottom, then a start and end for each side in turn. Here 30
    // rows are reserved at the top for x from 1920 to 3839; the end is inclusive, so 1920 + 1920 -
    // 1.
    const std::uint32_t strut[12] = {0, 0, 30, 0, 0, 0, 0, 0, 1920, 3839, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, bar, x->atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12,
                        strut);
    // A mapped child stays invisible until its parent is mapped too, so the bar appears in one
    // step, with its strut already set.
    xcb_map_window(c, bar);
    xcb_map_window(c, frame);
    x->flush();
    EXPECT_TRUE(pumpUntil([&] { return server->screens().at(1).visibleFrame == Rect(1920, 0, 1920, 1050); }))
        << "visible frame " << server->screens().at(1).visibleFrame.height;
    EXPECT_GT(changes, 0);

    // Only the frame is unmapped: the bar itself remains mapped and keeps its strut, yet is no
    // longer viewable. The reservation must end with that, not with the property.
    xcb_unmap_window(c, frame);
    x->flush();
    EXPECT_TRUE(pumpUntil([&] { return server->screens().at(1).visibleFrame == Rect(1920, 0, 1920, 1080); }));
    // Destroying the frame destroys the bar inside it as well.
    xcb_destroy_window(c, frame);
    x->flush();
}

TEST_F(X11WindowServerTest, ListsAManagedWindowWithItsFrameOwnerAndName) {
    auto w = window({"--title", "Red 日本語", "--color", "ff0000", "--geometry", "400x300+100+100",
                                "--class", "Redder"});
    ASSERT_TRUE(waitUntilFramed(w->window));
    auto list = server->windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements);
    ASSERT_TRUE(list);
    const WindowInfo* info = find(*list, w->window);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "Red 日本語");
    EXPECT_EQ(info->ownerPID, w->pid);
    EXPECT_EQ(info->ownerName, "Redder");
    EXPECT_EQ(info->layer, 0);
    EXPECT_EQ(info->alpha, 1.0);
    EXPECT_TRUE(info->isOnScreen);
    // openbox's frame: 1 pixel at the sides, 20 above (title), 5 below (handle).
    ASSERT_TRUE(info->bounds);
    // The client area is 400x300, so the width is 400 + 1 + 1 = 402 and the height 300 + 20 + 5 =
    // 325.
    EXPECT_EQ(info->bounds->size(), Size(402, 325));

    auto app = server->runningApplication(w->pid);
    ASSERT_TRUE(app);
    char resolved[PATH_MAX];
    // The identifier is the executable's path with symbolic links resolved, so the tool's path is
    // resolved the same way before comparing.
    ASSERT_NE(realpath(testing::toolPath("panecast-testwindow").c_str(), resolved), nullptr);
    EXPECT_EQ(app->bundleIdentifier, std::string(resolved));
    EXPECT_EQ(app->localizedName, "Redder");

    w->stop();
    EXPECT_FALSE(server->runningApplication(app->processID));  // reaped: gone
    // The process is gone at once, but the X server removes its windows only when it handles the
    // closed connection, hence the wait.
    EXPECT_TRUE(pumpUntil([&] {
        auto after = server->windowList(WindowListOption::all);
        return after && !find(*after, w->window);
    }));
}

// Xlib clients such as xterm set no _NET_WM_NAME and a WM_NAME in whatever type fits the title.
TEST_F(X11WindowServerTest, ReadsTitlesInCompoundTextLatin1AndUtf8) {
    struct Case {
        const char* type;
        std::string bytes;
        std::string title;
    } cases[] = {
        {"COMPOUND_TEXT", "xterm \x1b$(B%F%9%H\x1b(B", "xterm テスト"},
        {"STRING", "Men\xfa caf\xe9", "Menú café"},
        {"UTF8_STRING", "ウィンドウ", "ウィンドウ"},
    };
    xcb_connection_t* c = x->raw();
    std::vector<xcb_window_t> windows;
    for (const auto& test : cases) {
        xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x->root(), 200, 200, 160, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // Format 8 makes the length a count of bytes, not of characters, which matters for the
        // multi-byte titles.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, x->atom(test.type), 8,
                            std::uint32_t(test.bytes.size()), test.bytes.data());
        xcb_map_window(c, w);
        windows.push_back(w);
    }
    xcb_flush(c);
    // The windows were all created and mapped in one batch, so each still has to be waited for
    // before its title is read.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        ASSERT_TRUE(waitUntilFramed(windows[i])) << cases[i].type;
        auto list = server->windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements);
        ASSERT_TRUE(list);
        const WindowInfo* info = find(*list, windows[i]);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->name, cases[i].title) << cases[i].type;
    }
    for (xcb_window_t w : windows) xcb_destroy_window(c, w);
    xcb_flush(c);
}

TEST_F(X11WindowServerTest, ListsWindowsFrontToBack) {
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    auto back = window({"--title", "Back", "--color", "0000ff", "--geometry", "300x300+200+200"});
    ASSERT_TRUE(waitUntilFramed(back->window));
    // The second window starts only after the first is on screen; started together, they could be
    // stacked in either order.
    auto front = window({"--title", "Front", "--color", "00ff00", "--geometry", "300x300+250+250"});
    ASSERT_TRUE(waitUntilFramed(front->window));
    // The order must hold whatever the options. Of these values, 17 leaves out a withdrawn window
    // and 0 and 16 keep it, as the withdrawal test below shows.
    for (std::uint32_t options : {0u, 16u, 17u}) {
        auto list = server->windowList(options);
        ASSERT_TRUE(list);
        auto pos = [&](xcb_window_t w) {
            return std::find_if(list->begin(), list->end(), [w](const WindowInfo& i) { return i.number == w; });
        };
        ASSERT_NE(pos(front->window), list->end()) << "options " << options;
        EXPECT_LT(pos(front->window), pos(back->window)) << "options " << options;
    }
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", std::to_string(back->window)}), 0);
    // --sync waits for the window to become active, which does not promise that the new stacking
    // order is already visible in the list.
    EXPECT_TRUE(pumpUntil([&] {
        auto list = server->windowList(17);
        if (!list) return false;
        auto b = std::find_if(list->begin(), list->end(), [&](const WindowInfo& i) { return i.number == back->window; });
        auto f = std::find_if(list->begin(), list->end(), [&](const WindowInfo& i) { return i.number == front->window; });
        return b < f;
    }));
    EXPECT_EQ(server->frontmostApplicationPID(), back->pid);
}

TEST_F(X11WindowServerTest, LayersOfDocksAndOverrideRedirectWindowsAreNotZero) {
    auto dock = window({"--no-title", "--color", "00ffff", "--geometry", "300x40+500+900", "--dock"});
    auto popup = window(
        {"--title", "Popup", "--color", "ffff00", "--geometry", "300x200+700+300", "--override-redirect"});
    auto faded = window(
        {"--title", "Faded", "--color", "ff00ff", "--geometry", "300x200+900+300", "--opacity", "0.5"});
    ASSERT_TRUE(waitUntilFramed(faded->window));
    // The dock gets its own wait, as the one for `faded` says nothing about a window of another
    // program.
    ASSERT_TRUE(pumpUntil([&] {
        auto l = server->windowList(16);
        return l && find(*l, dock->window);
    }));
    auto all = server->windowList(WindowListOption::all);
    ASSERT_TRUE(all);
    const WindowInfo* d = find(*all, dock->window);
    const WindowInfo* p = find(*all, popup->window);
    const WindowInfo* f = find(*all, faded->window);
    ASSERT_TRUE(d && p && f);
    EXPECT_NE(d->layer, 0);
    EXPECT_FALSE(d->name.has_value());
    EXPECT_NE(p->layer, 0);
    EXPECT_EQ(p->ownerPID, popup->pid);
    // No frame is added, so the bounds equal the requested geometry. The y of 300 is measured from
    // the top; counted from the bottom it would be 1080 - 300 - 200 = 580.
    EXPECT_EQ(p->bounds, Rect(700, 300, 300, 200));
    EXPECT_EQ(f->layer, 0);
    EXPECT_NEAR(*f->alpha, 0.5, 1e-6);
    // Override-redirect windows come in front of managed ones.
    EXPECT_LT(p, f);
}

TEST_F(X11WindowServerTest, AWithdrawnWindowStaysInTheOffScreenListsUntilDestroyed) {
    auto w = window({"--title", "Withdrawn", "--color", "336699", "--geometry", "300x200+300+300"});
    ASSERT_TRUE(waitUntilFramed(w->window));
    // Unmap it as its client would to withdraw it; the window manager drops it from its lists.
    xcb_unmap_window(x->raw(), w->window);
    xcb_unmap_notify_event_t unmap{};
    unmap.response_type = XCB_UNMAP_NOTIFY;
    unmap.event = x->root();
    unmap.window = w->window;
    // A client announces withdrawal with this synthetic event to the root, besides the unmap
    // itself. The mask selects those listening for changes to the root's children, which includes
    // the window manager.
    xcb_send_event(x->raw(), 0, x->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&unmap));
    x->flush();
    ASSERT_TRUE(pumpUntil([&] {
        auto l = server->windowList(17);
        return l && !find(*l, w->window);
    }));
    // The client still runs and its window still exists, so lists not limited to the screen must
    // keep it, with its owner known.
    for (std::uint32_t options : {0u, 16u}) {
        auto l = server->windowList(options);
        ASSERT_TRUE(l);
        const WindowInfo* info = find(*l, w->window);
        ASSERT_NE(info, nullptr) << "options " << options;
        EXPECT_FALSE(info->isOnScreen);
        EXPECT_EQ(info->ownerPID, w->pid);
    }
    // Ending the client destroys the window, after which even the wider list must drop it.
    w->stop();
    EXPECT_TRUE(pumpUntil([&] {
        auto l = server->windowList(16);
        return l && !find(*l, w->window);
    }));
}

TEST_F(X11WindowServerTest, PointerIsInScreenSpace) {
    // There is one pointer per desktop, so another test moving it on a shared one would spoil the
    // exact positions.
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    ASSERT_EQ(run({testing::toolPath("panecast-xtest-move"), "2500", "100"}), 0);
    // The tool takes X coordinates, and y is flipped about the height of 1080: 100 from the top
    // becomes 1080 - 100 = 980. At the top row, 0 becomes 1080.
    EXPECT_EQ(server->mouseLocation(), Point(2500, 980));
    ASSERT_EQ(run({testing::toolPath("panecast-xtest-move"), "10", "0"}), 0);
    EXPECT_EQ(server->mouseLocation(), Point(10, 1080));
}

TEST_F(X11WindowServerTest, OwnProcessAndBundle) {
    EXPECT_EQ(server->currentProcessID(), getpid());
    auto own = server->mainBundleIdentifier();
    ASSERT_TRUE(own);
    // Only the file name is compared, since the directory depends on where the tests were built.
    EXPECT_TRUE(own->ends_with("/tests_x11")) << *own;
    auto app = server->runningApplication(getpid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, own);
    EXPECT_EQ(app->localizedName, "tests_x11");  // no window: the executable's name
    // Zero and negative numbers name no single process. Calls such as kill() read them as process
    // groups, so they must be turned away rather than reported as running.
    EXPECT_FALSE(server->runningApplication(0));
    EXPECT_FALSE(server->runningApplication(-5));
}

}  // namespace
}  // namespace panecast
