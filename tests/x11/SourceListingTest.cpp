// The source lists made from the real desktop's windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestWindows.h"
#include "X11TestSupport.h"
#include "sources/SourceLister.h"
#include "x11/X11CaptureService.h"
#include "x11/X11Monitors.h"
#include "x11/X11WindowServer.h"

namespace panecast {
namespace {

using testing::pumpUntil;
using testing::TestWindow;

TEST(SourceListingOnX11, FiltersTinyUntitledAndDockWindowsButKnowsTheyExist) {
    PANECAST_REQUIRE_DISPLAY();
    auto c = XConnection::open();
    ASSERT_TRUE(c.ok());
    auto server = std::make_shared<X11WindowServer>(c.value());
    X11CaptureService capture(server);

    // openbox adds one pixel at each side: 197 gives a 199-pixel frame, 198 exactly 200.
    auto narrow = TestWindow::start({"--title", "Narrow", "--color", "ff0000", "--geometry", "197x300+100+100"});
    auto wide = TestWindow::start({"--title", "Wide enough", "--color", "00ff00", "--geometry", "198x300+400+100",
                                   "--class", "Wide"});
    auto untitled = TestWindow::start({"--no-title", "--color", "0000ff", "--geometry", "400x300+700+100"});
    auto dock = TestWindow::start({"--title", "Dock", "--color", "ffff00", "--geometry", "400x40+100+900", "--dock"});

    SourceLister::Snapshot snapshot;
    // Tells whether a window is offered in a list, as opposed to merely being known in
    // existingSources or onScreenSources.
    auto has = [&](const std::vector<CaptureSourceInfo>& list, xcb_window_t w) {
        return std::any_of(list.begin(), list.end(),
                           [&](const CaptureSourceInfo& i) { return i.source == CaptureSource::window(w); });
    };
    // The windows reach the window server's view at their own pace, so each try takes a new
    // snapshot, and a failed query just leads to another try. The checks below use the snapshot of
    // the try that succeeded.
    ASSERT_TRUE(pumpUntil([&] {
        auto content = capture.currentContent(true, false);
        if (!content.ok()) return false;
        snapshot = SourceLister::makeSnapshot(content.value(), {}, *server);
        return has(snapshot.lists.windows, wide->window) &&
               snapshot.existingSources.count(CaptureSource::window(dock->window)) &&
               snapshot.existingSources.count(CaptureSource::window(narrow->window));
    }));
    EXPECT_FALSE(has(snapshot.lists.windows, narrow->window));
    // This window is 400 by 300, well above the width limit tested with the narrow one, so size is
    // not what keeps it out.
    EXPECT_FALSE(has(snapshot.lists.windows, untitled->window));
    EXPECT_FALSE(has(snapshot.lists.windows, dock->window));
    // The filter applies to the offered list only: all four windows, the three left out included,
    // must be in both sets.
    for (xcb_window_t w : {narrow->window, untitled->window, dock->window, wide->window}) {
        EXPECT_TRUE(snapshot.existingSources.count(CaptureSource::window(w))) << std::hex << w;
        EXPECT_TRUE(snapshot.onScreenSources.count(CaptureSource::window(w))) << std::hex << w;
    }
    auto entry = std::find_if(snapshot.lists.windows.begin(), snapshot.lists.windows.end(),
                              [&](const CaptureSourceInfo& i) { return i.source == CaptureSource::window(wide->window); });
    // Has to be fatal, since the lines below dereference entry.
    ASSERT_NE(entry, snapshot.lists.windows.end());
    EXPECT_EQ(entry->title, "Wide enough");
    EXPECT_EQ(entry->subtitle, "Wide");
    ASSERT_TRUE(entry->windowOwner);
    // The owner must be the child process that TestWindow started, not this test, although both
    // are clients of the same display.
    EXPECT_EQ(entry->windowOwner->processID, wide->pid);

    // This needs a desktop with exactly two monitors, the first listed being LEFT at 1920 by 1080;
    // on another layout the test fails here. The size check is fatal because the elements are
    // indexed next.
    ASSERT_EQ(snapshot.lists.displays.size(), 2u);
    EXPECT_EQ(snapshot.lists.displays[0].source, CaptureSource::display(monitorDisplayNumber("LEFT")));
    EXPECT_EQ(snapshot.lists.displays[0].title, "LEFT");
    EXPECT_EQ(snapshot.lists.displays[0].subtitle, "1920 × 1080");
}

}  // namespace
}  // namespace panecast
