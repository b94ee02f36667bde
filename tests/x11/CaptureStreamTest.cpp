// The capture service on a real X server: pixels of display and window captures, streams that
// stop by themselves, pacing and Damage.

#include <gtest/gtest.h>
#include <xcb/composite.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "CaptureTestSupport.h"
#include "TestWindows.h"
#include "support/SerialQueue.h"
#include "support/Log.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureService.h"
#include "x11/X11CaptureStream.h"
#include "x11/X11FramePresenter.h"

namespace panecast {
namespace {

using namespace panecast::testing;

// Runs the capture service and its streams against a live X server and checks what comes out:
// pixel values, stop errors, frame counts and stream statistics. Test windows are filled with
// plain colours, so one pixel tells which window was read. Frames reach a collector through a
// serial queue while the test thread pumps a manual main queue until a condition holds or time
// runs out. One fixture uses the session's display, another starts a private X server, and a third
// adds a presenter and compares its output with whole reads. A stream gets its output before it
// starts, and is stopped before its fixture goes.
constexpr std::uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff;

// The frame interval is the fraction 1/fps in seconds: fps 20 gives value 1 and timescale 20, so
// at least 50 ms between frames. Sizes are passed on unchecked, which lets tests ask for a width
// of 0 or -1 and see it refused.
StreamConfiguration config(int w, int h, int fps = 30, bool cursor = false) {
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    c.minimumFrameIntervalValue = 1;
    c.minimumFrameIntervalTimescale = fps;
    c.showsCursor = cursor;
    return c;
}

// The top level (root child) that holds `w`, and its outer rectangle.
std::pair<xcb_window_t, std::array<int, 4>> frameOf(XClient& c, xcb_window_t w) {
    // Climbs parent by parent until the parent is the root. A window that no manager has framed is
    // a child of the root already, so the first turn ends the loop and the window itself is
    // returned.
    xcb_window_t cur = w;
    for (;;) {
        auto* t = xcb_query_tree_reply(c.conn, xcb_query_tree(c.conn, cur), nullptr);
        if (!t) break;
        xcb_window_t parent = t->parent;
        std::free(t);
        // The root has no parent, so a call on the root ends here too instead of querying window
        // 0.
        if (parent == c.screen->root || parent == XCB_WINDOW_NONE) break;
        cur = parent;
    }
    auto* g = xcb_get_geometry_reply(c.conn, xcb_get_geometry(c.conn, cur), nullptr);
    // X reports the width and height without the border, while x and y already name the border's
    // outer corner. The border is therefore added twice to the size alone: 320 wide with a border
    // of 2 gives 324.
    std::array<int, 4> r{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    std::free(g);
    return {cur, r};
}

// Fixture for the display the tests are run on, whose desktop other programs may share. Streams,
// queue and recorders are made anew for each test, and windows created through window() are
// destroyed in TearDown.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        PANECAST_REQUIRE_DISPLAY();
        auto m = client.monitorNamed("RIGHT");
        if (!m) {
            auto all = client.monitors();
            // A fatal failure here keeps the test body from running, but googletest still calls
            // TearDown. That is why TearDown copes with a stream that was not made.
            ASSERT_FALSE(all.empty()) << "the X server reports no RandR monitors";
            m = all.back();
        }
        monitor = *m;
        samples = std::make_shared<SerialQueue>("com.fernquay.panecast.capture.samples");
        output = std::make_shared<FrameCollector>();
        stops = std::make_shared<StopRecorder>();
    }
    void TearDown() override {
        // The stream is stopped before the windows go, so that a running window stream does not
        // see its source destroyed during the clean-up. Tests that stopped and reset their stream
        // themselves leave nothing to do here.
        if (stream) {
            runTask(q, stream->stopCapture());
            stream.reset();
        }
        for (auto w : windows) xcb_destroy_window(client.conn, w);
        client.sync();
    }

    // Takes coordinates relative to the chosen monitor, so in a display capture at the monitor's
    // own size a window placed at 1300,300 starts at pixel 1300,300. By default the window is
    // override-redirect: a window manager neither moves nor frames it. With false, its top level
    // may become a frame, which frameOf() finds.
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb, bool overrideRedirect = true) {
        xcb_window_t id = client.window(monitor.x + x, monitor.y + y, w, h, rgb, overrideRedirect);
        windows.push_back(id);
        return id;
    }

    // The output is attached before the start, so the first frame has somewhere to go. The stream
    // reports to whatever `stops` holds at this moment; a test that wants a new recorder has to
    // replace it before the call. EXPECT is used because googletest's ASSERT macros need a
    // function that returns void.
    std::shared_ptr<X11CaptureStream> startStream(ContentFilter filter, StreamConfiguration c) {
        auto s = std::static_pointer_cast<X11CaptureStream>(service.makeStream(filter, c, stops));
        EXPECT_TRUE(s->addStreamOutput(output, StreamOutputType::screen, samples).ok());
        Status st = runTask(q, s->startCapture());
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
        return s;
    }

    // Waits for a frame for which `check` holds.
    bool waitForFrame(const std::function<bool(const PixelBuffer&)>& check, double seconds = 30) {
        // Looks at the latest frame on each turn of the pump, so frames that came and went between
        // two turns are not checked. The condition should therefore be one that lasts, such as a
        // colour that stays until the next paint. No frame yet, or a frame without pixels, counts
        // as not there.
        return pumpQueue(q, [&] {
            auto f = output->last();
            return f && f->pixels && check(*f->pixels);
        }, seconds);
    }

    // The tests pump this queue by hand through runTask() and pumpQueue(); the test thread does
    // not block on a result without running it.
    ManualMainQueue q;
    XClient client;
    XClient::Monitor monitor;
    X11CaptureService service{nullptr};
    std::shared_ptr<SerialQueue> samples;
    std::shared_ptr<FrameCollector> output;
    // Shared with the streams made from it. Tests read the errors through this member, so
    // replacing it also changes which recorder they look at.
    std::shared_ptr<StopRecorder> stops;
    std::shared_ptr<X11CaptureStream> stream;
    // Windows that TearDown destroys. A test that destroys one itself takes it off this list, and
    // one made directly through `client` has to be pushed by hand.
    std::vector<xcb_window_t> windows;
};

// Red covers x 1300 to 1600 and y 300 to 500; ours covers x 1350 to 1650 and y 350 to 450. The
// points below fall in the overlap, in the part of ours beyond red, and in the part of red beyond
// ours.
TEST_F(CaptureTest, DisplaySnapshotShowsWhatLiesBehindAnExcludedWindow) {
    window(1300, 300, 300, 200, red);
    xcb_window_t ours = window(1350, 350, 300, 100, green);  // half over red, half over the desktop
    auto plain = runTask(q, service.captureImage(ContentFilter::displayExcludingWindows(monitor.displayID, {}),
                                                 config(monitor.width, monitor.height)));
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    // This first image proves that ours really lies on top at 1400,400. Without it, a red pixel in
    // the second image could also mean that ours had not been on screen.
    EXPECT_EQ(rgbAt(*plain.value(), 1400, 400), green) << "without exclusion our window shows";

    auto shot = runTask(q, service.captureImage(ContentFilter::displayExcludingWindows(monitor.displayID, {ours}),
                                                config(monitor.width, monitor.height)));
    ASSERT_TRUE(shot.ok()) << shot.error().message;
    const PixelBuffer& b = *shot.value();
    // Equal sizes mean no scaling, so the window coordinates can be used directly as pixel
    // coordinates below.
    ASSERT_EQ(b.width(), monitor.width);
    ASSERT_EQ(b.height(), monitor.height);
    EXPECT_EQ(rgbAt(b, 1400, 400), red) << "the window behind shows through";
    EXPECT_EQ(rgbAt(b, 1590, 440), red);
    // x 1625 lies past red's right edge at 1600 but still inside ours, which ends at 1650, so
    // nothing but the root is behind it.
    EXPECT_EQ(rgbAt(b, 1625, 400), 0x000000u) << "the bare desktop without a wallpaper is black";
    EXPECT_EQ(rgbAt(b, 1310, 310), red) << "the rest of the frame is the plain read";
    // One point lies where ours was taken out and one far from it. Both must be opaque, however
    // the two parts of the picture were put together.
    EXPECT_EQ(alphaAt(b, 1400, 400), 255);
    EXPECT_EQ(alphaAt(b, 10, 10), 255);
}

// The window is left to a window manager, if one runs, and is captured as its whole frame. The
// cover hides the frame completely, so the expected red and blue cannot be had from the screen's
// own pixels.
TEST_F(CaptureTest, CoveredWindowIsStreamedWithItsOwnPixelsAndItsChanges) {
    xcb_window_t managed = window(1200, 400, 320, 240, red, /*overrideRedirect=*/false);
    auto [frame, outer] = frameOf(client, managed);
    // Position of the client itself in root coordinates; less the frame's corner it gives the
    // client's offset within the frame.
    auto pos = client.rootPosition(managed);
    // Cover the whole frame with another window.
    xcb_window_t cover = client.window(outer[0] - 10, outer[1] - 10, outer[2] + 20, outer[3] + 20, green);
    // The cover was placed in root coordinates, as frameOf() returns them, and so bypassed
    // window(), which would add the monitor's offset again. It therefore has to be listed here for
    // TearDown.
    windows.push_back(cover);

    stream = startStream(ContentFilter::desktopIndependentWindow(managed), config(outer[2], outer[3]));
    // The client's centre, in frame coordinates (the frame adds the decorations).
    int cx = pos.first - outer[0] + 160, cy = pos.second - outer[1] + 120;
    // The point is half the client's 320 x 240 plus its offset in the frame. With 4 pixels of
    // border at the left and 30 of title bar it is 164,150; without a frame it is 160,120.
    ASSERT_TRUE(waitForFrame([&](const PixelBuffer& b) { return rgbAt(b, cx, cy) == red; }))
        << "the covered window's own pixels";
    auto f = output->last();
    EXPECT_EQ(f->pixels->width(), outer[2]);
    EXPECT_EQ(f->pixels->height(), outer[3]);
    ASSERT_TRUE(f->attachments.has_value());
    // Both lookups are strict: at() throws if the status is absent and std::get throws if it is
    // held as another type, so either case fails the test as well as a wrong value does.
    EXPECT_EQ(std::get<std::int64_t>((*f->attachments)[0].at(kFrameInfoStatus)), 0);

    client.paint(managed, blue);
    EXPECT_TRUE(waitForFrame([&](const PixelBuffer& b) { return rgbAt(b, cx, cy) == blue; }))
        << "drawing under the cover reaches the stream";
}

