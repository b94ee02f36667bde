// The output window on a real X desktop with a window manager (scripts/testbed.sh: Xvfb, two
// monitors, openbox), read back as pixels and window attributes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>

#include "DesktopTestSupport.h"
#include "QtTestApplication.h"
#include "capture/OutputWindowController.h"
#include "desktop/PrivateDesktopSuites.h"
#include "desktop/XProbe.h"
#include "support/ManualMainQueue.h"
#include "ui/FrameRenderer.h"
#include "ui/OutputContainer.h"
#include "ui/OutputWindow.h"
#include "x11/X11FramePresenter.h"
#include "x11/X11NativeWindowOperations.h"

namespace panecast {
namespace {

using test::sameColour;
using test::waitUntil;

// It drags the window's frame and reads what is on top: no other test may share its desktop.
[[maybe_unused]] const bool ownDesktop = testing::runOnPrivateDesktop("OutputWindowDesktopTest");
using ::testing::Contains;
using ::testing::Not;

// Fixture run once for each renderer backend. SetUp builds the renderer, container and window and
// records the X window id before anything is shown; a test then creates the controller and drives
// the window through it. Frames go into the renderer's display layer, whose view sits in the
// container, and results are read back from the X server through the probe. Comparing against the
// recorded id shows whether Qt has replaced the native window along the way.
class OutputWindowDesktopTest : public ::testing::TestWithParam<FrameView::Backend> {
protected:
    void SetUp() override {
        // On a skip or failure this macro returns from SetUp, and TearDown still runs, so the
        // pointers below have to be harmless to reset while null.
        PANECAST_REQUIRE_DESKTOP();
        ws = test::windowServerWithQtScreens();
        renderer = std::make_unique<FrameRenderer>(GetParam(), X11FramePresenter::factory());
        container = new OutputContainer;
        window = std::make_shared<OutputWindow>(std::make_shared<X11NativeWindowOperations>(), container, GetParam());
        id = static_cast<xcb_window_t>(window->windowNumber());
    }
    // Releases in the reverse order of creation: the controller was given the window, and the
    // window's container may still hold the renderer's view, so the renderer goes last.
    void TearDown() override {
        controller.reset();
        window.reset();
        renderer.reset();
    }

    // Kept out of SetUp so that a test can pick the starting state. The queue is drained here
    // because waitUntil() only runs Qt's event loop.
    void makeController(bool alwaysOnTop = false, bool hidden = false) {
        controller = OutputWindowController::create(window, ws, alwaysOnTop, hidden);
        queue.runUntilIdle();
    }
    // What this program asked of the X server, and what that asked of the window manager, has
    // been done, and the events it sent back have been handled.
    void caughtUp() {
        // The steps go outward in order: our queued work, Qt's events, the X server, then the
        // window manager. Each may create work for the next, so asking the manager first could
        // miss a request that has not reached the server yet.
        queue.runUntilIdle();
        QCoreApplication::processEvents();
        // Qt's own connection is needed here. The X server handles requests in order within one
        // connection, so a reply on this one proves that Qt's earlier requests were processed; a
        // reply on another connection would prove nothing about them.
        xcb_connection_t* ours = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        // The focus itself is of no interest, only the round trip. xcb hands the reply over as
        // malloc'ed memory, hence the free().
        std::free(xcb_get_input_focus_reply(ours, xcb_get_input_focus(ours), nullptr));
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_TRUE(probe.windowManagerRoundTrip()) << "the window manager does not answer";
        ASSERT_TRUE(waitUntil([&] {
            queue.runUntilIdle();
            const QRect qt = window->nativeContentGeometry();
            const auto x = probe.rootGeometry(id);
            // With no geometry, or a window that is not viewable, there is nothing for Qt to catch
            // up with, and waiting would only run into the timeout.
            if (!x || !probe.isViewable(id)) return true;
            // Within the rounding of Qt's logical pixels.
            return std::abs(x->left() - qt.left()) <= 1 && std::abs(x->top() - qt.top()) <= 1 &&
                   std::abs(x->right() - qt.right()) <= 1 && std::abs(x->bottom() - qt.bottom()) <= 1;
        })) << "Qt does not hear of the window's geometry";
    }
    // A window manager reparents the windows it manages into a frame, so a managed window has a
    // top-level ancestor other than itself.
    bool managedAndViewable() { return probe.isViewable(id) && probe.topLevelOf(id) != id; }
    // Asks both sides: the window's own record of its placement, and the X server on whether it is
    // really mapped.
    bool parkedAndViewable() { return window->placement() == OutputWindow::Placement::parked && probe.isViewable(id); }
    QColor onScreenAtCentre() {
        auto g = probe.rootGeometry(id);
        return g ? probe.screenPixel(g->center().x(), g->center().y()) : QColor();
    }
    // Works in native pixels, like the probe's geometry. One shared pixel with a monitor is enough
    // to fail, while a window that merely touches a monitor's edge from outside counts as off it.
    bool offEveryMonitor(const QRect& r) {
        for (const QRect& s : ScreenPixels::nativeScreenRects())
            if (s.intersects(r)) return false;
        return true;
    }
    // Puts the renderer's view into the container before queueing the frame. The id is checked in
    // between, because a replaced native window would leave every later probe call asking about
    // the old one.
    void showFrame(QColor c) {
        container->setContent(renderer->view());
        EXPECT_EQ(static_cast<xcb_window_t>(window->winId()), id) << "the frame view keeps the window";
        renderer->displayLayer().enqueue(test::colourFrame(640, 360, c));
    }

