// Capture cost side by side on one X display, in steady state: Panecast's display stream (plain,
// and composed with a stand-in for our own window left out), its window stream, ffmpeg's x11grab
// on the same rectangle or window, and a memcpy of one frame as the floor, all in the same run.
//
// Every figure is read after a warm-up (start-up and the first frames are not counted) over the
// frames actually delivered: for ffmpeg the frame counter of its progress report, for Panecast
// the frames handed to the stream's output. CPU is the capturer's own (utime + stime) plus the X
// server's, since a shared-memory read is the server's work; the X server's cost of the content
// alone (the animated windows, the repainting stand-in) is measured in the same run and taken
// out. Absolute times on a shared machine mean little and single measurements spread widely, so
// the animated and window sections run their scenarios in adjacent rounds (see Rounds) and take
// each ratio within a round; every section prints the median of each figure over its repeats and
// each ratio with its quartiles.
//
// Sections (--sections, comma-separated; all but 4k and memory by default):
//   still     still screen; the stand-in repaints 60 times a second on the shared monitor (as the
//             output window does while it shows frames), then on the other one
//   animated  1, 10 and 30 animated windows; plain, composed, ffmpeg, and plain while another
//             client holds redirected the windows the composed stream redirects; then composed
//             against plain with our stand-in on the other monitor, and unmapped
//   window    a window stream while 10 other windows animate, against ffmpeg -window_id
//   4k        frames per second of the plain stream at 60 fps on a 3840 x 2160 monitor, against
//             ffmpeg (run on a display whose first monitor is 3840 x 2160)
//   memory    resident memory of this process and of the X server before, while and after a
//             stream of a window as large as the monitor and of the monitor itself, in frames of
//             that size (part of the 4k run)
//
// --repeats is the number of rounds (7 by default); --seconds and --warmup are each
// measurement's (3 and 1 by default).
//
//   bench_capture_bench [--seconds S] [--warmup W] [--repeats R] [--fps N] [--sections LIST]
//                       [--xserver-pid PID]
//
// Needs DISPLAY; the first RandR monitor at +0+0 is the shared one (scripts/testbed.sh gives two of
// 1920 x 1080 side by side). The X server's pid is found from its socket when not given.

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/StackVisibility.h"
#include "support/ManualMainQueue.h"
#include "support/SerialQueue.h"
#include "x11/X11CaptureService.h"
#include "x11/X11CaptureStream.h"
#include "x11/X11DisplayStream.h"
#include "x11/X11Monitors.h"

using namespace panecast;

namespace {

double clockTicksToMs(long ticks) { return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// utime + stime of a process (all its threads), in ms: the run time the scheduler counts in
// nanoseconds for each of its live threads, summed. /proc/PID/stat counts in clock ticks (10 ms),
// too coarse for the few tens of ms a capture costs the X server in a measurement. Falls back to
// the ticks where schedstat is missing.
double processCpuMs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(dir.c_str())) {
        double ns = 0;
        bool any = false;
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(dir + "/" + e->d_name + "/schedstat");
            double run = 0;
            if (f >> run) {
                ns += run;
                any = true;
            }
        }
        closedir(tasks);
        if (any) return ns / 1e6;
    }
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

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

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

// Windows of the benchmark's own connection.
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
    void move(xcb_window_t w, int x, int y) {
        std::uint32_t v[] = {std::uint32_t(x), std::uint32_t(y)};
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
        sync();
    }
    void unmap(xcb_window_t w) {
        xcb_unmap_window(c, w);
        sync();
    }
    void map(xcb_window_t w) {
        xcb_map_window(c, w);
        sync();
    }
    void destroy(xcb_window_t w) {
        xcb_destroy_window(c, w);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

// Repaints windows with alternating colours `hz` times a second from a child process, so its
// own CPU is nobody's and its X server cost is measured as the baseline. It counts the repaints
// the server has done (each is synced), so a capture's frames can be set against the changes
// there were to capture: on a loaded machine the painter itself falls behind its rate.
class Painter {
public:
    Painter(std::vector<xcb_window_t> windows, int hz) {
        if (windows.empty()) return;
        void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) painted_ = new (shared) std::atomic<long>(0);
        pid_ = fork();
        if (pid_ == 0) {
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            const double period = 1.0 / hz;
            double next = now();
            for (std::uint32_t i = 0;; ++i) {
                std::uint32_t rgb = (i & 1) ? 0x3060c0 : 0xc06030;
                for (xcb_window_t w : windows) {
                    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &rgb);
                    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
                }
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                if (painted_) painted_->fetch_add(1);
                next += period;
                double wait = next - now();
                if (wait > 0) sleepFor(wait); else next = now();
            }
        }
    }
    ~Painter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (painted_) munmap(painted_, sizeof(std::atomic<long>));
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    long painted() const { return painted_ ? painted_->load() : 0; }