// Destroying the source has to reach the recorder as one error with the capture domain and the
// code for a destroyed window, without any call to stopCapture().
TEST_F(CaptureTest, WindowStreamStopsByItselfWhenTheWindowIsDestroyed) {
    xcb_window_t w = window(1500, 700, 200, 150, red);
    stream = startStream(ContentFilter::desktopIndependentWindow(w), config(200, 150));
    ASSERT_TRUE(waitForFrame([](const PixelBuffer& b) { return rgbAt(b, 100, 75) == red; }));
    client.destroy(w);
    // The window is gone already; clearing the list keeps TearDown from asking the server to
    // destroy it a second time.
    windows.clear();
    ASSERT_TRUE(pumpQueue(q, [&] { return !stops->errors().empty(); }));
    auto errors = stops->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, kX11CaptureErrorDomain);
    EXPECT_EQ(errors[0].code, static_cast<std::int64_t>(X11CaptureError::windowDestroyed));
    // The running state is waited for and not read at once, so the test does not depend on it
    // changing before the error is recorded.
    EXPECT_TRUE(pumpQueue(q, [&] { return !stream->isRunning(); }));
    EXPECT_TRUE(runTask(q, stream->stopCapture()).ok()) << "stopping a stopped stream is harmless";
}

// Asks the window manager to minimise a managed window (ICCCM WM_CHANGE_STATE to IconicState).
void minimise(XClient& c, xcb_window_t w) {
    // 15 is the length of the atom's name, which xcb wants without a terminating zero. The 0
    // before it means that the atom is created if the server does not know it yet.
    auto* atom = xcb_intern_atom_reply(c.conn, xcb_intern_atom(c.conn, 0, 15, "WM_CHANGE_STATE"), nullptr);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 has the server treat the data as 32-bit values, matching the use of data32 below;
    // it also decides how they are swapped for a client of the other byte order.
    m.format = 32;
    m.window = w;
    m.type = atom->atom;
    // 3 is IconicState, the one state this message may ask for.
    m.data.data32[0] = 3;
    std::free(atom);
    // The message goes to the root with the two substructure masks, which is where a window
    // manager listens for such requests. It only asks: without a window manager nobody acts on it
    // and the window stays mapped.
    xcb_send_event(c.conn, 0, c.screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    c.sync();
}

// Minimising goes through the window manager, withdrawing is a plain unmap by the window's own
// client. Both take the picture away and must end the stream with the same error.
TEST_F(CaptureTest, WindowStreamStopsByItselfWhenTheWindowIsMinimisedOrWithdrawn) {
    for (bool minimised : {true, false}) {
        SCOPED_TRACE(minimised ? "minimised" : "withdrawn");
        // Frames of the first round would satisfy the wait for any frame in the second. The new
        // recorder on the next line likewise keeps the first round's error out of errors()[0]; it
        // has to be in place before startStream() hands it to the stream.
        output->reset();
        stops = std::make_shared<StopRecorder>();
        xcb_window_t w = window(1300, 500, 240, 160, red, /*overrideRedirect=*/false);
        auto [frame, outer] = frameOf(client, w);
        stream = startStream(ContentFilter::desktopIndependentWindow(w), config(outer[2], outer[3]));
        ASSERT_TRUE(waitForFrame([](const PixelBuffer&) { return true; }));
        if (minimised) {
            minimise(client, w);
        } else {
            xcb_unmap_window(client.conn, w);
            client.sync();
        }
        ASSERT_TRUE(pumpQueue(q, [&] { return !stops->errors().empty(); })) << "a stream without a picture went on";
        EXPECT_EQ(stops->errors()[0].code, static_cast<std::int64_t>(X11CaptureError::windowUnmapped));
        runTask(q, stream->stopCapture());
        stream.reset();

        // Unmapped from the start: there is nothing to share.
        auto s = service.makeStream(ContentFilter::desktopIndependentWindow(w), config(outer[2], outer[3]), stops);
        // A window that is not mapped at the start is refused through the returned status with
        // windowNotFound, while one that is unmapped later ends a running stream with
        // windowUnmapped.
        Status st = runTask(q, s->startCapture());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().code, static_cast<std::int64_t>(X11CaptureError::windowNotFound));
    }
}

// A stream's frame size is fixed by its configuration and not by the window. After the window
// grows, its picture is scaled to fit with its proportions kept, and the rest of the frame is
// black.
TEST_F(CaptureTest, WindowStreamKeepsItsSizeAfterAResizeWithTheWindowFittedOnBlack) {
    xcb_window_t w = window(1200, 600, 400, 200, red);
    stream = startStream(ContentFilter::desktopIndependentWindow(w), config(400, 200));
    // Row 10 is red while window and frame have the same size. The same row turns black later, so
    // this shows that the bar comes from the resize.
    ASSERT_TRUE(waitForFrame([](const PixelBuffer& b) { return rgbAt(b, 200, 10) == red; }));
    // moveResize() takes root coordinates, so the monitor's offset is added here by hand, unlike
    // in window().
    client.moveResize(w, monitor.x + 1200, monitor.y + 600, 800, 200);
    // 800 x 200 fitted into 400 x 200 is 400 x 100, centred: black bars of 50 rows.
    ASSERT_TRUE(waitForFrame([](const PixelBuffer& b) { return rgbAt(b, 200, 10) == 0x000000u; }))
        << "a black bar above the shrunk window";
    auto f = output->last();
    EXPECT_EQ(f->pixels->width(), 400);
    EXPECT_EQ(f->pixels->height(), 200);
    // The picture takes rows 50 to 149, so row 100 is inside it and row 190 falls in the lower
    // bar, which starts at 150.
    EXPECT_EQ(rgbAt(*f->pixels, 200, 100), red);
    EXPECT_EQ(rgbAt(*f->pixels, 200, 190), 0x000000u);

    // Reconfigured to the new size, the window fills the frame again.
    ASSERT_TRUE(runTask(q, stream->updateConfiguration(config(800, 200))).ok());
    // The last frame may still be an old one of 400 pixels, so the width is tested first. That
    // also keeps rgbAt() from being asked for column 400 of a frame whose last column is 399.
    EXPECT_TRUE(waitForFrame([](const PixelBuffer& b) { return b.width() == 800 && rgbAt(b, 400, 10) == red; }));
}

// How fast frames come is for the benchmarks; what holds on any machine, however busy, is that a
// changing screen keeps giving frames, never more of them than the rate allows over the time
// that really passed, and that a still source gives a frame only at the first and at each refresh.
TEST_F(CaptureTest, DisplayStreamKeepsDeliveringFramesWhileTheScreenChangesAndNeverBeyondTheRate) {
    xcb_window_t w = window(1700, 900, 100, 100, red);
    std::atomic<bool> done{false};
    XClient painterClient;  // connected here: libXau's connect is not thread-safe
    // Repaints about every 5 ms with alternating colours, several times within each 50 ms frame
    // interval at 20 frames a second, so the stream has a change to report at each turn unless the
    // machine is very busy.
    std::thread painter([&] {
        for (int i = 0; !done; ++i) {
            painterClient.paint(w, i % 2 ? red : blue);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    stream = startStream(ContentFilter::displayExcludingWindows(monitor.displayID, {}),
                         config(monitor.width, monitor.height, 20));
    ASSERT_TRUE(pumpQueue(q, [&] { return output->count() >= 1; }, 20));
    // Starting up may take any time, so the count begins anew after the first frame, just before
    // the clock starts.
    output->reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpQueue(q, [&] { return output->count() >= 10; }, 30)) << "frames stopped coming";
    // The count is read before the clock. Time that passes between the two can only raise the
    // limit, so a slow machine does not make the check fail wrongly.
    const int frames = output->count();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    // The thread uses `done` and `painterClient` of this scope by reference, so it has to end
    // before they do.
    painter.join();
    // The 2 allows for frames at both ends of the measured span. Ten frames in 0.5 s are within 20
    // * 0.5 + 2 = 12; twenty would not be.
    EXPECT_LE(frames, 20 * seconds + 2) << "more than 20 frames a second";
}

// Nothing draws into the window, so frames after the first can come from the refresh alone. The
// pacer's other turns must show up in the `skipped` count.
TEST_F(CaptureTest, StillSourcesGiveAlmostNoFramesBeyondTheFirstAndTheOnceASecondRefresh) {
    xcb_window_t w = window(1600, 100, 120, 90, green);
    stream = startStream(ContentFilter::desktopIndependentWindow(w), config(120, 90, 30));
    ASSERT_TRUE(pumpQueue(q, [&] { return output->count() >= 1; }, 20));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpQueue(q, [&] { return output->count() >= 2; }, 20)) << "the refresh never came";
    // Many unchanged turns of the pacer, however long they take here.
    EXPECT_TRUE(pumpQueue(q, [&] { return stream->statistics().skipped >= 40; }, 30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For 3 measured seconds the limit is 1 + 3 + 2 = 6 frames, where 30 a second without change
    // detection would give about 90.
    EXPECT_LE(output->count(), 1 + seconds + 2) << "a still window: the first frame and one refresh a second";
    runTask(q, stream->stopCapture());
}

// Switches a running stream from the whole monitor to one window. Size and filter are changed by
// two separate calls, and frames are judged once both have answered.
TEST_F(CaptureTest, RetargetDeliversOnlyFramesOfTheNewSourceOnceItAnswers) {
    xcb_window_t w = window(1250, 250, 200, 100, red);
    stream = startStream(ContentFilter::displayExcludingWindows(monitor.displayID, {}),
                         config(monitor.width, monitor.height, 60, true));
    ASSERT_TRUE(pumpQueue(q, [&] { return output->count() >= 1; }));
    ASSERT_TRUE(runTask(q, stream->updateConfiguration(config(200, 100, 60, true))).ok());
    ASSERT_TRUE(runTask(q, stream->updateContentFilter(ContentFilter::desktopIndependentWindow(w))).ok());
    // Frames of the old source may arrive until the filter change has answered, so the collector
    // is emptied after that. From here on each frame kept has to belong to the window.
    output->reset();
    output->keepAll = true;
    pumpQueue(q, [&] { return output->count() >= 1; });
    // The once-a-second refresh of the still window: the stream has gone on past its first frame.
    EXPECT_TRUE(pumpQueue(q, [&] { return output->count() >= 2; }));
    auto frames = output->all();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        // The size is asserted before the pixel is read: a leftover frame of another size should
        // end the test here, not be read at 100,50.
        ASSERT_EQ(f.pixels->width(), 200);
        EXPECT_EQ(rgbAt(*f.pixels, 100, 50), red);
    }
}

// Each bad source is tried twice, as a stream and as a still image, and both have to give the same
// error code. The error comes back from the start itself, not through the stop recorder.
TEST_F(CaptureTest, StartingOnAMissingSourceFailsWithItsError) {
    struct Case {
        const char* name;
        ContentFilter filter;
        X11CaptureError code;
    };
    const Case cases[] = {
        {"unknown display number", ContentFilter::displayExcludingWindows(12345, {}), X11CaptureError::displayNotFound},
        {"window that does not exist", ContentFilter::desktopIndependentWindow(0x7ffffff0), X11CaptureError::windowNotFound},
        {"the root window", ContentFilter::desktopIndependentWindow(client.screen->root), X11CaptureError::windowNotFound},
    };
    for (const auto& c : cases) {
        auto s = service.makeStream(c.filter, config(320, 240), stops);
        Status st = runTask(q, s->startCapture());
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().code, static_cast<std::int64_t>(c.code)) << c.name << ": " << st.error().message;
        auto image = runTask(q, service.captureImage(c.filter, config(320, 240)));
        ASSERT_FALSE(image.ok()) << c.name;
        EXPECT_EQ(image.error().code, static_cast<std::int64_t>(c.code)) << c.name;
    }
    // The display is a valid one here, so the width of 0 is the one thing left that can make the
    // start fail.
    auto s = service.makeStream(ContentFilter::displayExcludingWindows(monitor.displayID, {}), config(0, 240), stops);
    Status st = runTask(q, s->startCapture());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, static_cast<std::int64_t>(X11CaptureError::invalidConfiguration));
}

