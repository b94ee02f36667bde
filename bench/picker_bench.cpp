// The source picker under load, side by side with the output window it must not slow down: the
// real session shares a monitor whose content changes every frame, and the picker is shown again
// and again over 2 monitors and 20 windows. Reported per show: the time from show() to the last
// thumbnail; the output window's frame rate, its longest gap between two drawn frames and the
// event loop's longest stall while the thumbnails load, each against a control period as long
// right after it with the picker hidden; the main thread's and the process's CPU time; and the
// main thread's painting split into the picker's tiles, the rest of the picker and the output.
// The rate over all shows is counted between frames drawn, from the frame before each stretch
// to the last in it: a load is a few frames long, and counted inside its own bounds (set where
// the event loop woke, often just after a frame) it comes out a frame short too often.
//
//   bench_picker_bench [--rounds N] [--fps N] [--baseline-seconds S]
//
// Needs DISPLAY with two monitors (scripts/testbed.sh gives one) and the test-window program
// (PANECAST_TOOLS_DIR, else found beside this build's tests).

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/QtMainQueue.h"
#include "app/SessionComposition.h"
#include "model/AppSettings.h"
#include "model/DefaultsStore.h"
#include "session/AppController.h"
#include "sources/SourceLister.h"
#include "support/Log.h"
#include "ui/FrameRenderer.h"
#include "ui/SourcePickerTile.h"
#include "ui/SourcePickerView.h"
#include "ui/SourcePickerWindowController.h"
#include "x11/X11CaptureService.h"
#include "x11/X11FramePresenter.h"
#include "x11/X11NativeWindowOperations.h"
#include "x11/X11WindowServer.h"
#include "x11/X11Workspace.h"
#include "x11/XConnection.h"

using namespace panecast;

namespace {

// Seconds on the steady clock, the time base for every interval measured here. Frame times from
// the drawn observer are compared directly with these values, so both have to stay on the same
// clock.
double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread only, user plus system, so it gives the main thread's cost just
// when called from the main thread. Seconds and microseconds are both brought to milliseconds: 1 s
// and 250000 us give 1000 + 250 = 1250.
double threadCpuMs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The same sum over all threads of this process. It includes the thread that repaints the animated
// window, but not the test windows, which are separate processes.
double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Runs the event loop until `done` holds or `seconds` pass; gives whether it held.
bool runUntil(const std::function<bool()>& done, double seconds) {
    // The condition is tested before the clock, so one that already holds returns true without
    // turning the event loop. The limit is checked only between turns, so a slow handler can carry
    // the wait past it.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > seconds * 1000) return false;
        // Each pass runs a nested event loop for about a millisecond, so paints, timers and posted
        // work go on during the wait. The loop is also the timer's context object, so the timer
        // cannot fire into a loop that is gone.
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A wait whose condition never holds, so it ends by its time limit. A plain sleep would block the
// main thread and stop the very painting being measured.
void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
}

// The environment variable wins, then two places relative to the real executable, with symlinks
// resolved. Neither the variable's path nor the last fallback is checked for existence: a missing
// program shows up later, when open() gives false.
std::string toolPath(const char* argv0) {
    if (const char* dir = std::getenv("PANECAST_TOOLS_DIR")) return std::string(dir) + "/panecast-testwindow";
    auto here = std::filesystem::canonical("/proc/self/exe").parent_path();
    for (auto p : {here / "../tests/tools/panecast-testwindow", here / "panecast-testwindow"})
        if (std::filesystem::exists(p)) return p.string();
    return std::filesystem::path(argv0).parent_path() / "panecast-testwindow";
}

// Test windows of known colours, killed at the end.
class TestWindows {
public:
    explicit TestWindows(std::string tool) : tool_(std::move(tool)) {}
    ~TestWindows() { closeAll(); }
    // All children are signalled before the first is waited for, so they shut down side by side
    // rather than one after another. Clearing the list makes a second call do nothing, which the
    // destructor relies on after an explicit close.
    void closeAll() {
        for (pid_t p : pids_) kill(p, SIGTERM);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
        pids_.clear();
    }
    // Starts one window process with its standard output on a pipe, then blocks until it writes
    // something. The bytes themselves are not used: any output counts as success, and end of file
    // without output as failure. Waiting here means that the windows come up one at a time, in the
    // order opened.
    bool open(const std::string& title, const std::string& colour, const std::string& geometry, const std::string& cls) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
            dup2(out[1], 1);
            close(out[0]);
            execl(tool_.c_str(), tool_.c_str(), "--title", title.c_str(), "--color", colour.c_str(), "--geometry",
                  geometry.c_str(), "--class", cls.c_str(), static_cast<char*>(nullptr));
            // Reached only when the program could not be started. Leaving without the usual exit
            // handlers keeps the child from running cleanup or flushing buffers copied from the
            // parent, and it closes the pipe, so the parent's read ends with 0 bytes.
            _exit(127);
        }
        // The parent has to drop its copy of the write end. While it stayed open, the read below
        // would wait forever for a child that died without writing.
        close(out[1]);
        pids_.push_back(pid);
        char buf[64] = {};
        ssize_t n = read(out[0], buf, sizeof buf - 1);  // the id, once mapped
        close(out[0]);
        return n > 0;
    }