private:
    pid_t pid_ = -1;
    std::atomic<long>* painted_ = nullptr;
};

class CountingOutput final : public CaptureStreamOutput {
public:
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer, StreamOutputType) override { frames.fetch_add(1); }
    std::atomic<long> frames{0};
};

// Reads a byte of every page of each frame, as a consumer that shows the frames does, so the
// frame memory counts in this process's resident size.
class TouchingOutput final : public CaptureStreamOutput {
public:
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer sample, StreamOutputType) override {
        if (!sample.pixels) return;
        const std::uint8_t* p = sample.pixels->data();
        const std::size_t n = std::size_t(sample.pixels->bytesPerRow()) * std::size_t(sample.pixels->height());
        unsigned sum = 0;
        for (std::size_t i = 0; i < n; i += 4096) sum += p[i];
        sink.fetch_add(sum);
    }
    std::atomic<unsigned> sink{0};
};

// One steady-state measurement.
struct Sample {
    long frames = 0;
    long painted = 0;  // repaints of the content meanwhile
    double seconds = 0;
    double clientMs = 0;
    double serverMs = 0;  // the content's own X server cost already taken out
    double cpuPerSecond() const { return seconds > 0 ? (clientMs + serverMs) / seconds : 0; }
    double cpuPerFrame() const { return frames > 0 ? (clientMs + serverMs) / static_cast<double>(frames) : 0; }
    double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
    double paintedPerSecond() const { return seconds > 0 ? static_cast<double>(painted) / seconds : 0; }
};

struct Settings {
    double seconds = 3;
    double warmup = 1;
    int repeats = 7;
    int fps = 60;
    pid_t xpid = 0;
    const Painter* content = nullptr;  // the painter whose repaints are the changes to capture
};

// Something that captures and can be read: its frames so far and its own CPU so far.
struct Capturer {
    std::function<long()> frames;
    std::function<double()> cpuMs;
    std::function<void()> stop;
};

Sample measure(const Settings& s, Capturer c, double baselineServerMsPerSecond) {
    sleepFor(s.warmup);
    long f0 = c.frames(), p0 = s.content ? s.content->painted() : 0;
    double c0 = c.cpuMs(), x0 = processCpuMs(s.xpid), t0 = now();
    sleepFor(s.seconds);
    Sample r;
    r.frames = c.frames() - f0;
    r.painted = s.content ? s.content->painted() - p0 : 0;
    r.clientMs = c.cpuMs() - c0;
    r.seconds = now() - t0;
    r.serverMs = std::max(0.0, processCpuMs(s.xpid) - x0 - baselineServerMsPerSecond * r.seconds);
    c.stop();
    return r;
}

// The X server's CPU per second with only the content running.
double baseline(const Settings& s) {
    sleepFor(0.5);
    double x0 = processCpuMs(s.xpid), t0 = now();
    sleepFor(s.seconds);
    return (processCpuMs(s.xpid) - x0) / (now() - t0);
}

