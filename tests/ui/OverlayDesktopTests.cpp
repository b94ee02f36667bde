// The border overlay on a real X desktop with a window manager: the ring as pixels on screen,
// clicks passing through it, and the ring staying above windows that are raised.

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>
#include <memory>

#include "DesktopTestSupport.h"
#include "QtTestApplication.h"
#include "capture/ActiveSourceOverlay.h"
#include "desktop/PrivateDesktopSuites.h"
#include "desktop/XProbe.h"
#include "support/ManualMainQueue.h"
#include "ui/OverlayWindow.h"
#include "x11/X11NativeWindowOperations.h"
#include "x11/TestWindows.h"

namespace panecast {
namespace {

using test::sameColour;
using test::waitUntil;

// It clicks through the ring and watches what is on top: no other test may share its desktop.
[[maybe_unused]] const bool ownDesktop = testing::runOnPrivateDesktop("OverlayDesktopTest");

// An ordinary managed window of one colour that counts the clicks it gets.
class ClickTarget final : public QWidget {
public:
    ClickTarget() { setWindowTitle(QStringLiteral("overlay target")); }
    // Counts presses rather than setting a flag, so a click delivered twice does not pass for one.
    int presses = 0;
    // In the widget's own logical pixels, so native positions have to be divided by the device
    // pixel ratio before they are compared with it.
    QPoint lastPress;

protected:
    // One flat colour, far from the ring's green, lets a single pixel tell the ring from the
    // window beneath it.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(200, 0, 200)); }
    void mousePressEvent(QMouseEvent* e) override {
        ++presses;
        lastPress = e->position().toPoint();
    }
};

// Places a real managed window on the desktop and registers its frame in the fake window server as
// number 7. The tests point the overlay at that number, then use the probe to see what the X
// server shows and stacks. The fake list supplies the position, while pixels, clicks and stacking
// order are real.
class OverlayDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        PANECAST_REQUIRE_DESKTOP();
        ws = test::windowServerWithQtScreens();
        window = std::make_shared<OverlayWindow>(std::make_shared<X11NativeWindowOperations>());
        overlayID = static_cast<xcb_window_t>(window->windowNumber());
        overlay = ActiveSourceOverlay::create(window, ws);

        target = std::make_unique<ClickTarget>();
        target->setGeometry(300, 200, 400, 300);
        target->show();
        targetID = static_cast<xcb_window_t>(target->winId());
        // The frame measured below exists only once the manager has reparented the target, so
        // being viewable is not enough.
        ASSERT_TRUE(waitUntil([&] { return probe.isViewable(targetID) && probe.topLevelOf(targetID) != targetID; }));
        // Being mapped does not mean being painted. Later checks expect the target's colour inside
        // the ring, so its first paint is awaited here.
        ASSERT_TRUE(waitUntil([&] {
            auto client = probe.rootGeometry(targetID);
            return client && sameColour(probe.screenPixel(client->center().x(), client->center().y()), QColor(200, 0, 200));
        }));
        // Read once, so it holds only while the target stays where it is; no test moves it.
        targetFrame = *probe.rootGeometry(probe.topLevelOf(targetID));
        // The fake list names the target as another application's window, at its frame.
        ws->addWindow({.number = 7, .ownerPID = 4242, .bounds = Rect(targetFrame.x(), targetFrame.y(),
                                                                      targetFrame.width(), targetFrame.height())});
    }
    void TearDown() override {
        // The overlay is null when SetUp was skipped before creating it.
        if (overlay) overlay->hide();
        overlay.reset();
        window.reset();
        target.reset();
    }

    ManualMainQueue queue;
    testing::XProbe probe;
    std::shared_ptr<FakeWindowServer> ws;
    std::shared_ptr<OverlayWindow> window;
    std::shared_ptr<ActiveSourceOverlay> overlay;
    std::unique_ptr<ClickTarget> target;
    xcb_window_t overlayID = 0, targetID = 0;
    QRect targetFrame;
};

TEST_F(OverlayDesktopTest, TheRingIsDrawnAroundAWindowAndAroundAWholeDisplayWithoutACompositor) {
    const QColor green = OverlayWindow::borderColor();
    EXPECT_EQ(green, QColor(0x34, 0xC7, 0x59));
    overlay->show(CaptureSource::window(7));
    const int midY = targetFrame.center().y();
    // The border width is in logical points and the probe reads native pixels: 4 points are 4
    // pixels at scale 1 and 8 at scale 2.
    const int ring = static_cast<int>(OverlayWindow::borderWidth * ScreenPixels::devicePixelRatioAt(targetFrame, nullptr));
    ASSERT_TRUE(waitUntil([&] { return sameColour(probe.screenPixel(targetFrame.x() + 1, midY), green); }));
    // At a scale above 1 the ring stands on whole logical pixels, up to one from the window's edge.
    EXPECT_TRUE(sameColour(probe.screenPixel(targetFrame.x() + ring / 2 + 1, midY), green)) << "4 points wide";
    // At scale 1 the ring is 4 pixels wide, so the line above samples offset 3, inside the band,
    // and this one offset 8, clear of it.
    EXPECT_TRUE(sameColour(probe.screenPixel(targetFrame.x() + 2 * ring, midY), QColor(200, 0, 200))) << "hollow inside";
    EXPECT_TRUE(sameColour(probe.screenPixel(targetFrame.center().x(), targetFrame.bottom() - 1), green));
    EXPECT_FALSE(sameColour(probe.screenPixel(targetFrame.x(), targetFrame.y()), green)) << "rounded corners";
    EXPECT_EQ(probe.topLevelOf(overlayID), overlayID) << "not managed";
    EXPECT_TRUE(probe.isOverrideRedirect(overlayID));

    // The second monitor, LEFT being primary.
    const QRect right = ScreenPixels::nativeScreenRects().back();
    // The same overlay is sent to another source without being hidden first, so it must both
    // appear around the monitor and vanish from the window.
    overlay->show(CaptureSource::display(*ws->screens().back().displayNumber));
    ASSERT_TRUE(waitUntil([&] { return sameColour(probe.screenPixel(right.x() + 1, right.center().y()), green); }));
    EXPECT_TRUE(waitUntil([&] { return sameColour(probe.screenPixel(right.right() - 1, right.center().y()), green); }));
    EXPECT_FALSE(sameColour(probe.screenPixel(right.x() + 10, right.center().y()), green));
    EXPECT_TRUE(waitUntil([&] { return !sameColour(probe.screenPixel(targetFrame.x() + 1, midY), green); }))
        << "moved off the window";

    overlay->hide();
    EXPECT_TRUE(waitUntil([&] { return !probe.isViewable(overlayID); }));
}

