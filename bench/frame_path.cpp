// The renderer alone, from a made-up frame to the output window (bench/frame_path.sh measures the
// whole application from a real capture): a 1920 x 1080 source delivers frames
// at a fixed rate on a thread of its own, each hops to the main thread and goes into the real
// renderer, shown in the real output window. Measured over the run:
//   - CPU of this process per second and per frame shown (all threads),
//   - main-thread CPU per frame shown,
//   - the delay from a frame's capture time to the end of its drawing (median, 95th percentile,
//     maximum),
//   - how late the main thread answers a 5 ms timer while frames flow (its responsiveness),
//   - the X server's CPU per frame (--xserver-pid), since showing a frame costs it a copy too.
// The frames are made before the run, so the source itself costs next to nothing.
//
//   bench_frame_path --fps 60 --seconds 10 [--backend raster|opengl|server] [--content WxH]
//                    [--xserver-pid PID] [--label TEXT]
// Prints one JSON object per run.

#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/QtMainQueue.h"
#include "capture/OutputWindowController.h"
#include "ui/FrameRenderer.h"
#include "ui/OutputContainer.h"
#include "ui/OutputWindow.h"
#include "x11/X11FramePresenter.h"
#include "x11/X11NativeWindowOperations.h"
#include "x11/X11WindowServer.h"
#include "x11/XConnection.h"

using namespace panecast;