template <class T>
T run(ManualMainQueue& q, Task<T> task) {
    task.startInPlace();
    while (!task.isDone()) {
        q.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return task.result();
}

Sample panecast(const Settings& s, ContentFilter filter, int w, int h, double base) {
    auto q = std::make_shared<ManualMainQueue>();
    X11CaptureService service(nullptr);
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    c.minimumFrameIntervalTimescale = s.fps;
    c.showsCursor = true;
    auto stream = service.makeStream(filter, c, {});
    auto output = std::make_shared<CountingOutput>();
    auto samples = std::make_shared<SerialQueue>("com.fernquay.panecast.capture.samples");
    (void)stream->addStreamOutput(output, StreamOutputType::screen, samples);
    Status st = run(*q, stream->startCapture());
    if (!st) {
        std::fprintf(stderr, "panecast stream: %s\n", st.error().message.c_str());
        return {};
    }
    Sample r = measure(s,
                       Capturer{[output] { return output->frames.load(); }, [] { return selfCpuMs(); },
                                [q, stream] { run(*q, stream->stopCapture()); }},
                       base);
    if (auto x = std::dynamic_pointer_cast<X11CaptureStream>(stream); x && std::getenv("PANECAST_BENCH_VERBOSE")) {
        auto st = x->statistics();
        std::fprintf(stderr, "  (stream: %llu delivered, %llu skipped, %llu dropped; client %.1f ms, X server %.1f ms)\n",
                     (unsigned long long)st.delivered, (unsigned long long)st.skipped, (unsigned long long)st.dropped,
                     r.clientMs, r.serverMs);
    }
    return r;
}

// ffmpeg x11grab into the null muxer; frames from its progress report, read on a thread.
Sample ffmpeg(const Settings& s, const std::vector<std::string>& grab, double base) {
    int out[2];
    if (pipe(out) != 0) return {};
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "fatal", "-stats_period", "0.1",
                                  "-progress", "pipe:1", "-f", "x11grab", "-framerate", std::to_string(s.fps)};
    args.insert(args.end(), grab.begin(), grab.end());
    args.insert(args.end(), {"-f", "null", "-"});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    close(out[1]);
    auto frames = std::make_shared<std::atomic<long>>(0);
    std::thread reader([fd = out[0], frames] {
        std::string buf;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
            buf.append(chunk, std::size_t(n));
            for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
                if (buf.compare(0, 6, "frame=") == 0) frames->store(std::atol(buf.c_str() + 6));
        }
        close(fd);
    });
    Sample r = measure(s,
                       Capturer{[frames] { return frames->load(); }, [pid] { return processCpuMs(pid); },
                                [pid] {
                                    kill(pid, SIGINT);
                                    waitpid(pid, nullptr, 0);
                                }},
                       base);
    reader.join();
    return r;
}