// A still may be larger than its window, which is then enlarged: the scale is the smaller of
// 480/400 = 1.2 and 270/100 = 2.7, so the width is filled and the height becomes 120.
TEST_F(CaptureTest, WindowThumbnailIsFittedOnBlack) {
    xcb_window_t w = window(1300, 800, 400, 100, red);
    auto image = runTask(q, service.captureImage(ContentFilter::desktopIndependentWindow(w), config(480, 270)));
    ASSERT_TRUE(image.ok()) << image.error().message;
    const PixelBuffer& b = *image.value();
    ASSERT_EQ(b.width(), 480);
    ASSERT_EQ(b.height(), 270);
    // 400 x 100 fitted into 480 x 270 is 480 x 120 from row 75.
    EXPECT_EQ(rgbAt(b, 240, 10), 0x000000u);
    // The picture takes rows 75 to 194, so row 135 is its middle, while rows 10 and 260 lie in the
    // upper and lower bars.
    EXPECT_EQ(rgbAt(b, 240, 135), red);
    EXPECT_EQ(rgbAt(b, 240, 260), 0x000000u);
    // The bars must be opaque black. Transparent black would have the same colour values and pass
    // the checks above.
    EXPECT_EQ(alphaAt(b, 240, 10), 255);
}

// Takes twelve streams through a start, a new filter, a new size, a refused size, a refused second
// start and a stop. Output, recorder and queue are shared by all rounds, so something left over
// from one stream would show in a later one.
TEST_F(CaptureTest, RepeatedStartsRetargetsAndStopsAllAnswerAndLeaveNoFrameBehind) {
    xcb_window_t w = window(1400, 500, 160, 120, red);
    for (int i = 0; i < 12; ++i) {
        auto s = std::static_pointer_cast<X11CaptureStream>(
            service.makeStream(ContentFilter::desktopIndependentWindow(w), config(160, 120, 60, true), stops));
        ASSERT_TRUE(s->addStreamOutput(output, StreamOutputType::screen, samples).ok());
        ASSERT_TRUE(runTask(q, s->startCapture()).ok()) << i;
        // Rounds 0, 3, 6 and 9 give a frame up to a second to come and go on either way. The other
        // rounds change the stream straight after its start, perhaps before its first frame.
        if (i % 3 == 0) pumpQueue(q, [&] { return output->count() > 0; }, 1);
        auto toDisplay = ContentFilter::displayExcludingWindows(monitor.displayID, i % 2 ? std::vector<std::uint32_t>{w}
                                                                                        : std::vector<std::uint32_t>{});
        // Odd rounds move to the display without `w`; even rounds set the same window again, which
        // has to succeed as well.
        EXPECT_TRUE(runTask(q, s->updateContentFilter(i % 2 ? toDisplay : ContentFilter::desktopIndependentWindow(w))).ok());
        // The values differ in each round: round 0 asks for 320 x 240 at 30 frames a second, round
        // 11 for 496 x 240 at 41.
        EXPECT_TRUE(runTask(q, s->updateConfiguration(config(320 + 16 * i, 240, 30 + i))).ok());
        // A refused configuration must not end the stream: the next line expects a second start to
        // be turned down because it is still running.
        EXPECT_FALSE(runTask(q, s->updateConfiguration(config(-1, 240))).ok()) << "a bad size is refused";
        EXPECT_TRUE(runTask(q, s->startCapture()).error().code == static_cast<std::int64_t>(X11CaptureError::alreadyStarted));
        EXPECT_TRUE(runTask(q, s->stopCapture()).ok());
        EXPECT_FALSE(s->isRunning());
        int after = output->count();
        // Waits for the work already queued on the sample queue. A frame that was still queued
        // when the stop answered would be delivered here and raise the count.
        samples->sync();
        EXPECT_EQ(output->count(), after) << "no frame arrives after the stop answered";
    }
    // One recorder served all twelve streams, so an error from any of them would be found here.
    EXPECT_TRUE(stops->errors().empty()) << "none of these stopped by itself";
}

// Tests that change the whole screen, or need it still (other suites draw on the shared
// desktop), run on an X server of their own: a bare Xvfb with one monitor.
class CapturePrivateServer : public ::testing::Test {
protected:
    // Client and service are given the private server's name, since the default display would lead
    // both to another server. The test's monitor is the first one that this server reports.
    void SetUp() override {
        PANECAST_REQUIRE_DISPLAY();
        x = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(x->ok()) << "Xvfb did not start";
        c = std::make_unique<XClient>(x->name().c_str());
        auto monitors = c->monitors();
        ASSERT_FALSE(monitors.empty());
        m = monitors.front();
        service = std::make_unique<X11CaptureService>(nullptr, x->name());
        samples = std::make_shared<SerialQueue>("samples");
        output = std::make_shared<FrameCollector>();
        stops = std::make_shared<StopRecorder>();
    }
    // No windows are destroyed here: they belong to client connections, and the server frees a
    // client's windows when its connection closes.
    void TearDown() override {
        if (stream) runTask(q, stream->stopCapture());
        stream.reset();
    }

    // Streams `filter` to `output`, started.
    void startStream(ContentFilter filter, StreamConfiguration configuration) {
        // The dynamic cast gives null for a stream of another type, which the next line catches.
        // The assertions here just leave this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test too.
        stream = std::dynamic_pointer_cast<X11CaptureStream>(service->makeStream(filter, configuration, stops));
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->addStreamOutput(output, StreamOutputType::screen, samples).ok());
        ASSERT_TRUE(runTask(q, stream->startCapture()).ok());
    }
    // A still image of the monitor without `excluded`.
    auto shotWithout(xcb_window_t excluded) {
        return runTask(q, service->captureImage(ContentFilter::displayExcludingWindows(m.displayID, {excluded}),
                                                config(m.width, m.height)));
    }
    // False until a frame with pixels has come, so it can be used as a pump condition from the
    // start. The point is in frame coordinates, which equal the monitor's when the stream has the
    // monitor's size.
    bool lastFrameShows(int px, int py, std::uint32_t rgb) {
        auto f = output->last();
        return f && f->pixels && rgbAt(*f->pixels, px, py) == rgb;
    }

    // Declared first and so destroyed last: the client, the service and the stream below all hold
    // connections to this server and go before it.
    std::unique_ptr<PrivateXServer> x;
    std::unique_ptr<XClient> c;
    XClient::Monitor m;
    ManualMainQueue q;
    std::unique_ptr<X11CaptureService> service;
    std::shared_ptr<SerialQueue> samples;
    std::shared_ptr<FrameCollector> output;
    std::shared_ptr<StopRecorder> stops;
    std::shared_ptr<X11CaptureStream> stream;
};

TEST_F(CapturePrivateServer, DisplayStreamStopsByItselfWhenItsMonitorGoesAway) {
    // The geometry is pixels/millimetres for each side and then the position: 640 x 480 pixels at
    // 1920,0. "none" ties no output to it, so the monitor can be added and removed without a mode
    // change.
    ASSERT_EQ(x->xrandr({"--setmonitor", "EXTRA", "640/169x480/127+1920+0", "none"}), 0);
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(monitorDisplayNumber("EXTRA"), {}), config(640, 480)));
    ASSERT_TRUE(pumpQueue(q, [&] { return output->count() >= 1; }));
    ASSERT_EQ(x->xrandr({"--delmonitor", "EXTRA"}), 0);
    ASSERT_TRUE(pumpQueue(q, [&] { return !stops->errors().empty(); }));
    // Removing the monitor ends the stream with an error of its own, distinct from
    // displayNotFound, which a start on an unknown display gives.
    EXPECT_EQ(stops->errors()[0].code, static_cast<std::int64_t>(X11CaptureError::displayRemoved));
}

