// Capture cost side by side on one X display: Panecast's display stream (plain and with one
// excluded window, which takes the composed path), its window stream, ffmpeg's x11grab on the
// same rectangle, and a plain memcpy of one frame as the floor. CPU per frame counts the X
// server's CPU (utime + stime of the server process) together with the client's, since a shared-
// memory read is the server's work. Each scenario runs with content that changes every frame
// and with a still screen.
//
//   bench_capture_bench [--seconds S] [--fps N] [--xserver-pid PID]
//
// Needs DISPLAY with a monitor of 1920 x 1080 at +0+0 (scripts/testbed.sh gives one); the X
// server's pid is found from its socket when not given.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualMainQueue.h"
#include "support/SerialQueue.h"
#include "x11/X11CaptureService.h"
#include "x11/X11CaptureStream.h"
#include "x11/X11DisplayStream.h"
#include "x11/X11Monitors.h"

using namespace panecast;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

double clockTicksToMs(long ticks) { return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// utime + stime of a process, in ms.
double processCpuMs(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream is(s.substr(close + 2));
    std::string field;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && is >> field; ++i) {
        if (i == 14) ut = std::atol(field.c_str());
        if (i == 15) st = std::atol(field.c_str());
    }
    return clockTicksToMs(ut + st);
}

double selfCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The pid of the process listening on the X display's unix socket.
std::optional<pid_t> xServerPid() {
    const char* d = std::getenv("DISPLAY");
    if (!d) return std::nullopt;
    std::string number(d);
    number = number.substr(number.find(':') + 1);
    number = number.substr(0, number.find('.'));
    std::string path = "/tmp/.X11-unix/X" + number;
    std::vector<std::string> inodes;
    std::ifstream unixSockets("/proc/net/unix");
    std::string line;
    while (std::getline(unixSockets, line)) {
        std::istringstream is(line);
        std::vector<std::string> cols;
        for (std::string c; is >> c;) cols.push_back(c);
        if (cols.size() >= 8 && (cols[7] == path || cols[7] == "@" + path)) inodes.push_back("socket:[" + cols[6] + "]");
    }
    if (inodes.empty()) return std::nullopt;
    DIR* proc = opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* e = readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* fd = readdir(fds)) {
            char target[256];
            ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) found = pid;
        }
        closedir(fds);
        if (found) break;
    }
    closedir(proc);
    return found;
}

// A window of the benchmark's own connection.
struct Client {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    ~Client() { xcb_disconnect(c); }
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb) {
        xcb_window_t id = xcb_generate_id(c);
        std::uint32_t v[] = {rgb, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, s->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                          std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, v);
        xcb_map_window(c, id);
        sync();
        return id;
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

// Repaints a window with alternating colours at 120 Hz from a child process, so every frame of
// a 60 fps capture sees a change and the painter's CPU is not the client's.
class Painter {
public:
    explicit Painter(xcb_window_t w) {
        pid_ = fork();
        if (pid_ == 0) {
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            for (std::uint32_t i = 0;; ++i) {
                std::uint32_t rgb = (i & 1) ? 0x3060c0 : 0xc06030;
                xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &rgb);
                xcb_clear_area(c, 0, w, 0, 0, 0, 0);
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                usleep(8333);
            }
        }
    }
    ~Painter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class CountingOutput final : public CaptureStreamOutput {
public:
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer, StreamOutputType) override { frames.fetch_add(1); }
    std::atomic<long> frames{0};
};

struct Row {
    std::string name;
    long frames = 0;
    double seconds = 0;
    double clientMs = 0;
    double serverMs = 0;
    double perFrame() const { return frames ? (clientMs + serverMs) / static_cast<double>(frames) : 0; }
    double perSecond() const { return seconds > 0 ? (clientMs + serverMs) / seconds : 0; }
};

template <class T>
T run(ManualMainQueue& q, Task<T> task) {
    task.startInPlace();
    while (!task.isDone()) {
        q.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return task.result();
}

Row panecastStream(const std::string& name, ContentFilter filter, int w, int h, int fps, double seconds, pid_t xpid) {
    ManualMainQueue q;
    X11CaptureService service(nullptr);
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    c.minimumFrameIntervalTimescale = fps;
    c.showsCursor = true;
    auto stream = service.makeStream(filter, c, {});
    auto output = std::make_shared<CountingOutput>();
    auto samples = std::make_shared<SerialQueue>("com.fernquay.panecast.capture.samples");
    (void)stream->addStreamOutput(output, StreamOutputType::screen, samples);
    Status s = run(q, stream->startCapture());
    Row row{name};
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), s.error().message.c_str());
        return row;
    }
    // Let the first frames and any redirect settle, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long f0 = output->frames.load();
    double c0 = selfCpuMs(), x0 = processCpuMs(xpid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    row.clientMs = selfCpuMs() - c0;
    row.serverMs = processCpuMs(xpid) - x0;
    row.frames = output->frames.load() - f0;
    run(q, stream->stopCapture());
    return row;
}

Row ffmpeg(int fps, double seconds, pid_t xpid) {
    Row row{"ffmpeg x11grab"};
    const char* display = std::getenv("DISPLAY");
    std::string input = std::string(display) + "+0,0";
    std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    std::string rate = std::to_string(fps);
    std::string duration = std::to_string(seconds);
    int err[2];
    if (pipe(err) != 0) return row;
    double x0 = processCpuMs(xpid);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-f", "x11grab", "-framerate",
               rate.c_str(), "-video_size", size.c_str(), "-i", input.c_str(), "-t", duration.c_str(), "-f", "null", "-",
               nullptr);
        _exit(127);
    }
    close(err[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) log.append(buf, std::size_t(n));
    close(err[0]);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    row.serverMs = processCpuMs(xpid) - x0;
    row.clientMs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    auto at = log.rfind("frame=");
    if (at != std::string::npos) row.frames = std::atol(log.c_str() + at + 6 + std::strspn(log.c_str() + at + 6, " "));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ffmpeg failed:\n%s\n", log.c_str());
    return row;
}