TEST_F(OverlayDesktopTest, ClicksOnTheRingReachTheWindowUnderIt) {
    overlay->show(CaptureSource::window(7));
    const QRect client = *probe.rootGeometry(targetID);
    // Lay the ring over the client area itself, so its left band covers the client's first pixels.
    window->setFrame(ScreenPixels::screenSpaceFromNative(client), true);
    // The ring must be seen at the click's position first, or the click could reach a target that
    // nothing covers and prove nothing.
    ASSERT_TRUE(waitUntil([&] {
        return sameColour(probe.screenPixel(client.x() + 2, client.center().y()), OverlayWindow::borderColor());
    }));
    // Nothing may hold the pointer, or the click goes to whoever does.
    ASSERT_TRUE(waitUntil([&] { return probe.pointerIsFree(); }));
    probe.click(client.x() + 2, client.center().y());
    ASSERT_TRUE(waitUntil([&] { return target->presses == 1; }));
    const double dpr = ScreenPixels::devicePixelRatioAt(client, nullptr);
    // The click lands 2 native pixels from the client's left edge, which is 2 logical pixels at
    // scale 1 and 1 at scale 2. The tolerance of 1 takes up the rounding to whole points.
    EXPECT_NEAR(target->lastPress.x(), 2 / dpr, 1);
    EXPECT_NEAR(target->lastPress.y(), (client.center().y() - client.y()) / dpr, 1);
}

TEST_F(OverlayDesktopTest, TheRingRisesAgainAboveAWindowThatIsRaised) {
    overlay->show(CaptureSource::window(7));
    ASSERT_TRUE(waitUntil([&] { return probe.isViewable(overlayID); }));
    // The last entry of the stacking order is the topmost window. Establishing this first means
    // the later check is about rising again.
    ASSERT_TRUE(waitUntil([&] { return probe.stackingOrder().back() == overlayID; }));

    // A managed window that the manager raises above everything it knows.
    ClickTarget other;
    // Spans 250 to 850 across and 150 to 650 down, which covers the target's client area
    // completely, so the ring stays visible only if it is above this window.
    other.setGeometry(250, 150, 600, 500);
    other.show();
    other.raise();
    other.activateWindow();
    const xcb_window_t otherID = static_cast<xcb_window_t>(other.winId());
    ASSERT_TRUE(waitUntil([&] { return probe.isViewable(otherID); }));
    EXPECT_TRUE(waitUntil([&] { return probe.stackingOrder().back() == overlayID; }));
    // Stacking order alone does not show that the ring is painted, so its colour is also checked
    // on screen.
    EXPECT_TRUE(waitUntil([&] {
        return sameColour(probe.screenPixel(targetFrame.x() + 1, targetFrame.center().y()), OverlayWindow::borderColor());
    }));
}

TEST_F(OverlayDesktopTest, TheRingRisesAgainAboveAnotherProgramsOverrideRedirectWindow) {
    overlay->show(CaptureSource::window(7));
    ASSERT_TRUE(waitUntil([&] { return probe.stackingOrder().back() == overlayID; }));
    // Twenty pixels larger on each side than the target's frame, so the whole ring lies within the
    // covering window.
    const QRect cover = targetFrame.adjusted(-20, -20, 20, 20);
    auto other = testing::TestWindow::start({"--title", "cover", "--override-redirect", "--color", "102030", "--geometry",
                                             QStringLiteral("%1x%2+%3+%4")
                                                 .arg(cover.width())
                                                 .arg(cover.height())
                                                 .arg(cover.x())
                                                 .arg(cover.y())
                                                 .toStdString()});
    EXPECT_TRUE(waitUntil([&] { return probe.stackingOrder().back() == overlayID; }));
    EXPECT_TRUE(waitUntil([&] {
        return sameColour(probe.screenPixel(targetFrame.x() + 1, targetFrame.center().y()), OverlayWindow::borderColor());
    }));
    // Ten pixels in is past the ring's band, so the cover's colour here shows that the cover
    // really lies over the target and that the overlay is hollow above it.
    EXPECT_TRUE(sameColour(probe.screenPixel(targetFrame.x() + 10, targetFrame.center().y()), QColor(0x10, 0x20, 0x30)));
}

}  // namespace
}  // namespace panecast