// This server has no window from the test, and the configuration leaves the cursor out, so nothing
// in the picture changes after the first frame.
TEST_F(CapturePrivateServer, AStillMonitorGivesTheFirstFrameAndTheOnceASecondRefreshOnly) {
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(m.displayID, {}), config(m.width, m.height, 30)));
    ASSERT_TRUE(pumpQueue(q, [&] { return output->count() >= 1; }));
    // Without Damage each of these turns of the pacer would give a frame.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpQueue(q, [&] { return stream->statistics().skipped > 40u; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts the first frame, one refresh for each measured second and two for the ends of the
    // span: after 2 s at most 5 frames, against some 60 at the full rate.
    EXPECT_LE(output->count(), 1 + seconds + 2) << "a still monitor: the first frame and one refresh a second";
}

// If the repaints of an excluded window counted as changes, an output window showing the stream
// would cause a new frame with each frame it shows. The stream has to ignore them and still notice
// drawing beneath.
TEST_F(CapturePrivateServer, AnExcludedWindowRepaintingItselfIsNoChangeOfTheFrame) {
    xcb_window_t below = c->window(m.x + 50, m.y + 50, 400, 300, red);
    // Ours, half over `below`: as the output window sits on the monitor it shows.
    xcb_window_t ours = c->window(m.x + 250, m.y + 150, 400, 300, green);
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(m.displayID, {ours}), config(m.width, m.height, 30)));
    // The point 300,200 lies in both windows: `below` spans 50 to 450 by 50 to 350, ours 250 to
    // 650 by 150 to 450.
    ASSERT_TRUE(pumpQueue(q, [&] { return lastFrameShows(300, 200, red); })) << "the window behind ours shows through";

    // Ours repaints 60 times a second, as it does while it shows the frames it is sent.
    std::atomic<bool> painting{true};
    std::atomic<int> painted{0};
    std::thread painter([&] {
        XClient p(x->name().c_str());
        std::uint32_t colours[] = {green, blue};
        for (int i = 0; painting.load(); ++i) {
            p.paint(ours, colours[i % 2]);
            // Waits for the server before counting, so `painted` stands for repaints that were
            // carried out and not merely queued in this connection.
            p.sync();
            ++painted;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    // Forty of its repaints, and forty turns of the pacer that found nothing to send, however
    // long they take here: frames beyond the once-a-second refresh would be the repaints.
    ASSERT_TRUE(pumpQueue(q, [&] { return painted.load() >= 1; }));
    // The three starting values are read after the first repaint, with the thread already at work,
    // so its start-up does not count towards the forty.
    const int before = output->count();
    const int paintedBefore = painted.load();
    const auto skippedBefore = stream->statistics().skipped;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpQueue(q, [&] {
        // Both counts must move on: the repaints prove that ours was drawing, the skipped turns
        // that the pacer looked during that time and found nothing to send.
        return painted.load() >= paintedBefore + 40 && stream->statistics().skipped >= skippedBefore + 40;
    })) << "our own window's repaints fed back into the stream";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(output->count() - before, 1 + seconds + 1) << "our own window's repaints fed back into the stream";

    // A real change behind ours still counts.
    c->paint(below, blue);
    EXPECT_TRUE(pumpQueue(q, [&] { return lastFrameShows(300, 200, blue); })) << "drawing under our window reaches the stream";
    painting.store(false);
    painter.join();
}

// A program that draws its window itself (no background the server could paint) and answers
// an exposure only after `delayMs`, or never.
class SlowPainter {
public:
    // Maps the window and starts the thread last, once the window and graphics context that it
    // uses exist. Mapping causes the first exposure, which the thread answers with the first
    // paint.
    SlowPainter(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb)
        : client_(display.c_str()), rgb_(rgb), w_(w), h_(h) {
        xcb_connection_t* c = client_.conn;
        window = xcb_generate_id(c);
        // xcb reads these values in the order of the mask bits: background pixmap,
        // override-redirect, event mask. With no background the server fills nothing in an exposed
        // area, so old pixels stay until the program draws.
        std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 1, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client_.screen->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          client_.screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        gc_ = xcb_generate_id(c);
        xcb_create_gc(c, gc_, window, XCB_GC_FOREGROUND, &rgb_);
        xcb_map_window(c, window);
        xcb_flush(c);
        thread_ = std::thread([this] { run(); });
    }
    // Ends the thread before the connection it reads from is closed with the members. The join may
    // take as long as the delay of a repaint in progress.
    ~SlowPainter() {
        stop_.store(true);
        thread_.join();
    }
    std::atomic<int> delayMs{0};  // < 0: exposures are never answered
    // Raised after paintedAt is stored, so a reader that sees a new count also finds the time of
    // that repaint or of a later one.
    std::atomic<int> paints{0};
    std::atomic<double> paintedAt{0};  // steady-clock seconds of the last repaint
    xcb_window_t window = 0;

private:
    void run() {
        xcb_connection_t* c = client_.conn;
        while (!stop_.load()) {
            // Polls and does not wait for events, so that a stop is noticed within about 2 ms even
            // when no event comes.
            xcb_generic_event_t* e = xcb_poll_for_event(c);
            if (!e) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // The top bit marks events sent by another client; masking it off leaves the plain
            // event type.
            const bool expose = (e->response_type & 0x7f) == XCB_EXPOSE;
            std::free(e);
            // The event has already been taken from the queue, so an exposure ignored during a
            // negative delay is not made up for when the delay changes later.
            if (!expose || delayMs.load() < 0) continue;
            // Each exposure event is delayed and answered by itself, so one that arrives as
            // several rectangles leads to several waits and several full repaints.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            xcb_rectangle_t all{0, 0, std::uint16_t(w_), std::uint16_t(h_)};
            xcb_poly_fill_rectangle(c, window, gc_, 1, &all);
            // The server has carried out the fill before the time and the count are published. A
            // picture taken after paintedAt can therefore be expected to hold it.
            client_.sync();
            paintedAt.store(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
            paints.fetch_add(1);
        }
    }
    XClient client_;
    std::uint32_t rgb_;
    int w_, h_;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Without redirection X need not keep what a covered window has under its cover, so that part has
// to come from the program itself. The test tries a program that answers late and one that does
// not answer.
TEST_F(CapturePrivateServer, AStillOfACoveredWindowShowsWhatItsProgramRepaintsNotWhatCoveredIt) {
    SlowPainter slow(x->name(), 50, 50, 400, 300, red);
    // Gives the first paint up to 3000 turns of 10 ms, about 30 s. The delay is still 0, so on an
    // idle machine it comes almost at once.
    for (int i = 0; i < 3000 && slow.paints.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(slow.paints.load(), 0) << "the program never drew its window";
    c->window(100, 100, 200, 100, green);  // covers part of it

    // Far slower than any fixed wait would have been: the still waits for the repaint itself.
    slow.delayMs.store(400);
    auto shot = runTask(q, service->captureImage(ContentFilter::desktopIndependentWindow(slow.window), config(400, 300)),
                        60);
    ASSERT_TRUE(shot.ok()) << shot.error().message;
    // The cover spans 100 to 300 by 100 to 200 on the root, which is 50 to 250 by 50 to 150 in
    // this window. Point 100,80 is under it and 10,10 is not.
    EXPECT_EQ(rgbAt(*shot.value(), 100, 80), red) << "the covered part shows the window's own pixels";
    EXPECT_EQ(rgbAt(*shot.value(), 10, 10), red);

    // A program that never answers still gets its still, in what the screen showed of it.
    c->window(300, 250, 100, 50, blue);
    // Exposures from here on are read and dropped, so the still has to be given without a repaint.
    slow.delayMs.store(-1);
    auto unanswered = runTask(
        q, service->captureImage(ContentFilter::desktopIndependentWindow(slow.window), config(400, 300)), 60);
    ASSERT_TRUE(unanswered.ok()) << unanswered.error().message;
    // Checks a corner that no window covered. What the covered parts hold is left open here.
    EXPECT_EQ(rgbAt(*unanswered.value(), 10, 10), red);
}

// The excluded window is up from the start, with nothing but the root beneath it. Windows then
// come under it while the stream runs, first by moving and then by mapping, and each must show
// through from then on.
TEST_F(CapturePrivateServer, AWindowThatComesUnderAnExcludedWindowWhileStreamingShowsThroughIt) {
    xcb_window_t moved = c->window(m.x + 700, m.y + 500, 150, 100, red);
    xcb_window_t ours = c->window(m.x + 300, m.y + 200, 300, 200, green);
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(m.displayID, {ours}), config(m.width, m.height, 30)));
    auto showsAt = [&](int px, int py, std::uint32_t rgb) {
        return pumpQueue(q, [&] { return lastFrameShows(px, py, rgb); });
    };
    ASSERT_TRUE(showsAt(750, 550, red)) << "the first frames";
    // A frame after all that the first ones set going (the background's one-off helper window).
    c->paint(moved, blue);
    ASSERT_TRUE(showsAt(750, 550, blue));

    // Moved under ours: from then on the stream needs that window's own pixels.
    c->moveResize(moved, m.x + 350, m.y + 250, 150, 100);
    c->sync();
    // The window now spans 350 to 500 by 250 to 350, wholly inside ours, so the screen shows none
    // of it and its blue has to come from its own pixels.
    EXPECT_TRUE(showsAt(400, 300, blue)) << "a window moved under ours";
    c->paint(moved, red);
    EXPECT_TRUE(showsAt(400, 300, red)) << "its drawing under ours";

    // Mapped under ours later, above the moved one.
    xcb_window_t mapped = xcb_generate_id(c->conn);
    // Yellow background and override-redirect, in mask order. Yellow appears nowhere else in this
    // scene, so it can come from this window alone.
    std::uint32_t values[] = {0xffff00, 1};
    xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, mapped, c->screen->root, static_cast<std::int16_t>(m.x + 380),
                      static_cast<std::int16_t>(m.y + 280), 100, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      c->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    std::uint32_t below = XCB_STACK_MODE_BELOW;
    // The sibling and then the mode, in mask order: directly beneath ours and so above the window
    // moved earlier. This is done before mapping, so the new window does not appear on top of
    // ours.
    std::uint32_t stacking[] = {ours, below};
    xcb_configure_window(c->conn, mapped, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, stacking);
    xcb_map_window(c->conn, mapped);
    c->sync();
    // 420,300 lies in both windows under ours, so yellow also shows that their stacking was kept,
    // since the lower one is red there.
    EXPECT_TRUE(showsAt(420, 300, 0xffff00u)) << "a window mapped under ours";
}

// Per frame: when it was read, and whether `check` held for it.
class FrameChecker final : public CaptureStreamOutput {
public:
    // The check runs on the thread that delivers frames and with the lock held, so it should
    // depend on the pixels alone and must not call seen().
    explicit FrameChecker(std::function<bool(const PixelBuffer&)> check) : check_(std::move(check)) {}
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer buffer, StreamOutputType type) override {
        if (type != StreamOutputType::screen || !buffer.pixels) return;
        std::lock_guard lock(mutex_);
        // Keeps a time and a flag for each frame and not the pixels, so a long run at full size
        // holds no frames back.
        seen_.emplace_back(buffer.captureTime, check_(*buffer.pixels));
    }
    // Returns a copy, so the caller can go through it while more frames arrive.
    std::vector<std::pair<double, bool>> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::function<bool(const PixelBuffer&)> check_;
    mutable std::mutex mutex_;
    std::vector<std::pair<double, bool>> seen_;
};

// Ours maps over a window whose program takes 300 ms to repaint. In that gap a frame could show
// ours, a hole or an old cursor, or frames could stop; the test looks at each frame in it for both
// kinds of fault.
TEST_F(CapturePrivateServer, AnExcludedWindowMappedOverASlowRepainterNeverShowsAndTheNextFrameDoesNotWaitForTheRepaint) {
    SlowPainter slow(x->name(), m.x + 100, m.y + 100, 400, 300, red);
    for (int i = 0; i < 3000 && slow.paints.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(slow.paints.load(), 0) << "the program never drew its window";
    // Ours, not mapped yet.
    const xcb_window_t ours = xcb_generate_id(c->conn);
    // Background and override-redirect, in mask order. The window exists but is not mapped, so the
    // filter can name it before it is on screen.
    const std::uint32_t values[] = {green, 1};
    xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, ours, c->screen->root, static_cast<std::int16_t>(m.x + 200),
                      static_cast<std::int16_t>(m.y + 150), 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      c->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // With no source window the pointer moves from wherever it is, and with the root as target the
    // position is absolute.
    auto warp = [&](int px, int py) {
        xcb_warp_pointer(c->conn, XCB_NONE, c->screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(m.x + px),
                         static_cast<std::int16_t>(m.y + py));
        c->sync();
    };
    // The cursor over where ours will be, drawn into the frames until it moves away.
    warp(250, 250);
    // Samples ours' area every 10 pixels, then each pixel of the 48 x 48 square from 234,234
    // around the old cursor place at 250,250, since a small remnant of the cursor could fall
    // between the coarse points.
    auto checker = std::make_shared<FrameChecker>([](const PixelBuffer& f) {
        for (int py = 160; py < 340; py += 10)
            for (int px = 210; px < 490; px += 10)
                if (rgbAt(f, px, py) != red) return false;
        for (int py = 234; py < 282; ++py)
            for (int px = 234; px < 282; ++px)
                if (rgbAt(f, px, py) != red) return false;
        return true;
    });
    ASSERT_NO_FATAL_FAILURE(startStream(ContentFilter::displayExcludingWindows(m.displayID, {ours}),
                                        config(m.width, m.height, 60, true)));
    ASSERT_TRUE(stream->addStreamOutput(checker, StreamOutputType::screen, samples).ok());
    // 450,350 is just below ours, which ends at row 350, and still inside the red window. A pixel
    // at 250,250 that is not red means that the cursor is drawn there.
    ASSERT_TRUE(pumpQueue(q, [&] { return lastFrameShows(450, 350, red) && !lastFrameShows(250, 250, red); }))
        << "the window, and the cursor over it";

    // Far slower than a frame: the program repaints the part ours covered 300 ms after.
    slow.delayMs.store(300);
    // Read before ours is mapped, so the wait below cannot miss a repaint that the mapping causes.
    const int paints = slow.paints.load();
    xcb_map_window(c->conn, ours);
    warp(700, 600);
    // Taken after the map and the pointer's move went through sync(). A frame read later than this
    // has no reason to show the cursor at its old place.
    const double mapped = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(pumpQueue(q, [&] { return slow.paints.load() > paints; })) << "the program never repainted";
    const double repainted = slow.paintedAt.load();
    ASSERT_TRUE(pumpQueue(q, [&] {
        auto seen = checker->seen();
        // Waits for a frame read more than 0.1 s after the repaint, so the list covers the whole
        // gap and a little of what follows.
        return !seen.empty() && seen.back().first > repainted + 0.1;
    })) << "no frames after the repaint";

    int before = 0;
    for (const auto& [at, clean] : checker->seen()) {
        // Earlier frames rightly show the cursor at 250,250 and would fail the check.
        if (at < mapped) continue;
        EXPECT_TRUE(clean) << "a frame " << (at - mapped) * 1e3
                           << " ms after ours mapped shows ours, a hole or the cursor where it was";
        if (at < repainted) ++before;
    }
    // At 60 frames a second about 18 frames fit into the 300 ms. One is enough to show that the
    // stream did not hold its frames until the program had painted.
    EXPECT_GE(before, 1) << "the frames waited for the repaint";
}

// Whether anyone holds `w` redirected: only a redirected window has a pixmap to name.
bool redirected(XClient& c, xcb_window_t w) {
    // A client has to announce its Composite version before using the extension; naming a window's
    // pixmap needs 0.2 or later. The answer itself is not needed, just freed.
    std::free(xcb_composite_query_version_reply(c.conn, xcb_composite_query_version(c.conn, 0, 4), nullptr));
    xcb_pixmap_t p = xcb_generate_id(c.conn);
    // The checked form returns the error here and keeps it out of the event queue. The server also
    // refuses a window that is not viewable, so an unmapped window counts as not redirected.
    if (xcb_generic_error_t* e = xcb_request_check(c.conn, xcb_composite_name_window_pixmap_checked(c.conn, w, p))) {
        std::free(e);
        return false;
    }
    // Frees this name for the pixmap; the window keeps its contents.
    xcb_free_pixmap(c.conn, p);
    return true;
}

// From bottom to top: `hidden`, `cover` over all of it, ours, and `above` inside ours. Of these
// just `cover` is seen through ours, so it alone needs pixels that the screen does not show.
TEST_F(CapturePrivateServer, OnlyWindowsShowingThroughAnExcludedWindowAreRedirectedAndTheRestStillShowsRight) {
    constexpr std::uint32_t yellow = 0xffff00, cyan = 0x00ffff, grey = 0x808080;
    xcb_window_t hidden = c->window(m.x + 350, m.y + 250, 100, 100, red);
    xcb_window_t cover = c->window(m.x + 300, m.y + 200, 250, 200, blue);  // over all of `hidden`
    xcb_window_t ours = c->window(m.x + 300, m.y + 200, 400, 300, green);
    xcb_window_t above = c->window(m.x + 550, m.y + 350, 100, 100, yellow);  // inside ours, over it
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(m.displayID, {ours}), config(m.width, m.height, 30)));
    auto shows = [&](int px, int py, std::uint32_t rgb) { return lastFrameShows(px, py, rgb); };
    // 400,300 is in `cover`, which spans 300 to 550 by 200 to 400. 650,300 is in ours alone, so
    // any colour but green shows that ours was left out there.
    ASSERT_TRUE(pumpQueue(q, [&] { return shows(400, 300, blue) && !shows(650, 300, green); }))
        << "what lies under ours, the background beside it";
    EXPECT_TRUE(shows(600, 400, yellow)) << "the window above ours";
    EXPECT_TRUE(redirected(*c, cover));
    EXPECT_FALSE(redirected(*c, hidden)) << "hidden there by the window above it";
    EXPECT_FALSE(redirected(*c, above)) << "the screen shows it already";

    // Its drawing there is a change, not left to the once-a-second refresh (30 turns of the pacer).
    const auto skipped = stream->statistics().skipped;
    c->paint(above, cyan);
    EXPECT_TRUE(pumpQueue(q, [&] { return shows(600, 400, cyan); })) << "drawing of a window lying over ours";
    // A refresh would come after about 30 skipped turns. Fewer than 15 means that the drawing
    // itself brought the frame, with room for a slow turn or two.
    EXPECT_LT(stream->statistics().skipped - skipped, 15u) << "drawing of a window lying over ours is no change";

    // Uncovered: from then on it shows through ours, and the one moved away needs nothing.
    c->moveResize(cover, m.x + 900, m.y + 600, 250, 200);
    c->sync();
    // All three are awaited together, because the picture and the two redirections need not change
    // at the same moment.
    EXPECT_TRUE(pumpQueue(q, [&] { return shows(400, 300, red) && redirected(*c, hidden) && !redirected(*c, cover); }))
        << "a window uncovered under ours";
    c->paint(hidden, grey);
    EXPECT_TRUE(pumpQueue(q, [&] { return shows(400, 300, grey); })) << "its drawing under ours";
    EXPECT_TRUE(shows(600, 400, cyan));
}