    ManualMainQueue queue;
    testing::XProbe probe;
    std::shared_ptr<FakeWindowServer> ws;
    std::unique_ptr<FrameRenderer> renderer;
    OutputContainer* container = nullptr;  // owned by the window
    std::shared_ptr<OutputWindow> window;
    std::shared_ptr<OutputWindowController> controller;
    xcb_window_t id = 0;
};

TEST_P(OutputWindowDesktopTest, TheNativeWindowExistsBeforeItIsShownAndIsAnOrdinaryStickyWindow) {
    EXPECT_NE(id, 0u);
    makeController();
    EXPECT_FALSE(probe.isViewable(id)) << "a window not hidden at creation waits for show()";
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    EXPECT_EQ(static_cast<xcb_window_t>(window->winId()), id);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("panecast"));
    // All bits set is the window manager convention for a window on all desktops. It is waited for
    // because the property may arrive after the window has become viewable.
    ASSERT_TRUE(waitUntil([&] { return probe.cardinalProperty(id, "_NET_WM_DESKTOP") == 0xFFFFFFFFu; }));
    EXPECT_THAT(probe.atomListProperty(id, "_NET_WM_STATE"), Not(Contains("_NET_WM_STATE_SKIP_TASKBAR")));
    // Shown clamped into the primary monitor's work area.
    EXPECT_TRUE(waitUntil([&] {
        // Measures the manager's frame rather than the client window, so the title bar and borders
        // have to fit on the monitor too.
        auto frame = probe.rootGeometry(probe.topLevelOf(id));
        return frame && ScreenPixels::nativeScreenRects().front().contains(*frame);
    })) << [&] {
        // The streamed text is evaluated only when the expectation has failed, so this dereference
        // does not run on a passing test.
        auto f = *probe.rootGeometry(probe.topLevelOf(id));
        auto s = ScreenPixels::nativeScreenRects().front();
        return QStringLiteral("frame %1,%2 %3x%4 screen %5,%6 %7x%8")
            .arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height()).arg(s.x()).arg(s.y()).arg(s.width()).arg(s.height())
            .toStdString();
    }();
}