Row memcpyFloor(int frames) {
    std::size_t size = std::size_t(kWidth) * kHeight * 4;
    std::vector<std::uint8_t> a(size, 1), b(size, 2);
    double c0 = selfCpuMs();
    for (int i = 0; i < frames; ++i) {
        a[std::size_t(i) % size] = std::uint8_t(i);
        std::memcpy(b.data(), a.data(), size);
        asm volatile("" : : "r"(b.data()) : "memory");
    }
    Row row{"memcpy of one frame"};
    row.frames = frames;
    row.clientMs = selfCpuMs() - c0;
    return row;
}

void print(const std::vector<Row>& rows, const Row* ffmpegRow, const Row* floor) {
    std::printf("%-34s %7s %9s %9s %10s %9s %8s %8s\n", "scenario", "frames", "client", "X server", "ms/frame",
                "ms/s", "x ffmpeg", "x memcpy");
    for (const auto& r : rows) {
        double vsF = ffmpegRow && ffmpegRow->perFrame() > 0 ? r.perFrame() / ffmpegRow->perFrame() : 0;
        double vsM = floor && floor->perFrame() > 0 ? r.perFrame() / floor->perFrame() : 0;
        std::printf("%-34s %7ld %9.1f %9.1f %10.3f %9.1f %8.2f %8.2f\n", r.name.c_str(), r.frames, r.clientMs,
                    r.serverMs, r.perFrame(), r.perSecond(), vsF, vsM);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int fps = 60;
    std::optional<pid_t> xpid;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        if (a == "--fps") fps = std::atoi(argv[i + 1]);
        if (a == "--xserver-pid") xpid = std::atoi(argv[i + 1]);
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "DISPLAY is not set (bench/run-capture-bench.sh starts a virtual desktop)\n");
        return 2;
    }
    if (!xpid) xpid = xServerPid();
    if (!xpid) {
        std::fprintf(stderr, "cannot find the X server's process; pass --xserver-pid\n");
        return 2;
    }
    Client client;
    std::uint32_t display = 0;
    {
        auto conn = X11CaptureConnection::open();
        if (!conn) return 2;
        for (const auto& m : X11DisplayStream::monitors(*conn.value()))
            if (m.rect == PixelRect{0, 0, kWidth, kHeight}) display = m.displayID;
    }
    if (!display) {
        std::fprintf(stderr, "no 1920x1080 monitor at +0+0\n");
        return 2;
    }
    std::printf("X server pid %d, %d fps, %.1f s per scenario, frame %dx%d\n\n", *xpid, fps, seconds, kWidth, kHeight);

    // The content: a 1280 x 720 window; our own stand-in (excluded) lies partly over it.
    xcb_window_t content = client.window(100, 100, 1280, 720, 0x808080);
    xcb_window_t ours = client.window(1000, 500, 800, 500, 0x00ff00);
    auto plain = ContentFilter::displayExcludingWindows(display, {});
    auto composed = ContentFilter::displayExcludingWindows(display, {ours});
    auto window = ContentFilter::desktopIndependentWindow(content);

    Row floor = memcpyFloor(2000);
    for (bool changing : {true, false}) {
        std::printf("== %s\n", changing ? "content that changes every frame" : "still screen");
        std::unique_ptr<Painter> painter;
        if (changing) painter = std::make_unique<Painter>(content);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<Row> rows;
        Row idle{"(X server alone, painter only)"};
        {
            double x0 = processCpuMs(*xpid);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            idle.seconds = seconds;
            idle.serverMs = processCpuMs(*xpid) - x0;
        }
        rows.push_back(panecastStream("panecast display stream", plain, kWidth, kHeight, fps, seconds, *xpid));
        rows.push_back(panecastStream("panecast display, 1 excluded", composed, kWidth, kHeight, fps, seconds, *xpid));
        rows.push_back(panecastStream("panecast window stream 1280x720", window, 1280, 720, fps, seconds, *xpid));
        rows.push_back(ffmpeg(fps, seconds, *xpid));
        // The painter's own cost in the X server is in every row; take it out.
        for (auto& r : rows) r.serverMs = std::max(0.0, r.serverMs - idle.serverMs * (r.seconds / idle.seconds));
        const Row* ff = &rows[3];
        rows.push_back(floor);
        print(rows, ff, &floor);
        std::printf("   (X server with the painter alone: %.1f ms over %.1f s, taken out of each row)\n", idle.serverMs,
                    idle.seconds);
        if (!changing) {
            std::printf("   a still screen costs per second: plain %.1f ms, composed %.1f ms, window %.1f ms, ffmpeg %.1f ms\n",
                        rows[0].perSecond(), rows[1].perSecond(), rows[2].perSecond(), ff->perSecond());
        } else {
            double plainRatio = rows[0].perFrame() / ff->perFrame();
            double composedRatio = rows[1].perFrame() / rows[0].perFrame();
            std::printf("   plain / ffmpeg per frame: %.2f   composed / plain: %.2f   plain / memcpy: %.2f\n",
                        plainRatio, composedRatio, rows[0].perFrame() / floor.perFrame());
        }
        std::printf("\n");
    }
    xcb_destroy_window(client.c, ours);
    xcb_destroy_window(client.c, content);
    client.sync();
    return 0;
}