// Whether two BGRA pictures of one size show the same colours (alpha aside); where they first
// differ otherwise.
std::optional<std::string> firstDifference(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride,
                                           int w, int h) {
    // Goes row by row, so the answer names the topmost difference and the leftmost one in its row.
    // Equal pictures give nullopt.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each picture has its own row length, so padding at the end of a row is skipped and
            // not compared. With 1280 bytes a row, pixel 3,2 is at 2 * 1280 + 3 * 4 = 2572.
            const std::uint8_t* p = a + static_cast<std::size_t>(y) * aStride + x * 4;
            const std::uint8_t* q = b + static_cast<std::size_t>(y) * bStride + x * 4;
            if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2])
                return "at " + std::to_string(x) + "," + std::to_string(y);
        }
    return std::nullopt;
}

// The stream's frames shown by the presenter at their own size, in a window kept off the screen
// (redirected by hand) so its pixels can be read back, beside whole reads of the same source.
class CaptureToOutput : public CapturePrivateServer {
protected:
    void SetUp() override {
        CapturePrivateServer::SetUp();
        // A fatal failure in the base SetUp returns from that function alone. Without this check
        // the code below would use a client that may not exist.
        if (HasFatalFailure()) return;
        // A wallpaper named on the root: each whole read finds it there instead of mapping a
        // window of its own to learn the root's background, which would make every frame a whole one.
        const xcb_pixmap_t wallpaper = xcb_generate_id(c->conn);
        xcb_create_pixmap(c->conn, c->screen->root_depth, wallpaper, c->screen->root, 64, 64);
        const xcb_gcontext_t paper = xcb_generate_id(c->conn);
        const std::uint32_t grey = 0x607080;
        xcb_create_gc(c->conn, paper, wallpaper, XCB_GC_FOREGROUND, &grey);
        const xcb_rectangle_t tile{0, 0, 64, 64};
        xcb_poly_fill_rectangle(c->conn, wallpaper, paper, 1, &tile);
        xcb_free_gc(c->conn, paper);
        auto* atom = xcb_intern_atom_reply(c->conn, xcb_intern_atom(c->conn, 0, 13, "_XROOTPMAP_ID"), nullptr);
        // Names the pixmap where desktop tools put the wallpaper. The pixmap is not freed, as the
        // property must go on naming one that exists.
        xcb_change_property(c->conn, XCB_PROP_MODE_REPLACE, c->screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1,
                            &wallpaper);
        std::free(atom);
        xcb_change_window_attributes(c->conn, c->screen->root, XCB_CW_BACK_PIXMAP, &wallpaper);
        // A width and height of 0 reach to the window's edges, so the whole root is repainted with
        // the background just set.
        xcb_clear_area(c->conn, 0, c->screen->root, 0, 0, 0, 0);
        // Made for the root, so it can draw into any window of the root's depth. Its colour is set
        // by fill() before use.
        gc = xcb_generate_id(c->conn);
        xcb_create_gc(c->conn, gc, c->screen->root, 0, nullptr);
        presenter = X11FramePresenter::create(x->name(), {});
        ASSERT_TRUE(presenter);
    }