TEST_P(OutputWindowDesktopTest, HidingParksTheSameWindowOffEveryMonitorStillDrawingAndRestoringBringsItBackManaged) {
    makeController();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    showFrame(QColor(220, 40, 40));
    ASSERT_TRUE(waitUntil([&] { return sameColour(onScreenAtCentre(), QColor(220, 40, 40)); }));
    // Kept as the reference for the size while parked, the spot that must become vacant, and the
    // exact place to return to.
    const QRect before = *probe.rootGeometry(id);

    controller->setHidden(true);
    ASSERT_TRUE(waitUntil([&] { return parkedAndViewable(); }));
    EXPECT_EQ(static_cast<xcb_window_t>(window->winId()), id) << "the same X window";
    // Override-redirect tells the X server to leave the manager out of mapping and moving this
    // window, so the manager cannot pull it back onto a monitor.
    EXPECT_TRUE(probe.isOverrideRedirect(id));
    EXPECT_EQ(probe.topLevelOf(id), id) << "no longer in a manager's frame";
    const QRect parked = *probe.rootGeometry(id);
    EXPECT_TRUE(offEveryMonitor(parked)) << parked.x() << "," << parked.y() << " " << parked.width() << "x"
                                         << parked.height();
    EXPECT_EQ(parked.size(), before.size()) << "the shared picture keeps its size";
    // The window's old centre must no longer show the red frame, which proves the picture left the
    // screen and not just that the recorded geometry changed.
    EXPECT_FALSE(sameColour(probe.screenPixel(before.center().x(), before.center().y()), QColor(220, 40, 40)));

    // Still drawn: its own pixels follow new frames while it is parked.
    renderer->displayLayer().enqueue(test::colourFrame(640, 360, QColor(30, 200, 90)));
    // Reads the window's own pixels, since a parked window covers no place on a monitor where
    // screenPixel() could find them.
    EXPECT_TRUE(waitUntil([&] {
        return sameColour(probe.windowPixel(id, parked.width() / 2, parked.height() / 2).value_or(QColor()),
                          QColor(30, 200, 90));
    })) << "drawn " << renderer->frameLayer().statistics().drawn << " pixel "
        << probe.windowPixel(id, parked.width() / 2, parked.height() / 2).value_or(QColor()).name().toStdString()
        << " exposed " << window->windowHandle()->isExposed() << " visible " << window->isVisible();

    controller->setHidden(false);
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    EXPECT_EQ(static_cast<xcb_window_t>(window->winId()), id);
    EXPECT_FALSE(probe.isOverrideRedirect(id));
    // An absent geometry compares unequal to a QRect, so the wait simply goes on until the window
    // has exactly its old position and size.
    ASSERT_TRUE(waitUntil([&] { return probe.rootGeometry(id) == before; }))
        << "now " << probe.rootGeometry(id)->x() << "," << probe.rootGeometry(id)->y() << " "
        << probe.rootGeometry(id)->width() << "x" << probe.rootGeometry(id)->height() << " before " << before.x() << ","
        << before.y() << " " << before.width() << "x" << before.height();
    // No frame was queued after the restore, so the green must be the one delivered while the
    // window was parked.
    EXPECT_TRUE(waitUntil([&] { return sameColour(onScreenAtCentre(), QColor(30, 200, 90)); }));
    EXPECT_TRUE(waitUntil([&] { return probe.cardinalProperty(id, "_NET_WM_DESKTOP") == 0xFFFFFFFFu; }))
        << "sticky again once managed again";
}

TEST_P(OutputWindowDesktopTest, AWindowHiddenAtCreationIsParkedAndShownOnlyOffScreen) {
    makeController(false, true);
    ASSERT_TRUE(waitUntil([&] { return parkedAndViewable(); }));
    EXPECT_TRUE(offEveryMonitor(*probe.rootGeometry(id)));
    controller->show();  // while hidden: stays off-screen
    // A check that nothing moved would pass at once if show() had not taken effect yet. Catching
    // up first makes the next line test the settled state.
    ASSERT_NO_FATAL_FAILURE(caughtUp());
    EXPECT_TRUE(offEveryMonitor(*probe.rootGeometry(id)));

    // Ending the hidden state is enough to bring the window on screen; no second show() follows.
    controller->setHidden(false);
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    EXPECT_FALSE(offEveryMonitor(*probe.rootGeometry(id)));
}