double memcpyMsPerFrame(int w, int h) {
    std::size_t size = std::size_t(w) * std::size_t(h) * 4;
    std::vector<std::uint8_t> a(size, 1), b(size, 2);
    const int frames = std::max(50, int(4e9 / double(size)));
    double c0 = selfCpuMs();
    for (int i = 0; i < frames; ++i) {
        a[std::size_t(i) % size] = std::uint8_t(i);
        std::memcpy(b.data(), a.data(), size);
        asm volatile("" : : "r"(b.data()) : "memory");
    }
    return (selfCpuMs() - c0) / frames;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The value below which a share `q` of `v` lies (linear between neighbours).
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const std::size_t lo = std::size_t(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

// Figures of one section across its repeats, printed as medians; ratios with their quartiles and
// every repeat's value, so the spread shows beside the median.
class Table {
public:
    void add(const std::string& row, const Sample& s) {
        if (!rows_.count(row)) order_.push_back(row);
        rows_[row].push_back(s);
    }
    void ratio(const std::string& name, double value) {
        if (!ratios_.count(name)) ratioOrder_.push_back(name);
        ratios_[name].push_back(value);
    }
    std::vector<Sample> samples(const std::string& row) const {
        auto it = rows_.find(row);
        return it == rows_.end() ? std::vector<Sample>{} : it->second;
    }
    void print() const {
        std::printf("  %-52s %7s %7s %9s %9s %8s %8s %9s\n", "scenario (medians)", "fps", "frames", "CPU ms/s",
                    "ms/frame", "client", "X server", "repaints/s");
        for (const auto& name : order_) {
            const auto& v = rows_.at(name);
            std::vector<double> fps, frames, perSecond, perFrame, client, server, painted;
            for (const auto& s : v) {
                fps.push_back(s.fps());
                frames.push_back(double(s.frames));
                perSecond.push_back(s.cpuPerSecond());
                perFrame.push_back(s.cpuPerFrame());
                client.push_back(s.frames > 0 ? s.clientMs / double(s.frames) : 0);
                server.push_back(s.frames > 0 ? s.serverMs / double(s.frames) : 0);
                painted.push_back(s.paintedPerSecond());
            }
            std::printf("  %-52s %7.1f %7.0f %9.1f %9.3f %8.3f %8.3f %9.1f\n", name.c_str(), median(fps),
                        median(frames), median(perSecond), median(perFrame), median(client), median(server),
                        median(painted));
        }
        for (const auto& name : ratioOrder_) {
            const auto& v = ratios_.at(name);
            std::string all;
            for (double x : v) all += (all.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
            std::printf("  ratio %-60s %5.2f  quartiles %.2f-%.2f  (each: %s)\n", name.c_str(), median(v),
                        quantile(v, 0.25), quantile(v, 0.75), all.c_str());
        }
    }

private:
    std::vector<std::string> order_, ratioOrder_;
    std::map<std::string, std::vector<Sample>> rows_;
    std::map<std::string, std::vector<double>> ratios_;
};

struct Monitor {
    std::uint32_t id = 0;
    PixelRect rect;
};

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::vector<std::string> grabRect(const PixelRect& r) {
    return {"-video_size", std::to_string(r.width) + "x" + std::to_string(r.height), "-i",
            std::string(std::getenv("DISPLAY")) + "+" + std::to_string(r.x) + "," + std::to_string(r.y)};
}

// `n` windows of a sixth of the monitor's width and a fifth of its height, spread evenly over it
// (a low-discrepancy sequence starting at the centre, where our stand-in lies), so that about the
// same share of them lies under our window whatever `n` is.
std::vector<xcb_window_t> animatedWindows(Client& client, const PixelRect& m, int n) {
    std::vector<xcb_window_t> out;
    const int w = m.width / 6, h = m.height / 5;
    for (int i = 0; i < n; ++i) {
        double fx = 0.5 + i * 0.7548776662466927, fy = 0.5 + i * 0.5698402909980532;
        fx -= static_cast<int>(fx);
        fy -= static_cast<int>(fy);
        out.push_back(client.window(m.x + int(fx * (m.width - w)), m.y + int(fy * (m.height - h)), w, h, 0x808080));
    }
    return out;
}

// Of `windows` (bottom to top, all below `ours`), those whose pixels show through `ours` on `m`:
// the ones a composed stream redirects.
std::vector<xcb_window_t> showingThrough(Client& client, const std::vector<xcb_window_t>& windows, const PixelRect& ours,
                                         const PixelRect& m) {
    std::vector<StackedWindow> stack;
    for (xcb_window_t w : windows) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
            xcb_get_geometry_reply(client.c, xcb_get_geometry(client.c, w), nullptr), &std::free);
        stack.push_back(StackedWindow{{g ? PixelRect{g->x, g->y, g->width, g->height} : PixelRect{}}, std::nullopt, false});
    }
    stack.push_back(StackedWindow{{ours}, std::nullopt, true});
    const StackVisibility v = visibilityThroughLeftOut(stack, m);
    std::vector<xcb_window_t> out;
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (v.showsThrough[i]) out.push_back(windows[i]);
    return out;
}

void sectionStill(const Settings& s, Client& client, const Monitor& shared, const std::optional<Monitor>& other) {
    std::printf("== still screen; the stand-in for the output window repaints %d times a second\n", s.fps);
    const PixelRect& m = shared.rect;
    const int ow = m.width * 5 / 12, oh = m.height * 5 / 12;
    const PixelRect elsewhere = other ? PixelRect{other->rect.x + 100, other->rect.y + 100, ow, oh}
                                      : PixelRect{m.right() + 100, m.y + 100, ow, oh};  // off the monitor
    xcb_window_t ours = client.window(m.x + m.width / 2, m.y + m.height / 2, ow, oh, 0x00ff00);
    Table t;
    auto plain = ContentFilter::displayExcludingWindows(shared.id, {});
    auto composed = ContentFilter::displayExcludingWindows(shared.id, {ours});
    for (int r = 0; r < s.repeats; ++r) {
        Painter painter({ours}, s.fps);
        client.move(ours, m.x + m.width / 2, m.y + m.height / 2);
        double base = baseline(s);
        Sample ff = ffmpeg(s, grabRect(m), base);
        Sample on = panecast(s, composed, m.width, m.height, base);
        Sample pl = panecast(s, plain, m.width, m.height, base);
        client.move(ours, elsewhere.x, elsewhere.y);
        double baseElsewhere = baseline(s);
        Sample off = panecast(s, composed, m.width, m.height, baseElsewhere);
        t.add("ffmpeg x11grab", ff);
        t.add("panecast, our window on the shared monitor, left out", on);
        t.add("panecast, our window on the other monitor, left out", off);
        t.add("panecast plain (our window on the monitor, captured)", pl);
        if (ff.cpuPerSecond() > 0) {
            t.ratio("our window on the monitor / ffmpeg (CPU per second)", on.cpuPerSecond() / ff.cpuPerSecond());
            t.ratio("our window elsewhere / ffmpeg (CPU per second)", off.cpuPerSecond() / ff.cpuPerSecond());
        }
        if (off.cpuPerSecond() > 0)
            t.ratio("on the monitor / elsewhere (CPU per second)", on.cpuPerSecond() / off.cpuPerSecond());
    }
    t.print();
    client.destroy(ours);
}

// Scenarios measured side by side in adjacent rounds, so that the machine's load, which drifts
// over seconds on a shared machine, weighs on each scenario of a round alike. Each round runs
// every scenario once, in reverse order every other round (no scenario always follows another),
// and the X server's cost of the content alone is measured between rounds: a round's baseline is
// the mean of the one before and the one after it. Ratios are taken within each round, then
// their median and spread printed.
class Rounds {
public:
    using Scenario = std::function<Sample()>;
    Rounds(const Settings& s, Table& table) : s_(s), table_(table) {}
    void add(std::string name, Scenario run) { scenarios_.push_back({std::move(name), std::move(run)}); }
    // Ratio of two scenarios' CPU per frame (or per second), within each round.
    void ratio(std::string name, std::string num, std::string den, bool perSecond = false) {
        ratios_.push_back({std::move(name), std::move(num), std::move(den), perSecond, {}, {}});
    }
    void run(int rounds) {
        std::vector<std::map<std::string, Sample>> raw(static_cast<std::size_t>(rounds));
        std::vector<double> bases{baseline(s_)};
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t k = 0; k < scenarios_.size(); ++k) {
                const auto& sc = scenarios_[r % 2 ? scenarios_.size() - 1 - k : k];
                raw[std::size_t(r)][sc.name] = sc.run();
            }
            bases.push_back(baseline(s_));
        }
        if (std::getenv("PANECAST_BENCH_VERBOSE")) {
            std::string all;
            for (double b : bases) all += " " + std::to_string(b).substr(0, 5);
            std::fprintf(stderr, "  (X server with the content alone, ms/s:%s)\n", all.c_str());
        }
        for (int r = 0; r < rounds; ++r) {
            const double base = (bases[std::size_t(r)] + bases[std::size_t(r) + 1]) / 2;
            std::map<std::string, Sample> round;
            for (const auto& sc : scenarios_) {
                Sample x = raw[std::size_t(r)][sc.name];
                x.serverMs = std::max(0.0, x.serverMs - base * x.seconds);
                table_.add(sc.name, x);
                round[sc.name] = x;
            }
            for (auto& q : ratios_) {
                const Sample &a = round[q.num], &b = round[q.den];
                const double num = q.perSecond ? a.cpuPerSecond() : a.cpuPerFrame();
                const double den = q.perSecond ? b.cpuPerSecond() : b.cpuPerFrame();
                if (num > 0 && den > 0) {
                    table_.ratio(q.name, num / den);
                    (r % 2 ? q.reversed : q.forward).push_back(num / den);
                }
            }
        }
        // A scenario that costs more for coming after another shows as a difference here.
        for (const auto& q : ratios_)
            if (!q.reversed.empty())
                std::printf("  (%s: median %.2f in rounds run in order, %.2f in reversed ones)\n", q.name.c_str(),
                            median(q.forward), median(q.reversed));
    }