    // Streams `filter` at `configuration`'s size into the output.
    void start(ContentFilter f, StreamConfiguration configuration) {
        filter = f;
        // Kept so that showsAWholeRead() can ask for its comparison image with the same filter,
        // size and cursor setting.
        streamed = configuration;
        shown = xcb_generate_id(c->conn);
        const std::uint32_t values[] = {0, 1};
        xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, shown, c->screen->root, static_cast<std::int16_t>(m.x + m.width),
                          0, static_cast<std::uint16_t>(streamed.width), static_cast<std::uint16_t>(streamed.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, c->screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        // Done before mapping. With manual redirection the server keeps the window's contents in a
        // pixmap and leaves painting them on the screen to this client, which does not, so the
        // output cannot get into its own capture.
        xcb_composite_redirect_window(c->conn, shown, XCB_COMPOSITE_REDIRECT_MANUAL);
        xcb_map_window(c->conn, shown);
        c->sync();
        ASSERT_NO_FATAL_FAILURE(startStream(filter, streamed));
    }

    // Waits until the scene settles: the last frame delivered and what the output shows are a
    // whole read of the source, cursor included. `why` says how they differ otherwise.
    bool showsAWholeRead() {
        const int w = streamed.width, h = streamed.height;
        return pumpQueue(q, [&] {
            auto frame = output->last();
            if (!frame || !frame->pixels || !frame->pixels->changes()) return false;
            // The condition runs many times for the same frame. Comparing serials hands each frame
            // over once, so `token` equals the number of frames presented.
            if (frame->pixels->changes()->serial() != presented) {
                presented = frame->pixels->changes()->serial();
                presenter->present(shown, w, h, frame->pixels, ++token);
            }
            // Read anew on each turn, since the scene may still be settling. A whole read that
            // fails or differs means another try until the 20 seconds are over.
            auto whole = runTask(q, service->captureImage(filter, streamed));
            if (!whole.ok()) return false;
            const PixelBuffer& all = *whole.value();
            const PixelBuffer& f = *frame->pixels;
            if (auto d = firstDifference(f.data(), f.bytesPerRow(), all.data(), all.bytesPerRow(), w, h)) {
                why = "the frame differs " + *d;
                return false;
            }
            // The output's pixels: drawn by now once the presenter counted every frame handed over.
            if (presenter->statistics().drawn + presenter->statistics().dropped < token) return false;
            // Named anew each time, so that the name refers to the window's present pixmap.
            const xcb_pixmap_t pixmap = xcb_generate_id(c->conn);
            xcb_composite_name_window_pixmap(c->conn, shown, pixmap);
            auto* image = xcb_get_image_reply(
                c->conn,
                xcb_get_image(c->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h), ~0u),
                nullptr);
            xcb_free_pixmap(c->conn, pixmap);
            if (!image) return false;
            // Rows are taken as w * 4 bytes, which fits an image of 32 bits a pixel; such rows
            // need no padding.
            auto d = firstDifference(xcb_get_image_data(image), w * 4, all.data(), all.bytesPerRow(), w, h);
            std::free(image);
            // Cleared on success, so a later failure message does not repeat an old difference.
            why = d ? "the output differs " + *d : "";
            return !d;
        }, 20);
    }

    // Draws a white rectangle into `window` (window coordinates).
    void fill(xcb_window_t window, int fx, int fy, int fw, int fh) {
        const std::uint32_t white = 0xffffff;
        // The context is shared by all calls and windows, so the colour is set each time and does
        // not rely on what was drawn before.
        xcb_change_gc(c->conn, gc, XCB_GC_FOREGROUND, &white);
        const xcb_rectangle_t r{static_cast<std::int16_t>(fx), static_cast<std::int16_t>(fy),
                                static_cast<std::uint16_t>(fw), static_cast<std::uint16_t>(fh)};
        xcb_poly_fill_rectangle(c->conn, window, gc, 1, &r);
        c->sync();
    }
    void warpPointer(int px, int py) {
        xcb_warp_pointer(c->conn, XCB_NONE, c->screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(m.x + px),
                         static_cast<std::int16_t>(m.y + py));
        c->sync();
    }
    // Matching pictures alone would also come from whole reads and whole comparisons. These
    // counters show that the shorter ways were taken at least once, so call this after the scene's
    // changes.
    void expectReadInPartAndNotCompared() {
        EXPECT_GT(stream->statistics().readInPart, 0u) << "no frame was read only where the source changed";
        EXPECT_GT(presenter->statistics().toldChanges, 0u) << "the output compared every frame whole";
    }

    ContentFilter filter;
    StreamConfiguration streamed;
    xcb_window_t shown = 0;
    xcb_gcontext_t gc = 0;
    std::unique_ptr<X11FramePresenter> presenter;
    // `token` counts the frames handed to the presenter and is compared with its drawn and dropped
    // frames; `presented` is the serial of the last one.
    std::uint64_t token = 0, presented = 0;
    std::string why;
};

// Makes one change at a time and waits after each until stream, output and whole read agree. An
// area that the partial read forgot would keep its old pixels and hold the comparison back.
TEST_F(CaptureToOutput, AMonitorReadOnlyWhereTheScreenChangedShowsWhatAWholeReadShows) {
    xcb_window_t below = c->window(m.x + 50, m.y + 50, 400, 300, red);
    // Ours, half over `below`, as the output window on the monitor it shows.
    xcb_window_t ours = c->window(m.x + 250, m.y + 150, 400, 300, green);
    xcb_window_t other = c->window(m.x + 1000, m.y + 600, 300, 200, blue);
    ASSERT_NO_FATAL_FAILURE(
        start(ContentFilter::displayExcludingWindows(m.displayID, {ours}), config(m.width, m.height, 30, true)));
    ASSERT_TRUE(showsAWholeRead()) << "the first frames: " << why;

    fill(other, 10, 10, 30, 20);
    EXPECT_TRUE(showsAWholeRead()) << "a change in one place: " << why;
    fill(other, 200, 150, 50, 40);
    EXPECT_TRUE(showsAWholeRead()) << "then in another: " << why;
    // In monitor coordinates this is 300 to 360 by 200 to 260, wholly under ours, so the change
    // cannot be seen on the screen.
    fill(below, 250, 150, 60, 60);
    EXPECT_TRUE(showsAWholeRead()) << "drawing under our window: " << why;
    c->moveResize(other, m.x + 1200, m.y + 500, 300, 200);
    EXPECT_TRUE(showsAWholeRead()) << "a window moving: " << why;
    warpPointer(800, 400);
    EXPECT_TRUE(showsAWholeRead()) << "the pointer moving: " << why;
    warpPointer(300, 200);
    EXPECT_TRUE(showsAWholeRead()) << "the pointer over our window: " << why;
    // Ours repaints and `other` changes close together: the first has to be ignored without losing
    // the second.
    c->paint(ours, red);
    fill(other, 100, 100, 20, 20);
    EXPECT_TRUE(showsAWholeRead()) << "our window repainting while another changes: " << why;
    // Ours uncovers `below` and covers `other` in one move, so both the place it left and the
    // place it came to have to be read again.
    c->moveResize(ours, m.x + 1100, m.y + 450, 400, 300);
    EXPECT_TRUE(showsAWholeRead()) << "our window moving over another: " << why;
    // 1350 to 1450 by 550 to 650 on the monitor, inside ours at its new place.
    fill(other, 150, 50, 100, 100);
    EXPECT_TRUE(showsAWholeRead()) << "a change under our window's new place: " << why;
    expectReadInPartAndNotCompared();
}