TEST_P(OutputWindowDesktopTest, AlwaysOnTopTogglesTheAboveStateOfTheSameWindow) {
    // Starts on top through the controller, while the level is lowered below on the window
    // directly.
    makeController(true);
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    EXPECT_TRUE(waitUntil([&] {
        auto states = probe.atomListProperty(id, "_NET_WM_STATE");
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") != states.end();
    }));
    window->setLevel(WindowLevel::normal);
    EXPECT_TRUE(waitUntil([&] {
        auto states = probe.atomListProperty(id, "_NET_WM_STATE");
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") == states.end();
    }));
    EXPECT_EQ(static_cast<xcb_window_t>(window->winId()), id);
}

TEST_P(OutputWindowDesktopTest, ClosingOnlyOrdersTheWindowOutAndShowBringsTheSameWindowBack) {
    makeController();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    showFrame(QColor(40, 60, 230));
    probe.requestClose(id);
    ASSERT_TRUE(waitUntil([&] { return !probe.isViewable(id); }));
    // Geometry can still be read for an unmapped window but not for a destroyed one, which tells
    // ordering out from closing for good.
    EXPECT_TRUE(probe.rootGeometry(id)) << "the window still exists";

    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    EXPECT_EQ(static_cast<xcb_window_t>(window->winId()), id);
    // Nothing is queued after the close, so the blue has to come from what the renderer still
    // holds.
    EXPECT_TRUE(waitUntil([&] { return sameColour(onScreenAtCentre(), QColor(40, 60, 230)); }));
}

TEST_P(OutputWindowDesktopTest, FramesAreDrawnInOrderAndAFlushOrTheSafeOutputLeavesNoStaleFrame) {
    makeController();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    showFrame(QColor(250, 200, 0));
    // The first colour must be seen before the second frame is queued. Otherwise a first frame
    // that was never drawn would go unnoticed.
    ASSERT_TRUE(waitUntil([&] { return sameColour(onScreenAtCentre(), QColor(250, 200, 0)); }));
    renderer->displayLayer().enqueue(test::colourFrame(640, 360, QColor(0, 120, 250)));
    ASSERT_TRUE(waitUntil([&] { return sameColour(onScreenAtCentre(), QColor(0, 120, 250)); }));

    // The view stays in the container here, so the black comes from the flushed renderer. Only the
    // next step removes the view and brings up the placeholder.
    renderer->flush();
    EXPECT_TRUE(waitUntil([&] { return sameColour(onScreenAtCentre(), Qt::black); }));
    container->setContent(nullptr);
    // The placeholder: black with grey text in the middle band.
    EXPECT_TRUE(waitUntil([&] {
        const QImage shot = probe.screenImage(*probe.rootGeometry(id));
        if (shot.isNull() || !sameColour(shot.pixelColor(5, 5), Qt::black)) return false;
        // Scans 41 rows around the middle. One pixel with red above 60 is enough, as black stays
        // well below that and the exact shape of the text depends on the font.
        for (int y = shot.height() / 2 - 20; y <= shot.height() / 2 + 20; ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                if (shot.pixelColor(x, y).red() > 60) return true;
            }
        }
        return false;
    }));
}