private:
    struct Named {
        std::string name;
        Scenario run;
    };
    struct Ratio {
        std::string name, num, den;
        bool perSecond;
        std::vector<double> forward, reversed;
    };
    const Settings& s_;
    Table& table_;
    std::vector<Named> scenarios_;
    std::vector<Ratio> ratios_;
};

void sectionAnimated(const Settings& s, Client& client, const Monitor& shared, const std::optional<Monitor>& other,
                     double floorMs) {
    const PixelRect& m = shared.rect;
    const PixelRect elsewhere = other ? other->rect : PixelRect{m.right(), m.y, m.width, m.height};
    std::vector<int> counts{1, 10, 30};
    if (const char* only = std::getenv("PANECAST_BENCH_WINDOWS")) counts = {std::atoi(only)};
    for (int n : counts) {
        std::printf("== %d animated window%s, %d repaints a second each\n", n, n == 1 ? "" : "s", s.fps);
        auto windows = animatedWindows(client, m, n);
        // Our stand-in lies over part of them, as the output window lies over part of a desktop.
        const PixelRect oursRect{m.x + m.width / 2, m.y + m.height / 2, m.width * 5 / 12, m.height * 5 / 12};
        xcb_window_t ours = client.window(oursRect.x, oursRect.y, oursRect.width, oursRect.height, 0x00ff00);
        auto plain = ContentFilter::displayExcludingWindows(shared.id, {});
        auto composed = ContentFilter::displayExcludingWindows(shared.id, {ours});
        const auto through = showingThrough(client, windows, oursRect, m);
        std::printf("  (%zu of them show through our stand-in)\n", through.size());
        Painter painter(windows, s.fps);
        Settings rs = s;
        rs.content = &painter;
        Table t;
        {
            Rounds over(rs, t);
            over.add("ffmpeg x11grab", [&] { return ffmpeg(rs, grabRect(m), 0); });
            over.add("panecast plain", [&] { return panecast(rs, plain, m.width, m.height, 0); });
            over.add("panecast composed (our window left out)", [&] { return panecast(rs, composed, m.width, m.height, 0); });
            // What the redirection alone costs: the windows the composed stream redirects, held
            // redirected by another client while the plain stream runs. Each of them is then drawn
            // whole into its pixmap, hidden parts included, and copied to the screen where it shows.
            over.add("panecast plain, windows under ours redirected", [&] {
                xcb_connection_t* rc = xcb_connect(nullptr, nullptr);
                for (xcb_window_t w : through) xcb_composite_redirect_window(rc, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
                std::free(xcb_get_input_focus_reply(rc, xcb_get_input_focus(rc), nullptr));
                Sample x = panecast(rs, plain, m.width, m.height, 0);
                xcb_disconnect(rc);
                return x;
            });
            over.ratio("composed / plain (CPU per frame)", "panecast composed (our window left out)", "panecast plain");
            over.ratio("plain with those windows redirected / plain (CPU per frame)",
                       "panecast plain, windows under ours redirected", "panecast plain");
            over.ratio("composed / plain with those windows redirected (CPU per frame)",
                       "panecast composed (our window left out)",
                       "panecast plain, windows under ours redirected");
            over.ratio("plain / ffmpeg (CPU per frame)", "panecast plain", "ffmpeg x11grab");
            over.run(s.repeats);
        }
        // Left out but not on the shared monitor, then not mapped at all: nothing to compose, so
        // each is set against the plain stream of the same screen (with ours gone the animation
        // shows whole: more changes to read, and more for the X server to draw).
        auto composingNothing = [&](const std::string& plainName, const std::string& composedName, const std::string& ratio) {
            Rounds rounds(rs, t);
            rounds.add(plainName, [&] { return panecast(rs, plain, m.width, m.height, 0); });
            rounds.add(composedName, [&] { return panecast(rs, composed, m.width, m.height, 0); });
            rounds.ratio(ratio, composedName, plainName);
            rounds.run(s.repeats);
        };
        client.move(ours, elsewhere.x + 100, elsewhere.y + 100);
        composingNothing("panecast plain, our window on the other monitor", "panecast, our window left out on the other monitor",
                         "left out on the other monitor / plain there (CPU per frame)");
        client.unmap(ours);
        composingNothing("panecast plain, our window unmapped", "panecast, our window left out and unmapped",
                         "left out and unmapped / plain then (CPU per frame)");
        if (floorMs > 0)
            for (const Sample& pl : t.samples("panecast plain"))
                t.ratio("plain / memcpy of one frame (CPU per frame)", pl.cpuPerFrame() / floorMs);
        t.print();
        client.destroy(ours);
        for (auto w : windows) client.destroy(w);
    }
}

void sectionWindow(const Settings& s, Client& client, const Monitor& shared) {
    std::printf("== window stream of a 640 x 480 window while 10 other windows animate\n");
    const PixelRect& m = shared.rect;
    auto others = animatedWindows(client, m, 10);
    xcb_window_t content = client.window(m.x + 200, m.y + 150, 640, 480, 0x808080);
    Table t;
    {
        Painter painter(others, s.fps);
        Painter own({content}, s.fps);
        Settings rs = s;
        rs.content = &own;
        Rounds rounds(rs, t);
        rounds.add("ffmpeg x11grab -window_id",
                   [&] { return ffmpeg(rs, {"-window_id", hex(content), "-i", std::getenv("DISPLAY")}, 0); });
        rounds.add("panecast window stream",
                   [&] { return panecast(rs, ContentFilter::desktopIndependentWindow(content), 640, 480, 0); });
        rounds.ratio("window stream / ffmpeg (CPU per frame)", "panecast window stream", "ffmpeg x11grab -window_id");
        rounds.run(s.repeats);
    }
    t.print();
    client.destroy(content);
    for (auto w : others) client.destroy(w);
}

// VmRSS of a process, in bytes.
double residentBytes(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) * 1024.0;
    return 0;
}