// Does the same for a single window, where the changed areas are in the window's own coordinates
// and not the monitor's.
TEST_F(CaptureToOutput, AWindowReadOnlyWhereItDrewShowsWhatAWholeReadShows) {
    xcb_window_t shared = c->window(m.x + 400, m.y + 300, 320, 240, blue);
    ASSERT_NO_FATAL_FAILURE(start(ContentFilter::desktopIndependentWindow(shared), config(320, 240, 30, true)));
    ASSERT_TRUE(showsAWholeRead()) << "the first frames: " << why;
    fill(shared, 10, 10, 30, 20);
    EXPECT_TRUE(showsAWholeRead()) << "a change in one place: " << why;
    fill(shared, 250, 200, 40, 30);
    EXPECT_TRUE(showsAWholeRead()) << "then in another: " << why;
    xcb_window_t cover = c->window(m.x + 450, m.y + 350, 100, 100, green);
    // The rectangle is at 460 to 510 by 360 to 410 on the monitor, inside the green cover, so
    // nothing changes on the screen itself.
    fill(shared, 60, 60, 50, 50);
    EXPECT_TRUE(showsAWholeRead()) << "drawing where another window covers it: " << why;
    c->moveResize(shared, m.x + 600, m.y + 200, 320, 240);
    fill(shared, 150, 100, 20, 20);
    EXPECT_TRUE(showsAWholeRead()) << "the window moving: " << why;
    warpPointer(700, 300);
    EXPECT_TRUE(showsAWholeRead()) << "the pointer over it: " << why;
    // 1500,900 is outside the window, so the cursor must vanish from its frames and the pixels
    // beneath it be brought back.
    warpPointer(1500, 900);
    EXPECT_TRUE(showsAWholeRead()) << "the pointer gone from it: " << why;
    expectReadInPartAndNotCompared();
    c->destroy(cover);
}

// Under a compositing manager that draws title bars itself (KWin), a frame's own pixmap holds
// there only what the screen showed when it was mapped (here the frame's red background): a
// window's frames show its client alone, centred on black in the frame's size the window list
// reports, and are still read only where it drew.
TEST_F(CaptureToOutput, UnderKWinAWindowShowsItsClientAloneAndIsReadOnlyWhereItDrew) {
    auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c->conn, xcb_intern_atom(c->conn, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        std::free(r);
        return a;
    };
    const xcb_window_t manager = xcb_generate_id(c->conn);
    xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, manager, c->screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, c->screen->root_visual, 0, nullptr);
    xcb_change_property(c->conn, XCB_PROP_MODE_REPLACE, manager, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, 4, "KWin");
    // The root names a window and that window carries the manager's name; this is how programs
    // learn which window manager runs. No manager really runs here, the properties just say so.
    xcb_change_property(c->conn, XCB_PROP_MODE_REPLACE, c->screen->root, atom("_NET_SUPPORTING_WM_CHECK"),
                        XCB_ATOM_WINDOW, 32, 1, &manager);
    // Owning this selection announces a compositing manager for screen 0.
    xcb_set_selection_owner(c->conn, manager, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    // A frame as the manager makes it (not override-redirect), 37 pixels of title bar above the client.
    auto make = [&](xcb_window_t parent, int x, int y, int w, int h, std::uint32_t rgb) {
        const xcb_window_t id = xcb_generate_id(c->conn);
        xcb_create_window(c->conn, XCB_COPY_FROM_PARENT, id, parent, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                          std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, c->screen->root_visual, XCB_CW_BACK_PIXEL,
                          &rgb);
        xcb_map_window(c->conn, id);
        return id;
    };
    // 277 is the client's 240 rows plus the 37 of title bar. The frame's red shows in those rows
    // alone, so red in a picture means that the frame's own pixels were used.
    const xcb_window_t frame = make(c->screen->root, m.x + 400, m.y + 300, 320, 277, red);
    const xcb_window_t client = make(frame, 0, 37, 320, 240, blue);
    c->waitMapped(client, false);

    ASSERT_NO_FATAL_FAILURE(start(ContentFilter::desktopIndependentWindow(client), config(320, 277, 30, false)));
    auto holdsNoRed = [&] {
        auto frame = output->last();
        if (!frame || !frame->pixels) return false;
        for (int y = 0; y < 277; ++y)
            for (int x = 0; x < 320; ++x)
                if (rgbAt(*frame->pixels, x, y) == red) return false;
        return true;
    };
    ASSERT_TRUE(showsAWholeRead()) << "the first frames: " << why;
    EXPECT_TRUE(holdsNoRed()) << "the frame's own pixels above the client are in the picture";
    // The client's 240 rows are centred in 277, which leaves 18 or 19 black rows above and below,
    // so row 138 is in its middle.
    EXPECT_EQ(rgbAt(*output->last()->pixels, 160, 138), blue);
    fill(client, 10, 10, 30, 20);
    EXPECT_TRUE(showsAWholeRead()) << "a change in one place: " << why;
    fill(client, 250, 200, 40, 30);
    EXPECT_TRUE(showsAWholeRead()) << "then in another: " << why;
    EXPECT_TRUE(holdsNoRed());
    expectReadInPartAndNotCompared();
}

// Redirection should last just as long as something can show through ours on this monitor.
// Unmapping ours and moving it off the monitor both have to end it, and mapping it again has to
// bring it back.
TEST_F(CapturePrivateServer, AnExcludedWindowThatIsUnmappedOrOffTheMonitorHasNothingRedirected) {
    xcb_window_t under = c->window(m.x + 350, m.y + 250, 100, 100, red);
    xcb_window_t ours = c->window(m.x + 300, m.y + 200, 400, 300, green);
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(m.displayID, {ours}), config(m.width, m.height, 30)));
    ASSERT_TRUE(pumpQueue(q, [&] { return lastFrameShows(400, 300, red) && redirected(*c, under); }));

    xcb_unmap_window(c->conn, ours);
    c->sync();
    EXPECT_TRUE(pumpQueue(q, [&] { return !redirected(*c, under); })) << "ours unmapped";
    xcb_map_window(c->conn, ours);
    c->sync();
    EXPECT_TRUE(pumpQueue(q, [&] { return redirected(*c, under); })) << "ours mapped again";
    c->moveResize(ours, m.x + m.width + 100, m.y + 200, 400, 300);
    c->sync();
    EXPECT_TRUE(pumpQueue(q, [&] { return !redirected(*c, under); })) << "ours off the monitor";
    c->paint(under, blue);
    // `under` is no longer redirected here, so this frame has to take the new colour from the
    // ordinary screen.
    EXPECT_TRUE(pumpQueue(q, [&] { return lastFrameShows(400, 300, blue); }));
}