TEST_P(OutputWindowDesktopTest, AFrameChangedInOnePlaceShowsTheChangeThereAndAnExposureLosesNothing) {
    makeController();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    const QColor orange(240, 140, 20), blue(20, 90, 230);
    // 640 x 360 frames: orange, with a blue square that moves.
    auto frameWithSquare = [&](int sx, int sy) {
        SampleBuffer frame = test::colourFrame(640, 360, orange);
        auto* p = const_cast<std::uint8_t*>(frame.pixels->data());
        for (int y = sy; y < sy + 40; ++y)
            for (int x = sx; x < sx + 40; ++x) {
                // Four bytes a pixel and no padding between rows: pixel (300, 160) starts at byte
                // (160 * 640 + 300) * 4 = 410800.
                std::uint8_t* px = p + (static_cast<std::size_t>(y) * 640 + x) * 4;
                // The bytes run blue, green, red, so 230, 90, 20 is the colour QColor(20, 90,
                // 230). The fourth byte is left as it was.
                px[0] = 230, px[1] = 90, px[2] = 20;
            }
        return frame;
    };
    // Where frame pixel (fx, fy) lands on screen.
    auto at = [&](int fx, int fy) {
        auto g = probe.rootGeometry(id);
        if (!g) return QColor();
        // The frame may be letterboxed, so its fitted rectangle is worked out first. If that is
        // 1280 wide, frame column 320 lands 320 * 1280 / 640 = 640 pixels from its left edge;
        // multiplying before dividing keeps the integer result precise.
        const QRect r = fittedFrameRect(QSize(640, 360), QRect(QPoint(0, 0), g->size()));
        return probe.screenPixel(g->x() + r.x() + fx * r.width() / 640, g->y() + r.y() + fy * r.height() / 360);
    };
    container->setContent(renderer->view());
    renderer->displayLayer().enqueue(test::colourFrame(640, 360, orange));
    ASSERT_TRUE(waitUntil([&] { return sameColour(at(320, 180), orange); }));
    // The square covers columns 300 to 339 and rows 160 to 199, so (320, 180) lies inside it and
    // (100, 60) outside.
    renderer->displayLayer().enqueue(frameWithSquare(300, 160));
    EXPECT_TRUE(waitUntil([&] { return sameColour(at(320, 180), blue); })) << at(320, 180).name().toStdString();
    EXPECT_TRUE(sameColour(at(100, 60), orange));
    // The move changes two places: the new square must appear and the old one must turn orange
    // again. Redrawing only the new place would leave a blue remnant at (320, 180).
    renderer->displayLayer().enqueue(frameWithSquare(40, 40));
    EXPECT_TRUE(waitUntil([&] { return sameColour(at(60, 60), blue) && sameColour(at(320, 180), orange); }))
        << at(60, 60).name().toStdString() << " " << at(320, 180).name().toStdString();
    EXPECT_TRUE(sameColour(at(600, 320), orange));

    // Another window over the middle, then gone: what it covered is the frame again.
    xcb_connection_t* c = probe.raw();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto g = probe.rootGeometry(id);
    ASSERT_TRUE(g);
    const xcb_window_t cover = xcb_generate_id(c);
    // xcb reads the values in the order of the mask's bits, lowest first: the green background
    // pixel, then override-redirect, which keeps the manager from framing or moving the cover.
    const std::uint32_t values[] = {0x00ff00u, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, screen->root, static_cast<std::int16_t>(g->center().x() - 100),
                      static_cast<std::int16_t>(g->center().y() - 100), 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, cover);
    xcb_flush(c);
    // The cover must really be on screen before it is destroyed, or the check afterwards could
    // pass without any exposure having happened.
    ASSERT_TRUE(waitUntil([&] { return sameColour(probe.screenPixel(g->center().x(), g->center().y()), QColor(0, 255, 0)); }));
    xcb_destroy_window(c, cover);
    xcb_flush(c);
    // No frame is queued after the cover goes, so the window has to restore the uncovered area
    // from what it already has.
    EXPECT_TRUE(waitUntil([&] { return sameColour(at(320, 180), orange); })) << at(320, 180).name().toStdString();
    EXPECT_TRUE(sameColour(at(60, 60), blue));
}

TEST_P(OutputWindowDesktopTest, AFrameMoreThanTwiceTheWindowsSizeIsShownFittedWithItsHalvesInPlace) {
    makeController();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    // A 4K frame, left half orange, right half blue: shrunk by more than 2:1 into the window.
    SampleBuffer frame = test::colourFrame(3840, 2160, QColor(240, 140, 20));
    auto* pixels = const_cast<std::uint8_t*>(frame.pixels->data());
    for (int y = 0; y < 2160; ++y) {
        for (int x = 1920; x < 3840; ++x) {
            std::uint8_t* p = pixels + (static_cast<std::size_t>(y) * 3840 + x) * 4;
            p[0] = 230, p[1] = 90, p[2] = 20;
        }
    }
    container->setContent(renderer->view());
    renderer->displayLayer().enqueue(frame);
    // Takes a fraction of the window's width at mid-height. 0.25 and 0.75 lie well away from the
    // seam at 0.5, where scaling may blend the two colours.
    auto at = [&](double fx) {
        auto g = probe.rootGeometry(id);
        return g ? probe.screenPixel(g->x() + int(g->width() * fx), g->center().y()) : QColor();
    };
    EXPECT_TRUE(waitUntil([&] { return sameColour(at(0.25), QColor(240, 140, 20)) && sameColour(at(0.75), QColor(20, 90, 230)); }))
        << at(0.25).name().toStdString() << " " << at(0.75).name().toStdString();
}