namespace {

struct Options {
    int fps = 60;
    double seconds = 10;
    FrameView::Backend backend = FrameView::Backend::automatic;
    QSize content;  // empty: as the output window fits itself on the screen
    long xserverPid = 0;
    std::string label;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_frame_path: %s\n"
                 "usage: bench_frame_path [--fps N] [--seconds S] [--backend raster|opengl|server] [--content WxH]\n"
                 "                        [--xserver-pid PID] [--label TEXT]\n",
                 why);
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--fps") {
            o.fps = std::atoi(next().c_str());
        } else if (a == "--seconds") {
            o.seconds = std::atof(next().c_str());
        } else if (a == "--backend") {
            std::string b = next();
            if (b == "raster") {
                o.backend = FrameView::Backend::raster;
            } else if (b == "opengl") {
                o.backend = FrameView::Backend::openGL;
            } else if (b == "server") {
                o.backend = FrameView::Backend::server;
            } else {
                usage("the backend is raster, opengl or server");
            }
        } else if (a == "--content") {
            int w = 0, h = 0;
            if (std::sscanf(next().c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) usage("the content is WxH");
            o.content = QSize(w, h);
        } else if (a == "--xserver-pid") {
            o.xserverPid = std::atol(next().c_str());
        } else if (a == "--label") {
            o.label = next();
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (o.fps < 1 || o.fps > 240 || o.seconds <= 0) usage("fps 1...240 and a positive duration");
    return o;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// utime + stime of another process, in seconds; 0 when it cannot be read.
double otherProcessCpuSeconds(long pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> f; ++index) {
        if (index == 14) utime = std::stoull(f);
        if (index == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Frames of a moving gradient with a bright bar, so each one differs from the last.
std::vector<std::shared_ptr<const PixelBuffer>> makeFrames(int count, int w, int h) {
    std::vector<std::shared_ptr<const PixelBuffer>> frames;
    for (int k = 0; k < count; ++k) {
        auto p = std::make_shared<MemoryPixelBuffer>(w, h);
        std::uint8_t* d = p->mutableData();
        const int bar = (k * w) / count;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x, d += 4) {
                const bool inBar = x >= bar && x < bar + w / 16;
                d[0] = static_cast<std::uint8_t>(inBar ? 255 : (x * 255) / w);
                d[1] = static_cast<std::uint8_t>(inBar ? 255 : (y * 255) / h);
                d[2] = static_cast<std::uint8_t>(inBar ? 255 : (k * 40) & 0xff);
                d[3] = 0;
            }
        }
        frames.push_back(std::move(p));
    }
    return frames;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(std::clamp(q * double(v.size() - 1), 0.0, double(v.size() - 1)));
    return v[index];
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_frame_path: needs an X display (scripts/testbed.sh, or bench/frame_path.sh)\n");
        return 3;
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QtMainQueue queue;
    auto connection = XConnection::open();
    if (!connection) {
        std::fprintf(stderr, "bench_frame_path: %s\n", connection.error().message.c_str());
        return 3;
    }
    auto windowServer = std::make_shared<X11WindowServer>(*connection);

    FrameRenderer renderer(options.backend, X11FramePresenter::factory());
    auto* container = new OutputContainer;
    auto window = std::make_shared<OutputWindow>(std::make_shared<X11NativeWindowOperations>(), container,
                                                 renderer.frameView()->backend());
    auto controller = OutputWindowController::create(window, windowServer, false, false);
    constexpr int kWidth = 1920, kHeight = 1080;
    controller->show();
    controller->matchContentAspectRatio({kWidth, kHeight});
    if (!options.content.isEmpty()) {
        Rect frame = window->frame();
        Rect content = window->contentRectForFrameRect(frame);
        content.width = options.content.width();
        content.height = options.content.height();
        window->setFrame(window->frameRectForContentRect(content), true);
    }
    container->setContent(renderer.view());

    const auto frames = makeFrames(8, kWidth, kHeight);

    // Delays of the frames drawn during the measured part.
    std::vector<double> delays;
    delays.reserve(static_cast<std::size_t>(options.fps * options.seconds * 1.2) + 16);
    bool measuring = false;
    renderer.frameLayer().setFrameDrawnObserver([&](const SampleBuffer& frame, double drawnAt) {
        if (measuring) delays.push_back(drawnAt - frame.captureTime);
    });

    // The source: one frame per interval, each handed to the layer on its own thread, as the
    // engine does on its sample queue.
    std::atomic<bool> running{true};
    std::thread source([&] {
        const auto interval = std::chrono::duration<double>(1.0 / options.fps);
        auto due = std::chrono::steady_clock::now();
        for (std::size_t k = 0; running.load(); ++k) {
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
            std::this_thread::sleep_until(due);
            SampleBuffer buffer;
            buffer.pixels = frames[k % frames.size()];
            buffer.captureTime = steadySeconds();
            renderer.displayLayer().enqueue(buffer);
        }
    });

    // Responsiveness: how late a 5 ms timer fires on the main thread.
    std::vector<double> timerLateness;
    double timerDue = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double now = steadySeconds();
        if (measuring && timerDue > 0) timerLateness.push_back(std::max(0.0, now - timerDue));
        timerDue = now + 0.005;
    });
    probe.start();

    struct Snapshot {
        double wall, process, mainThread, xserver;
        FrameDisplayLayer::Statistics stats;
    };
    auto snapshot = [&] {
        return Snapshot{steadySeconds(), processCpuSeconds(), threadCpuSeconds(),
                        otherProcessCpuSeconds(options.xserverPid), renderer.frameLayer().statistics()};
    };
    Snapshot start{}, end{};
    // One second to settle (mapping, first frames), then the measured run.
    QTimer::singleShot(1000, [&] {
        start = snapshot();
        measuring = true;
    });
    QTimer::singleShot(static_cast<int>(1000 + options.seconds * 1000), [&] {
        end = snapshot();
        measuring = false;
        app.quit();
    });
    app.exec();
    running = false;
    source.join();

    const double wall = end.wall - start.wall;
    const auto drawn = double(end.stats.drawn - start.stats.drawn);
    const auto enqueued = double(end.stats.enqueued - start.stats.enqueued);
    const auto dropped = double(end.stats.droppedUndrawn - start.stats.droppedUndrawn);
    const double process = end.process - start.process;
    const double mainThread = end.mainThread - start.mainThread;
    const double xserver = end.xserver - start.xserver;
    const QRect content = window->nativeContentGeometry();
    const FrameView::Backend used = renderer.frameView()->backend();
    const char* backend = used == FrameView::Backend::openGL ? "opengl" : used == FrameView::Backend::server ? "server" : "raster";

    std::printf(
        "{\"label\":\"%s\",\"backend\":\"%s\",\"fps\":%d,\"seconds\":%.2f,\"frame\":\"%dx%d\",\"content\":\"%dx%d\","
        "\"enqueued\":%.0f,\"drawn\":%.0f,\"droppedUndrawn\":%.0f,"
        "\"processCpuPerSecond\":%.4f,\"processCpuPerFrameMs\":%.3f,\"mainThreadCpuPerFrameMs\":%.3f,"
        "\"xserverCpuPerFrameMs\":%.3f,\"totalCpuPerFrameMs\":%.3f,"
        "\"delayMedianMs\":%.2f,\"delayP95Ms\":%.2f,\"delayMaxMs\":%.2f,\"frameIntervalMs\":%.2f,"
        "\"timerLatenessP95Ms\":%.2f,\"timerLatenessMaxMs\":%.2f}\n",
        options.label.c_str(), backend, options.fps, wall, kWidth, kHeight, content.width(), content.height(), enqueued,
        drawn, dropped, process / wall, drawn > 0 ? process / drawn * 1000 : 0, drawn > 0 ? mainThread / drawn * 1000 : 0,
        drawn > 0 && options.xserverPid > 0 ? xserver / drawn * 1000 : 0,
        drawn > 0 ? (process + xserver) / drawn * 1000 : 0, percentile(delays, 0.5) * 1000,
        percentile(delays, 0.95) * 1000, delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()) * 1000,
        1000.0 / options.fps, percentile(timerLateness, 0.95) * 1000,
        timerLateness.empty() ? 0 : *std::max_element(timerLateness.begin(), timerLateness.end()) * 1000);
    return 0;
}