// An excluded window that is not mapped hides nothing, so however often it is moved or given
// another parent, the stream should go on showing the animated window without dropping frames.
TEST_F(CapturePrivateServer, AnExcludedWindowMovedAndFramedWhileUnmappedDropsNoFrame) {
    xcb_window_t animated = c->window(m.x + 600, m.y + 400, 300, 200, red);
    ASSERT_NO_FATAL_FAILURE(
        startStream(ContentFilter::displayExcludingWindows(m.displayID, {}), config(m.width, m.height, 60)));
    // Ours and a frame for it, made while the stream runs, as a window manager frames a window
    // before it maps it; both stay unmapped.
    XClient other(x->name().c_str());
    // window() is followed by an unmap on the next line, as ours has to exist but stay off the
    // screen. From the thread's start this connection is used by the mover alone; the test paints
    // through `c`.
    const xcb_window_t ours = other.window(m.x + 100, m.y + 100, 400, 300, green);
    xcb_unmap_window(other.conn, ours);
    const xcb_window_t frame = xcb_generate_id(other.conn);
    xcb_create_window(other.conn, XCB_COPY_FROM_PARENT, frame, other.screen->root, static_cast<std::int16_t>(m.x + 90),
                      static_cast<std::int16_t>(m.y + 80), 420, 330, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      other.screen->root_visual, 0, nullptr);
    other.sync();
    ASSERT_TRUE(runTask(q, stream->updateContentFilter(ContentFilter::displayExcludingWindows(m.displayID, {ours}))).ok());
    std::atomic<bool> busy{true};
    std::thread mover([&] {
        for (int i = 0; busy.load(); ++i) {
            other.moveResize(ours, m.x + 100 + i % 200, m.y + 100, 400, 300);
            // Even turns put ours into the frame and odd ones back under the root, so its parent
            // changes on each turn.
            xcb_reparent_window(other.conn, ours, i % 2 ? other.screen->root : frame, 10, 20);
            other.sync();
            // A few times a frame, as a window manager placing a window: a flood of them would
            // keep the capture thread reading events.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto before = stream->statistics();
    int shown = 0;
    for (; shown < 60; ++shown) {
        // Starts with blue on the red window and alternates, so the awaited colour differs from
        // the last one shown. Each success therefore needs a new frame.
        const std::uint32_t rgb = shown % 2 ? red : blue;
        c->paint(animated, rgb);
        if (!pumpQueue(q, [&] { return lastFrameShows(700, 500, rgb); }, 10)) break;
    }
    busy.store(false);
    mover.join();
    const auto after = stream->statistics();
    EXPECT_EQ(shown, 60) << "the stream stopped showing the screen's changes (" << after.dropped - before.dropped
                         << " frames dropped)";
    // Each of the sixty colours needed a frame of its own, so at least that many must have been
    // delivered since the counters were read.
    EXPECT_GE(after.delivered - before.delivered, 60u);
    EXPECT_LE(after.dropped - before.dropped, 2u) << "frames dropped for a window that is not on screen";
}

// A client that moves a window without pause sends a flood of events. The stream has to go on
// giving frames that show changes elsewhere, also while the moved window passes behind an excluded
// one.
TEST_F(CapturePrivateServer, FramesKeepComingWhileAClientMovesAWindowAsFastAsItCan) {
    // Where ours lie, if any: off the moved window's path, or across it (the moved window then
    // comes and goes behind ours, and is redirected and watched while it does).
    struct Case {
        const char* name;
        std::optional<PixelRect> ours;
    };
    // The moved window's left edge runs from 50 to 449, so it covers up to x 599 in rows 100 to
    // 200. The second case lies below those rows, the third cuts through them.
    const Case cases[] = {
        {"nothing left out", std::nullopt},
        {"ours off the path", PixelRect{m.x + 100, m.y + 500, 300, 200}},
        {"ours across the path", PixelRect{m.x + 250, m.y + 80, 200, 200}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        xcb_window_t animated = c->window(m.x + 700, m.y + 500, 200, 150, red);
        xcb_window_t moved = c->window(m.x + 50, m.y + 100, 150, 100, blue);
        std::vector<std::uint32_t> excluded;
        if (k.ours) excluded.push_back(c->window(k.ours->x, k.ours->y, k.ours->width, k.ours->height, green));
        // A new collector, so that the last frame of the case before cannot pass for one of this
        // stream.
        output = std::make_shared<FrameCollector>();
        ASSERT_NO_FATAL_FAILURE(
            startStream(ContentFilter::displayExcludingWindows(m.displayID, excluded), config(m.width, m.height, 60)));
        std::atomic<bool> busy{true};
        std::atomic<int> moves{0};
        std::thread mover([&] {
            XClient other(x->name().c_str());
            for (int i = 0; busy.load(); ++i) {
                other.moveResize(moved, m.x + 50 + i % 400, m.y + 100, 150, 100);
                // Requests alone would pile up faster than they are carried out; one round trip in
                // sixteen moves bounds how far the server falls behind.
                if (i % 16 == 0) other.sync();  // as fast as the server takes them, without running away
                moves.fetch_add(1);
            }
            other.sync();
        });
        int shown = 0;
        for (; shown < 10; ++shown) {
            const std::uint32_t rgb = shown % 2 ? red : blue;
            c->paint(animated, rgb);
            if (!pumpQueue(q, [&] { return lastFrameShows(800, 550, rgb); }, 20)) break;
        }
        const int movesMade = moves.load();
        busy.store(false);
        mover.join();
        EXPECT_EQ(shown, 10) << "the frames stopped coming while the window moved (" << movesMade << " moves)";
        // Guards the test's own premise: with few moves, ten frames in time would prove nothing.
        EXPECT_GT(movesMade, 1000) << "the window did not move fast enough to tell";
        // The stream is stopped before the windows go, and all windows of this case are destroyed,
        // so the next one starts with an empty screen.
        runTask(q, stream->stopCapture());
        stream.reset();
        for (std::uint32_t w : excluded) c->destroy(w);
        c->destroy(moved);
        c->destroy(animated);
        c->sync();
    }
}

// A root coloured by xsetroot names no pixmap in a property, and X offers no request that reads a
// window's background back. The colour under ours has to be found some other way.
TEST_F(CapturePrivateServer, UnderAnExcludedWindowAPlainRootShowsItsOwnBackground) {
    ASSERT_EQ(runProgram({"xsetroot", "-solid", "#3366cc"}, x->name()), 0);
    xcb_window_t ours = c->window(m.x + 100, m.y + 100, 200, 200, green);
    auto shot = shotWithout(ours);
    ASSERT_TRUE(shot.ok()) << shot.error().message;
    // 200,200 is inside ours, which spans 100 to 300 both ways; 400,400 is outside and comes
    // straight from the screen. Both must have the same colour.
    EXPECT_EQ(rgbAt(*shot.value(), 200, 200), 0x3366ccu) << "the root's colour, not a black hole";
    EXPECT_EQ(rgbAt(*shot.value(), 400, 400), 0x3366ccu) << "the plain read around it";

    // A still right after, while the still connection is still open with what it copied of the
    // background, shows a new background all the same.
    ASSERT_EQ(runProgram({"xsetroot", "-solid", "#cc6633"}, x->name()), 0);
    auto again = shotWithout(ours);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(rgbAt(*again.value(), 200, 200), 0xcc6633u) << "the root's new colour, not the one copied before";
}

// The property alone is set, and the root's own background is left as it was. Blue under ours can
// therefore come from the named pixmap alone.
TEST_F(CapturePrivateServer, UnderAnExcludedWindowTheWallpaperShows) {
    // A blue wallpaper pixmap named on the root, as desktop tools set it.
    xcb_pixmap_t wallpaper = xcb_generate_id(c->conn);
    xcb_create_pixmap(c->conn, c->screen->root_depth, wallpaper, c->screen->root, 64, 64);
    xcb_gcontext_t gc = xcb_generate_id(c->conn);
    std::uint32_t fg = blue;
    xcb_create_gc(c->conn, gc, wallpaper, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t all{0, 0, 64, 64};
    xcb_poly_fill_rectangle(c->conn, wallpaper, gc, 1, &all);
    auto* atom = xcb_intern_atom_reply(c->conn, xcb_intern_atom(c->conn, 0, 13, "_XROOTPMAP_ID"), nullptr);
    xcb_change_property(c->conn, XCB_PROP_MODE_REPLACE, c->screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &wallpaper);
    std::free(atom);
    xcb_window_t ours = c->window(100, 100, 200, 200, green);

    auto shot = shotWithout(ours);
    ASSERT_TRUE(shot.ok()) << shot.error().message;
    // Ours was placed in root coordinates, so the monitor's offset is taken off to get the pixel
    // in its picture.
    EXPECT_EQ(rgbAt(*shot.value(), 200 - m.x, 200 - m.y), blue);
}


// An exception that leaves a thread's function ends the process, so it has to be caught on the
// capture thread and turned into a stop with captureFailed.
TEST_F(CaptureTest, AFailureOnTheCaptureThreadStopsTheStreamWithAnErrorInsteadOfEndingTheProcess) {
    window(100, 100, 200, 150, red);
    // Shared with the probe by value, so the flag lives as long as the stream holds the probe,
    // which goes on past this function into TearDown.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    stream = std::static_pointer_cast<X11CaptureStream>(
        service.makeStream(ContentFilter::displayExcludingWindows(monitor.displayID, {}), config(320, 180), stops));
    // Set before the start, which is why the stream is built here by hand and not through
    // startStream().
    stream->setTickProbeForTesting([failing] {
        if (failing->load()) throw std::runtime_error("no memory for the frame");
    });
    ASSERT_TRUE(stream->addStreamOutput(output, StreamOutputType::screen, samples).ok());
    ASSERT_TRUE(runTask(q, stream->startCapture()).ok());
    ASSERT_TRUE(waitForFrame([](const PixelBuffer&) { return true; }));

    failing->store(true);
    ASSERT_TRUE(pumpQueue(q, [&] { return !stops->errors().empty(); }, 30));
    auto errors = stops->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, kX11CaptureErrorDomain);
    EXPECT_EQ(errors[0].code, static_cast<std::int64_t>(X11CaptureError::captureFailed));
    // The text of the exception has to be part of the message, so that the cause is not lost
    // behind the general code.
    EXPECT_NE(errors[0].message.find("no memory for the frame"), std::string::npos) << errors[0].message;
    EXPECT_TRUE(pumpQueue(q, [&] { return !stream->isRunning(); }, 30));
    EXPECT_TRUE(runTask(q, stream->stopCapture()).ok());

    // The probe stays in place, so the flag has to be cleared before the restart or the stream
    // would fail again.
    failing->store(false);
    EXPECT_TRUE(runTask(q, stream->startCapture()).ok()) << "the stream starts again";
    EXPECT_TRUE(waitForFrame([](const PixelBuffer&) { return true; }));
}

// Sends five bad requests of three kinds. Each error has to be recognised, but each kind is logged
// once, so a fault repeated in every frame would not flood the log.
TEST(CaptureConnectionErrors, EachKindOfErrorOfAnUncheckedRequestIsLoggedOnceWithItsRequest) {
    PANECAST_REQUIRE_DISPLAY();
    auto log = std::make_shared<CapturingLogSink>();
    setLogSink(log);
    auto opened = X11CaptureConnection::open();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto& conn = *opened.value();
    // An id that was handed out but not used for any object, so the server refuses it whether it
    // is named as a pixmap, a graphics context or a picture.
    const std::uint32_t missing = conn.newId();
    xcb_free_pixmap(conn.raw(), missing);
    xcb_free_pixmap(conn.raw(), missing);
    xcb_free_gc(conn.raw(), missing);
    xcb_render_free_picture(conn.raw(), missing);
    xcb_render_free_picture(conn.raw(), missing);
    // Errors of unchecked requests come in later through the event queue. After this round trip
    // the server has answered all five, so the loop below can stop at the first empty poll.
    ASSERT_TRUE(conn.sync());
    int errors = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn.raw())) {
        if (conn.noteIfError(*e)) ++errors;
        std::free(e);
    }
    // Restored before the checks, so that a failed assertion does not leave the sink set for the
    // tests that follow.
    setLogSink(nullptr);
    // All five are reported as errors, repeats included; what is held back for a repeat is its log
    // line.
    EXPECT_EQ(errors, 5);
    auto lines = log->texts("capture-connection");
    ASSERT_EQ(lines.size(), 3u);
    // rfind() with position 0 matches at the start of the text alone, so this checks the line's
    // beginning and leaves the rest open.
    EXPECT_EQ(lines[0].rfind("FreePixmap failed: BadPixmap", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("FreeGC failed: BadGC", 0), 0u) << lines[1];
    // A request of an extension is named by the extension and its minor number; 7 is RENDER's
    // FreePicture.
    EXPECT_EQ(lines[2].rfind("RENDER 7 failed: ", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace panecast
