#pragma once
// Each test gets a desktop of its own (two monitors: LEFT, the primary, and RIGHT beside it),
// fresh settings folders and the real application with its trace on. The output window opens
// centred on LEFT; the tests read it back as pixels.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../x11/TestWindows.h"
#include "../x11/X11TestSupport.h"
#include "SharingHarness.h"
#include "desktop/PrivateDesktop.h"
#include "desktop/XProbe.h"

namespace panecast::sharing {

inline const QRect kLeft(0, 0, 1920, 1080);
inline const QRect kRight(1920, 0, 1920, 1080);

inline const char* kRunning = "稼働中";
inline const char* kStopped = "停止中";
inline const char* kSwitching = "切替中…";

// Where the output window is and what it shows.
struct OutputView {
    xcb_window_t window = 0;
    QRect content;  // root coordinates of the content area
    QImage image;   // the content's pixels
    PictureMapping mapping() const { return PictureMapping{kLeft.size(), image.size()}; }
    // The hue the picture shows at a point of the shared monitor (relative to its top left).
    Hue hueAt(QPointF monitorPoint) const { return patchHue(image, mapping().toContent(monitorPoint)); }
};

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        PANECAST_REQUIRE_DISPLAY();
        std::string error;
        desktop_ = testing::PrivateDesktop::start(&error);
        ASSERT_TRUE(desktop_) << error;
        probe_ = std::make_unique<testing::XProbe>(desktop_->display);
        ASSERT_TRUE(probe_->connected());
        home_ = std::make_unique<AppHome>();
    }

    void TearDown() override {
        if (HasFailure() && app_) std::cerr << "the application wrote:\n" << app_->transcript();
    }

    // Starts the application and waits until it is ready for hot keys (its first trace line
    // comes after the controller, which registers them, is built).
    AppProcess& launch() {
        app_ = startApp();
        const bool ready = app_->waitForTrace([](const TraceLine&) { return true; }, 60).has_value();
        EXPECT_TRUE(ready) << "no trace from the application";
        return *app_;
    }
    std::unique_ptr<AppProcess> startApp() {
        return AppProcess::start({desktop_->display, desktop_->busAddress, home_.get(), {}});
    }

    // A test window of one colour; `geometry` is WxH+X+Y of its frame's position.
    testing::TestWindow& window(const std::string& title, const std::string& colour, const std::string& geometry) {
        windows_.push_back(testing::TestWindow::start({"--title", title, "--color", colour, "--geometry", geometry},
                                                      desktop_->display));
        return *windows_.back();
    }
    // The window's own area relative to the top left of `monitor`.
    QRect onMonitor(const testing::TestWindow& w, const QRect& monitor) {
        auto g = probe_->rootGeometry(w.window);
        return g ? g->translated(-monitor.topLeft()) : QRect();
    }

    int run(const std::vector<std::string>& argv) { return testing::runProgram(argv, desktop_->display); }
    void press(const std::string& keys) { ASSERT_EQ(run({"xdotool", "key", keys}), 0) << keys; }
    void movePointer(QPoint p) { probe_->movePointer(p.x(), p.y()); }

    // The output window: the one window titled "panecast" that is larger than an icon (the
    // overlay and the tray icon are the others of that name). 0 when there is none yet. Its
    // number never changes, so it is looked up once.
    xcb_window_t findOutputWindow() {
        if (outputWindow_) return outputWindow_;
        std::vector<xcb_window_t> found;
        for (xcb_window_t w : probe_->windowsNamed("panecast")) {
            auto g = probe_->rootGeometry(w);
            if (g && g->width() >= 200 && g->height() >= 100) found.push_back(w);
        }
        if (found.size() == 1) outputWindow_ = found.front();
        return outputWindow_;
    }
    xcb_window_t waitForOutputWindow() {
        eventually([&] { return findOutputWindow() != 0; }, 30);
        return outputWindow_;
    }
    // Whether any part of the window with its frame is on a monitor.
    bool onAnyMonitor(xcb_window_t w) {
        auto g = probe_->rootGeometry(probe_->topLevelOf(w));
        return g && (g->intersects(kLeft) || g->intersects(kRight));
    }

    // Waits until the application and the window manager have handled everything that came
    // before: a trace line written more than a second from now (the application's main loop has
    // gone on past any timer it had started by now) and then a round trip through the window
    // manager.
    bool caughtUp() {
        const auto after = Clock::now() + std::chrono::milliseconds(1100);
        return app_->waitForTrace([&](const TraceLine& t) { return t.at >= after; }, 30, traceMark()).has_value() &&
               probe_->windowManagerRoundTrip();
    }

    // The hues the output shows on screen at points of the shared monitor, read quickly (a
    // small patch each); empty while it is not on screen.
    std::vector<Hue> outputHuesOnScreen(const std::vector<QPointF>& monitorPoints) {
        const xcb_window_t w = findOutputWindow();
        auto g = w ? probe_->rootGeometry(w) : std::nullopt;
        if (!g || !probe_->isViewable(w)) return {};
        const PictureMapping mapping{kLeft.size(), g->size()};
        std::vector<Hue> hues;
        for (QPointF p : monitorPoints) {
            const QPoint at = g->topLeft() + mapping.toContent(p);
            QImage patch = probe_->screenImage(QRect(at - QPoint(2, 2), QSize(5, 5)));
            if (patch.isNull()) return {};
            hues.push_back(patchHue(patch, QPoint(2, 2)));
        }
        return hues;
    }
    Hue screenHue(QPoint p) {
        QImage pixel = probe_->screenImage(QRect(p, QSize(1, 1)));
        return pixel.isNull() ? Hue::other : hueOf(pixel.pixel(0, 0));
    }

    // What the output window shows, read from the screen (as the user sees it) or from the
    // window's own pixels (which are there while it is parked off every monitor too).
    std::optional<OutputView> outputOnScreen() {
        OutputView v;
        v.window = findOutputWindow();
        if (!v.window || !probe_->isViewable(v.window)) return std::nullopt;
        auto g = probe_->rootGeometry(v.window);
        if (!g) return std::nullopt;
        v.content = *g;
        v.image = probe_->screenImage(*g);
        if (v.image.isNull()) return std::nullopt;
        return v;
    }
    std::optional<OutputView> outputContent(xcb_window_t window) {
        OutputView v;
        v.window = window;
        auto g = probe_->rootGeometry(window);
        if (!g || !probe_->isViewable(window)) return std::nullopt;
        v.content = *g;
        v.image = probe_->windowContent(window);
        if (v.image.isNull()) return std::nullopt;
        return v;
    }

    // Polls the screen until the output shows `hue` at `monitorPoint`; the last view read.
    std::optional<OutputView> waitForOutputHue(QPointF monitorPoint, Hue hue, double seconds = 30) {
        std::optional<OutputView> last;
        eventually(
            [&] {
                last = outputOnScreen();
                return last && last->hueAt(monitorPoint) == hue;
            },
            seconds);
        return last && last->hueAt(monitorPoint) == hue ? last : std::nullopt;
    }

    // Polls the screen until the output shows its placeholder; the view, or the last one read
    // (saved for inspection under `what`) in the failure.
    ::testing::AssertionResult waitForPlaceholder(const std::string& what, OutputView* shown = nullptr,
                                                  double seconds = 30) {
        std::optional<OutputView> v;
        if (eventually([&] { return (v = outputOnScreen()) && showsPlaceholder(v->image); }, seconds)) {
            if (shown) *shown = *v;
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no placeholder: "
                                             << (v ? saveForInspection(v->image, what) : "no output window");
    }

    // How many trace lines have come so far, to wait for what comes after an action.
    std::size_t traceMark() const { return app_->traces().size(); }
    std::optional<TraceLine> waitForTrace(std::size_t from, const std::function<bool(const TraceLine&)>& match,
                                          double seconds = 30) {
        return app_->waitForTrace(match, seconds, from);
    }
    std::optional<TraceLine> waitForState(std::size_t from, const std::string& state, double seconds = 30) {
        return waitForTrace(from, [&](const TraceLine& t) { return t.state == state; }, seconds);
    }

    std::unique_ptr<testing::PrivateDesktop> desktop_;
    std::unique_ptr<testing::XProbe> probe_;
    std::unique_ptr<AppHome> home_;
    std::vector<std::unique_ptr<testing::TestWindow>> windows_;
    std::unique_ptr<AppProcess> app_;
    xcb_window_t outputWindow_ = 0;
};