TEST_P(OutputWindowDesktopTest, TheUserResizingKeepsTheSourcesAspectAndSetsTheSizingBounds) {
    makeController();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return managedAndViewable(); }));
    controller->matchContentAspectRatio({1600, 900});
    ASSERT_TRUE(waitUntil([&] {
        auto g = probe.rootGeometry(id);
        // Compares 16:9 by cross-multiplication, allowing one pixel of height: 640 x 361 gives
        // 5760 - 5776 = -16 and passes, 640 x 362 gives -32 and does not.
        return g && std::abs(g->width() * 9 - g->height() * 16) <= 16;
    }));
    // Our own resize is not the user's: once the sizes the manager passed through are taken for
    // what they are, the bounds stay.
    ASSERT_NO_FATAL_FAILURE(caughtUp());
    ASSERT_TRUE(waitUntil([&] { return !window->isSettlingASize(); }));
    const Size bounds = *controller->aspectSizingBounds();

    // Drag the bottom-right corner of the manager's frame up and to the left.
    const QRect frame = *probe.rootGeometry(probe.topLevelOf(id));
    // QRect's right() and bottom() are the last pixels inside the frame, so this grabs one pixel
    // further in, on the manager's resize corner.
    const QPoint corner(frame.right() - 1, frame.bottom() - 1);
    probe.movePointer(corner.x(), corner.y());
    probe.button(1, true);
    // Ten small moves ending 400 pixels left and 100 up, with the event loop run between them so
    // that Qt handles the intermediate sizes as in a real drag.
    for (int step = 1; step <= 10; ++step) {
        probe.movePointer(corner.x() - 40 * step, corner.y() - 10 * step);
        QTest::qWait(10);
    }
    probe.button(1, false);

    // On a busy machine the manager may still be working through the drag when the resize is
    // first taken to have ended; what counts is that the bounds end at the size the window ends at.
    auto boundsFollowTheWindow = [&] {
        auto content = probe.rootGeometry(id);
        auto now = controller->aspectSizingBounds();
        // Bounds equal to the old ones mean the end of the drag has not been taken in yet, so they
        // are never accepted as the result.
        if (!content || !now || *now == bounds) return false;
        const double dpr = ScreenPixels::devicePixelRatioAt(*content, nullptr);
        // The tolerance grows with the scale: at 1 it is 0 and the sizes must match exactly, at 2
        // they may differ by one native pixel.
        return std::abs(now->width - content->width()) <= dpr - 1 && std::abs(now->height - content->height()) <= dpr - 1;
    };
    ASSERT_TRUE(waitUntil(boundsFollowTheWindow)) << "the end of the user's resize is noticed";
    const QRect content = *probe.rootGeometry(id);
    EXPECT_LT(content.width(), bounds.width - 100);
    EXPECT_NEAR(double(content.width()) / content.height(), 16.0 / 9.0, 0.02);
    // Qt's logical pixels hold the size to within one logical pixel at a scale above 1.
    const double dpr = ScreenPixels::devicePixelRatioAt(content, nullptr);
    EXPECT_NEAR(controller->aspectSizingBounds()->width, content.width(), dpr - 1);
    EXPECT_NEAR(controller->aspectSizingBounds()->height, content.height(), dpr - 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, OutputWindowDesktopTest,
                         ::testing::Values(FrameView::Backend::raster, FrameView::Backend::openGL,
                                           FrameView::Backend::server),
                         [](const auto& info) {
                             // The returned text becomes the last part of each test's name, so it
                             // must be unique among the values and hold only letters, digits or
                             // underscores.
                             switch (info.param) {
                                 case FrameView::Backend::raster: return "raster";
                                 case FrameView::Backend::openGL: return "opengl";
                                 case FrameView::Backend::server: return "server";
                                 default: return "automatic";
                             }
                         });

}  // namespace
}  // namespace panecast