private:
    std::string tool_;
    std::vector<pid_t> pids_;
};

// A window whose colour changes every few milliseconds, drawn from a thread with its own
// connection, so the shared monitor always has a new frame to show.
class AnimatedWindow {
public:
    // Everything is created and flushed on the calling thread before the drawing thread starts.
    // From then on only that thread uses the connection, until close() has joined it.
    AnimatedWindow(int x, int y, int w, int h) {
        c_ = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        win_ = xcb_generate_id(c_);
        std::uint32_t values[] = {s->black_pixel};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                          std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL, values);
        const char* title = "Animated source";
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            std::uint32_t(std::strlen(title)), title);
        // WM_CLASS holds two strings, each ended by a null. The array's size counts both nulls, 8
        // + 1 + 8 + 1 = 18 bytes, where strlen would stop at 8 and lose the second string.
        const char cls[] = "animated\0Animated";
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
        xcb_map_window(c_, win_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, win_, 0, nullptr);
        xcb_flush(c_);
        // Each channel steps at its own pace and wraps at 256: for i = 40 the colour is 280 & 255
        // = 24, 120 and 440 & 255 = 184. The 5 ms sleep allows at most 200 fills a second, well
        // above the default 60 fps. The flush is needed because nothing else pushes this
        // connection's buffered requests out.
        thread_ = std::thread([this, w, h] {
            std::uint32_t i = 0;
            while (running_.load()) {
                std::uint32_t colour = ((i * 7) & 0xff) << 16 | ((i * 3) & 0xff) << 8 | ((i * 11) & 0xff);
                xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
                xcb_rectangle_t r{0, 0, std::uint16_t(w), std::uint16_t(h)};
                xcb_poly_fill_rectangle(c_, win_, gc_, 1, &r);
                xcb_flush(c_);
                ++i;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~AnimatedWindow() { close(); }
    // The order matters: the thread must have stopped before the window and the connection it
    // draws with go away. The null pointer left behind makes the destructor's later call return at
    // once.
    void close() {
        if (!c_) return;
        running_.store(false);
        thread_.join();
        xcb_destroy_window(c_, win_);
        xcb_disconnect(c_);
        c_ = nullptr;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t win_;
    xcb_gcontext_t gc_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Main-thread time spent painting, split into the picker's tiles, the rest of the picker and
// everything else (the output window).
class TimingApplication final : public QApplication {
public:
    using QApplication::QApplication;
    // Running totals in milliseconds, not reset between rounds; main() takes the difference across
    // each show.
    double tilesMs = 0, pickerMs = 0, otherMs = 0;
    // Set by main() after each show. While it is null, painting in the picker outside its tiles is
    // counted under otherMs.
    QWidget* pickerWindow = nullptr;

    // Widget events are delivered through here, which makes it one place to time painting without
    // touching the widgets. The time is wall time, so it includes moments when the thread was not
    // running. Tiles are tested first because they sit inside the picker's window and would
    // otherwise be counted with the rest of it.
    bool notify(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::Paint) return QApplication::notify(receiver, event);
        auto t0 = std::chrono::steady_clock::now();
        bool done = QApplication::notify(receiver, event);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        auto* widget = qobject_cast<QWidget*>(receiver);
        if (dynamic_cast<SourcePickerTile*>(receiver))
            tilesMs += ms;
        else if (widget && pickerWindow && widget->window() == pickerWindow)
            pickerMs += ms;
        else
            otherMs += ms;
        return done;
    }
};

struct FrameLog {
    std::vector<double> drawnAt;
    // Frames drawn in [from, to) and the longest gap between consecutive frames in it.
    std::pair<double, double> rateAndLongestGap(double from, double to) const {
        std::vector<double> in;
        for (double t : drawnAt)
            if (t >= from && t < to) in.push_back(t);
        double gap = 0;
        for (std::size_t i = 1; i < in.size(); ++i) gap = std::max(gap, in[i] - in[i - 1]);
        return {in.size() / (to - from), gap};
    }
    // The frames drawn from the last one at or before `from` to the last one before `to` (the
    // picker is hidden at `to`, which is no part of its loading), or the first one after it: how many
    // intervals between frames, and how long they took. Anchored on frames, this does not swing
    // by a whole frame with where a short stretch happens to fall between two of them.
    std::pair<std::size_t, double> intervalsAcross(double from, double to, double interval) const {
        auto first = std::upper_bound(drawnAt.begin(), drawnAt.end(), from);
        auto last = std::lower_bound(drawnAt.begin(), drawnAt.end(), to);
        if (first == drawnAt.begin() || last == drawnAt.end()) return {0, 0};
        --first;
        // The interval running at `to` counts only when it had already lasted longer than a
        // frame: a frame held back by the loading is not let off because the picker went.
        if (last - first > 1 && to - *(last - 1) < interval) --last;
        return {static_cast<std::size_t>(last - first), *last - *first};
    }
};

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: for 1, 2, 3, 4 it is 3. The default 6 rounds leave 5 later shows, which have a
// true middle.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 6, fps = 60;
    double baselineSeconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--baseline-seconds")) baselineSeconds = std::atof(argv[i + 1]);
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_picker_bench: needs DISPLAY (scripts/testbed.sh start DIR; source DIR/env)\n");
        return 2;
    }

    TimingApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QtMainQueue mainQueue;
    setLogSink(std::make_shared<CapturingLogSink>());  // keep the lister's lines out of the figures

    // ---- the desktop: 20 listed windows over both monitors, and one of ours (so not listed) that
    // never stops changing ----
    TestWindows windows(toolPath(argv[0]));
    const char* colours[] = {"d93636", "2e9e4f", "2f6fd6", "e8c547", "8a3fd1", "e07b28", "1fa3a3", "c23d8f"};
    for (int i = 0; i < 20; ++i) {
        int monitor = i % 2, w = 300 + (i * 37) % 500, h = 200 + (i * 53) % 400;
        int x = monitor * 1920 + 40 + (i * 97) % (1920 - w - 80), y = 60 + (i * 61) % (1080 - h - 120);
        std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
        if (!windows.open("Window " + std::to_string(i + 1), colours[i % 8], geometry, "App" + std::to_string(i % 5))) {
            std::fprintf(stderr, "bench_picker_bench: cannot start the test window program\n");
            return 2;
        }
    }
    AnimatedWindow animated(300, 300, 640, 360);

    // ---- the real session, sharing the left monitor ----
    auto connection = XConnection::open();
    if (!connection) {
        std::fprintf(stderr, "bench_picker_bench: no X connection: %s\n", connection.error().message.c_str());
        return 2;
    }
    auto xconn = *connection;
    auto windowServer = std::make_shared<X11WindowServer>(xconn);
    auto workspace = std::make_shared<X11Workspace>(windowServer);
    auto captureService = std::make_shared<X11CaptureService>(windowServer);
    auto settings = std::make_shared<AppSettings>(std::make_shared<InMemoryDefaultsStore>());
    settings->setTargetFPS(fps);

    // Composed as the application composes it.
    auto [services, views] = composeSessionServices(Desktop{windowServer, workspace, captureService},
                                                    X11FramePresenter::factory(),
                                                    std::make_shared<X11NativeWindowOperations>(), true);
    const std::shared_ptr<FrameRenderer> renderer = views->renderer;
    SourcePickerWindowController* picker = nullptr;

    services.makeShortcutSettingsCoordinator = [](AppSettings&, GlobalShortcutHandlers) { return std::shared_ptr<void>(); };
    services.makeSourcePicker = [&picker, makePicker = services.makeSourcePicker](
                                    AppSettings& s, std::weak_ptr<AppController> c,
                                    std::function<std::unordered_set<std::uint32_t>()> ex) {
        auto made = makePicker(s, std::move(c), std::move(ex));
        picker = static_cast<SourcePickerWindowController*>(made.get());
        return made;
    };
    ControllerDependencies dependencies;
    dependencies.permissionAccess = ScreenRecordingPermissionAccess::live();
    auto controller = AppController::create(settings, std::move(dependencies), std::move(services));

    // A heartbeat on the main queue's thread: its longest lateness is the longest the event loop
    // was kept from anything, the output window's paints included.
    std::vector<double> beats;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&beats] { beats.push_back(steadySeconds()); });
    heartbeat.start(1);
    auto longestStall = [&beats](double from, double to) {
        double worst = 0, last = from;
        for (double t : beats) {
            if (t < from || t >= to) continue;
            worst = std::max(worst, t - last);
            last = t;
        }
        return std::max(worst, to - last);
    };

    FrameLog frames;
    renderer->frameLayer().setFrameDrawnObserver(
        [&frames](const SampleBuffer&, double drawnAt) { frames.drawnAt.push_back(drawnAt); });

    // The pointer over the left monitor, so the session shares it.
    xcb_connection_t* pointer = xcb_connect(nullptr, nullptr);
    xcb_warp_pointer(pointer, XCB_NONE, xcb_setup_roots_iterator(xcb_get_setup(pointer)).data->root, 0, 0, 0, 0, 960, 540);
    xcb_flush(pointer);

    controller->start();
    if (!runUntil([&] { return controller->sessionState().value() == CaptureSessionState::running() &&
                               frames.drawnAt.size() > 30; },
                  10)) {
        std::fprintf(stderr, "bench_picker_bench: the session did not start showing frames\n");
        return 1;
    }
    runFor(1);

    // ---- baseline: the picker hidden ----
    double b0 = steadySeconds();
    auto baseStats0 = renderer->frameLayer().statistics();
    runFor(baselineSeconds);
    double b1 = steadySeconds();
    auto baseStats1 = renderer->frameLayer().statistics();
    auto [baseRate, baseGap] = frames.rateAndLongestGap(b0, b1);
    double baseArrivals = (baseStats1.enqueued - baseStats0.enqueued) / (b1 - b0);
    double baseStall = longestStall(b0, b1);

    // What one listing costs the main thread: the window server's queries and the lists.
    std::vector<double> listingMs;
    for (int i = 0; i < 10; ++i) {
        double l0 = steadySeconds();
        auto content = captureService->currentContent(true, true);
        if (content) (void)SourceLister::makeLists(*content, {}, *windowServer);
        listingMs.push_back((steadySeconds() - l0) * 1e3);
    }

    // ---- the picker shown, again and again ----
    struct Round {
        double seconds, rate, arrivals, gap, stall, mainCpuMs, processCpuMs, tilesMs, pickerMs, otherMs;
        std::size_t thumbnails;
        double controlRate = 0, controlGap = 0, controlStall = 0;  // as long again, the picker hidden
        std::size_t intervals = 0, controlIntervals = 0;
        double intervalSeconds = 0, controlIntervalSeconds = 0;
    };
    std::vector<Round> results;
    for (int r = 0; r < rounds; ++r) {
        double cpu0 = threadCpuMs(), proc0 = processCpuMs();
        double tiles0 = app.tilesMs, picker0 = app.pickerMs, other0 = app.otherMs;
        auto stats0 = renderer->frameLayer().statistics();
        double t0 = steadySeconds();
        controller->showSourcePicker();
        app.pickerWindow = picker ? picker->window() : nullptr;
        bool sawLoading = false;
        bool ended = runUntil(
            [&] {
                if (!picker) return false;
                bool loading = picker->model().isLoading().value();
                sawLoading = sawLoading || loading;
                return sawLoading && !loading;
            },
            30);
        double t1 = steadySeconds();
        auto stats1 = renderer->frameLayer().statistics();
        double cpu1 = threadCpuMs(), proc1 = processCpuMs();
        if (!ended) {
            std::fprintf(stderr, "bench_picker_bench: round %d did not finish loading\n", r + 1);
            return 1;
        }
        std::size_t withImages = 0;
        for (auto* list : {&picker->model().displays().value(), &picker->model().windows().value()})
            for (auto& p : *list) withImages += p.image ? 1 : 0;
        results.push_back({t1 - t0, 0, (stats1.enqueued - stats0.enqueued) / (t1 - t0), 0, longestStall(t0, t1), cpu1 - cpu0, proc1 - proc0, app.tilesMs - tiles0, app.pickerMs - picker0,
                           app.otherMs - other0, withImages});
        picker->window()->hide();
        runFor(0.5);
        double c0 = steadySeconds();
        runFor(t1 - t0);
        double c1 = steadySeconds();
        runFor(0.5);
        // Counted only now: the presenter's reports reach the main thread after the frames were
        // drawn, and those of a stalled moment come late, with the time they were drawn at.
        auto [rate, gap] = frames.rateAndLongestGap(t0, t1);
        results.back().rate = rate;
        results.back().gap = gap;
        auto [controlRate, controlGap] = frames.rateAndLongestGap(c0, c1);
        results.back().controlRate = controlRate;
        results.back().controlGap = controlGap;
        results.back().controlStall = longestStall(c0, c1);
        std::tie(results.back().intervals, results.back().intervalSeconds) = frames.intervalsAcross(t0, t1, 1.0 / fps);
        std::tie(results.back().controlIntervals, results.back().controlIntervalSeconds) = frames.intervalsAcross(c0, c1, 1.0 / fps);
    }

    std::size_t listedDisplays = picker->model().displays().value().size();
    std::size_t listedWindows = picker->model().windows().value().size();
    std::printf("source picker, %zu displays + %zu windows, output at %d fps target (%s frame view)\n", listedDisplays,
                listedWindows, fps,
                views->backend == FrameView::Backend::openGL   ? "OpenGL"
                : views->backend == FrameView::Backend::server ? "server"
                                                               : "raster");
    std::printf("  picker hidden:       output %.1f fps drawn (%.1f frames/s arriving), longest gap %.1f ms, longest "
                "event-loop stall %.1f ms (%.1f s)\n",
                baseRate, baseArrivals, baseGap * 1e3, baseStall * 1e3, baselineSeconds);
    std::printf("  one listing on the main thread (window list and lists): median %.2f ms\n", median(listingMs));
    std::printf("  each show is followed by a control period as long, the picker hidden (in brackets)\n");
    std::printf("  %-5s %9s %7s %18s %8s %19s %19s %9s %9s %9s %9s %9s\n", "show", "to last", "thumbs", "output drawn",
                "arriving", "longest gap", "longest stall", "main CPU", "proc CPU", "tiles", "picker", "output");
    std::printf("  %-5s %9s %7s %18s %8s %19s %19s %9s %9s %9s %9s %9s\n", "", "thumbnail", "", "fps", "frames/s", "",
                "", "", "", "paint", "paint", "paint");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        std::printf(
            "  %-5zu %6.0f ms %7zu %7.1f (%6.1f) %8.1f %6.1f (%6.1f) ms %6.1f (%6.1f) ms %6.1f ms %6.1f ms %6.1f ms %6.1f ms "
            "%6.1f ms\n",
            i + 1, r.seconds * 1e3, r.thumbnails, r.rate, r.controlRate, r.arrivals, r.gap * 1e3, r.controlGap * 1e3,
            r.stall * 1e3, r.controlStall * 1e3,
                    r.mainCpuMs, r.processCpuMs, r.tilesMs, r.pickerMs, r.otherMs);
    }
    std::vector<double> later, rates, gaps, stalls, controlRates, controlGaps, controlStalls;
    double loadSeconds = 0, loadFrames = 0, controlFrames = 0;
    double intervals = 0, intervalSeconds = 0, controlIntervals = 0, controlIntervalSeconds = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        intervals += static_cast<double>(results[i].intervals);
        intervalSeconds += results[i].intervalSeconds;
        controlIntervals += static_cast<double>(results[i].controlIntervals);
        controlIntervalSeconds += results[i].controlIntervalSeconds;
        loadSeconds += results[i].seconds;
        loadFrames += results[i].rate * results[i].seconds;
        controlFrames += results[i].controlRate * results[i].seconds;
        if (i == 0) continue;
        later.push_back(results[i].seconds);
        rates.push_back(results[i].rate);
        gaps.push_back(results[i].gap);
        stalls.push_back(results[i].stall);
        controlRates.push_back(results[i].controlRate);
        controlGaps.push_back(results[i].controlGap);
        controlStalls.push_back(results[i].controlStall);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("  first show: %.0f ms to the last thumbnail\n",
                results[0].seconds * 1e3);
    std::printf("  later shows, medians against their control periods: %.0f ms to the last thumbnail; output %.1f fps "
                "(%.1f) = %.2fx; longest gap %.1f ms (%.1f) = %.2fx; longest stall %.1f ms (%.1f)\n",
                median(later) * 1e3, median(rates), median(controlRates), ratio(median(rates), median(controlRates)),
                median(gaps) * 1e3, median(controlGaps) * 1e3, ratio(median(gaps), median(controlGaps)),
                median(stalls) * 1e3, median(controlStalls) * 1e3);
    const double spanRate = intervalSeconds > 0 ? intervals / intervalSeconds : 0;
    const double controlSpanRate = controlIntervalSeconds > 0 ? controlIntervals / controlIntervalSeconds : 0;
    std::printf("  all shows together, between frames drawn: output %.1f fps over %.2f s of loading against %.1f fps "
                "over %.2f s in the control periods = %.3fx; %.2f frames lost per show\n",
                spanRate, intervalSeconds, controlSpanRate, controlIntervalSeconds, ratio(spanRate, controlSpanRate),
                results.empty() ? 0.0 : (controlSpanRate * intervalSeconds - intervals) / static_cast<double>(results.size()));
    // Each stretch starts and ends where the event loop happened to wake, often just after a frame
    // was reported drawn: counted inside those bounds a stretch a few frames long is a frame off
    // too often (the control periods read 57-61 fps, not 60), which can flatter the ratio.
    std::printf("  (counted inside each stretch's bounds: output %.1f fps against %.1f fps = %.3fx)\n",
                loadFrames / loadSeconds, controlFrames / loadSeconds, controlFrames > 0 ? loadFrames / controlFrames : 0);

    xcb_disconnect(pointer);
    animated.close();
    windows.closeAll();
    std::fflush(stdout);
    std::_Exit(0);  // no teardown, as the application
}