// Red on RIGHT and green at the same place on LEFT (behind the output window, which opens
// there), the pointer on RIGHT away from both; the application running.
class ColouredMonitors : public SharingTest {
protected:
    void SetUp() override {
        SharingTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        red_ = &window("red", "ff0000", "800x600+2400+200");
        green_ = &window("green", "00ff00", "800x600+480+200");
        redArea = onMonitor(*red_, kRight);
        ASSERT_EQ(redArea, onMonitor(*green_, kLeft));
        movePointer(kPointerOnRight);
        launch();
    }

    // Points well inside the coloured windows, on their monitors.
    std::vector<QPointF> insideColours() const {
        const QRect r = redArea.adjusted(30, 30, -30, -30);
        return {r.topLeft(), r.center(), r.bottomRight(), QPointF(r.right(), r.top()), QPointF(r.left(), r.bottom())};
    }
    bool shows(const OutputView& v, Hue hue) const {
        for (QPointF p : insideColours())
            if (v.hueAt(p) != hue) return false;
        return true;
    }
    bool showsAny(const OutputView& v, Hue hue) const {
        for (QPointF p : insideColours())
            if (v.hueAt(p) == hue) return true;
        return false;
    }
    bool showsRed(const OutputView& v) const { return shows(v, Hue::red); }
    bool showsGreen(const OutputView& v) const { return showsAny(v, Hue::green); }

    // Pixels of the ring's colour along the picture's four edges, where the border around the
    // shared monitor would be if it were captured.
    static int borderPixelsAtEdges(const OutputView& v) {
        const QRect p = v.mapping().picture().toAlignedRect().intersected(v.image.rect());
        const int depth = 4;
        return countHue(v.image, QRect(p.left(), p.top(), p.width(), depth), Hue::border) +
               countHue(v.image, QRect(p.left(), p.bottom() - depth + 1, p.width(), depth), Hue::border) +
               countHue(v.image, QRect(p.left(), p.top(), depth, p.height()), Hue::border) +
               countHue(v.image, QRect(p.right() - depth + 1, p.top(), depth, p.height()), Hue::border);
    }

    static constexpr QPoint kPointerOnRight{3600, 1000};
    static constexpr QPoint kPointerOnLeft{150, 1000};

    testing::TestWindow* red_ = nullptr;
    testing::TestWindow* green_ = nullptr;
    QRect redArea;  // the red window on RIGHT, and the green one on LEFT
};

}  // namespace panecast::sharing