void sectionMemory(const Settings& s, Client& client, const Monitor& shared) {
    const PixelRect& m = shared.rect;
    const double frameBytes = double(m.width) * double(m.height) * 4;
    std::printf("== resident memory around a stream of %d x %d, in frames of that size (%.1f MB)\n", m.width,
                m.height, frameBytes / 1e6);
    xcb_window_t big = client.window(m.x, m.y, m.width, m.height, 0x808080);
    struct Case {
        const char* name;
        ContentFilter filter;
    };
    const Case cases[] = {{"window stream", ContentFilter::desktopIndependentWindow(big)},
                          {"display stream", ContentFilter::displayExcludingWindows(shared.id, {})}};
    std::printf("  %-16s %28s %28s\n", "", "this process: while / after", "X server: while / after");
    for (const auto& k : cases) {
        Painter painter({big}, s.fps);
        sleepFor(0.5);
        const double self0 = residentBytes(getpid()), x0 = residentBytes(s.xpid);
        auto q = std::make_shared<ManualMainQueue>();
        double selfWhile = 0, xWhile = 0;
        {
            X11CaptureService service(nullptr);
            StreamConfiguration c;
            c.width = m.width;
            c.height = m.height;
            c.minimumFrameIntervalTimescale = s.fps;
            auto stream = service.makeStream(k.filter, c, {});
            auto output = std::make_shared<TouchingOutput>();
            auto samples = std::make_shared<SerialQueue>("com.fernquay.panecast.capture.samples");
            (void)stream->addStreamOutput(output, StreamOutputType::screen, samples);
            if (Status st = run(*q, stream->startCapture()); !st) {
                std::fprintf(stderr, "panecast stream failed to start\n");
                continue;
            }
            sleepFor(s.seconds);
            selfWhile = residentBytes(getpid());
            xWhile = residentBytes(s.xpid);
            run(*q, stream->stopCapture());
        }
        sleepFor(1.0);
        const double selfAfter = residentBytes(getpid()), xAfter = residentBytes(s.xpid);
        std::printf("  %-16s %13.2f / %-13.2f %13.2f / %-13.2f\n", k.name, (selfWhile - self0) / frameBytes,
                    (selfAfter - self0) / frameBytes, (xWhile - x0) / frameBytes, (xAfter - x0) / frameBytes);
    }
    client.destroy(big);
}

void section4k(const Settings& s, Client& client, const Monitor& shared) {
    const PixelRect& m = shared.rect;
    std::printf("== %d x %d monitor, asked for %d fps, the whole screen animated\n", m.width, m.height, s.fps);
    xcb_window_t full = client.window(m.x, m.y, m.width, m.height, 0x808080);
    Table t;
    for (int r = 0; r < s.repeats; ++r) {
        Painter painter({full}, s.fps);
        Settings rs = s;
        rs.content = &painter;
        double base = baseline(rs);
        Sample ff = ffmpeg(rs, grabRect(m), base);
        Sample pl = panecast(rs, ContentFilter::displayExcludingWindows(shared.id, {}), m.width, m.height, base);
        t.add("ffmpeg x11grab", ff);
        t.add("panecast plain", pl);
        if (ff.fps() > 0) t.ratio("panecast fps / ffmpeg fps", pl.fps() / ff.fps());
        // ffmpeg reads at every tick whether the screen changed or not; Panecast sends only
        // changed frames, so its rate is bounded by the repaints there were.
        if (pl.paintedPerSecond() > 0)
            t.ratio("panecast fps / repaints of the screen meanwhile", pl.fps() / pl.paintedPerSecond());
        if (ff.cpuPerFrame() > 0) t.ratio("panecast / ffmpeg (CPU per frame)", pl.cpuPerFrame() / ff.cpuPerFrame());
    }
    t.print();
    client.destroy(full);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    std::string sections = "still,animated,window";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") s.seconds = std::atof(argv[i + 1]);
        else if (a == "--warmup") s.warmup = std::atof(argv[i + 1]);
        else if (a == "--repeats") s.repeats = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--fps") s.fps = std::atoi(argv[i + 1]);
        else if (a == "--sections") sections = argv[i + 1];
        else if (a == "--xserver-pid") s.xpid = std::atoi(argv[i + 1]);
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "DISPLAY is not set (bench/run-capture-bench.sh starts a virtual desktop)\n");
        return 2;
    }
    if (!s.xpid) s.xpid = xServerPid().value_or(0);
    if (!s.xpid) {
        std::fprintf(stderr, "cannot find the X server's process; pass --xserver-pid\n");
        return 2;
    }
    std::optional<Monitor> shared, other;
    {
        auto conn = X11CaptureConnection::open();
        if (!conn) return 2;
        for (const auto& m : X11DisplayStream::monitors(*conn.value())) {
            if (m.rect.x == 0 && m.rect.y == 0 && !shared) shared = Monitor{m.displayID, m.rect};
            else if (!other) other = Monitor{m.displayID, m.rect};
        }
    }
    if (!shared) {
        std::fprintf(stderr, "no monitor at +0+0\n");
        return 2;
    }
    const double floorMs = memcpyMsPerFrame(shared->rect.width, shared->rect.height);
    std::printf("X server pid %d; %d fps; %.1f s warm-up, then %.1f s measured; %d repeats; frame %d x %d\n", s.xpid,
                s.fps, s.warmup, s.seconds, s.repeats, shared->rect.width, shared->rect.height);
    std::printf("floor: memcpy of one frame %.3f ms (same run)\n\n", floorMs);
    Client client;
    auto has = [&](const char* name) { return ("," + sections + ",").find(std::string(",") + name + ",") != std::string::npos; };
    if (has("still")) sectionStill(s, client, *shared, other);
    if (has("animated")) sectionAnimated(s, client, *shared, other, floorMs);
    if (has("window")) sectionWindow(s, client, *shared);
    if (has("4k")) section4k(s, client, *shared);
    if (has("memory")) sectionMemory(s, client, *shared);
    return 0;
}
