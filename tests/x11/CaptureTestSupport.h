#pragma once
// Helpers of the capture suites: coloured windows made with xcb directly, a frame collector,
// a delegate that records stops, pumping a manual main queue while capture threads work, and a
// private Xvfb for tests that change the whole screen (monitors, wallpaper).

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "X11TestSupport.h"
#include "desktop/XProbe.h"
#include "platform/CaptureService.h"
#include "support/ManualMainQueue.h"
#include "support/Task.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11Monitors.h"

extern char** environ;

namespace panecast::testing {

// Runs the manual queue until `done` holds or `seconds` pass (capture threads post to it).
inline bool pumpQueue(ManualMainQueue& q, const std::function<bool()>& done, double seconds = 30.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        q.runUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs a task to its end on the manual queue.
template <class T>
T runTask(ManualMainQueue& q, Task<T> task, double seconds = 30.0) {
    task.startInPlace();
    EXPECT_TRUE(pumpQueue(q, [&] { return task.isDone(); }, seconds)) << "the task did not finish";
    return task.result();
}

// 0xRRGGBB of a BGRA pixel.
inline std::uint32_t rgbAt(const PixelBuffer& b, int x, int y) {
    const std::uint8_t* p = b.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(b.bytesPerRow()) +
                            static_cast<std::size_t>(x) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
inline std::uint8_t alphaAt(const PixelBuffer& b, int x, int y) {
    return b.data()[static_cast<std::size_t>(y) * static_cast<std::size_t>(b.bytesPerRow()) +
                    static_cast<std::size_t>(x) * 4 + 3];
}

// A connection of the test's own for making windows.
class XClient {
public:
    explicit XClient(const char* display = nullptr) : display_(display ? display : "") {
        conn = xcb_connect(display, nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    }
    ~XClient() { xcb_disconnect(conn); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    // A window of one colour, painted by the server itself on every expose. Override-redirect
    // windows land exactly where asked; managed ones where the window manager puts them.
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb, bool overrideRedirect = true) {
        xcb_window_t id = xcb_generate_id(conn);
        std::uint32_t values[] = {rgb, overrideRedirect ? 1u : 0u};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(conn, id);
        sync();
        waitMapped(id, !overrideRedirect);
        return id;
    }

    // Waits until the window is viewable and, when a window manager manages it, framed; then
    // a round trip through the manager lets it finish placing and decorating it.
    void waitMapped(xcb_window_t id, bool managed) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const bool framed = managed && windowManagerRuns();
        while (std::chrono::steady_clock::now() < end) {
            auto* a = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, id), nullptr);
            bool done = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            if (done && framed) {
                auto* t = xcb_query_tree_reply(conn, xcb_query_tree(conn, id), nullptr);
                done = t && t->parent != screen->root;
                std::free(t);
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (framed) XProbe(name()).windowManagerRoundTrip();
        sync();
    }

    // The display this client was opened on; empty for $DISPLAY.
    std::string name() const { return display_; }

    bool windowManagerRuns() {
        auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 24, "_NET_SUPPORTING_WM_CHECK"), nullptr);
        if (!atom) return false;
        auto* r = xcb_get_property_reply(conn, xcb_get_property(conn, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                                         nullptr);
        const bool runs = r && xcb_get_property_value_length(r) >= 4;
        std::free(r);
        std::free(atom);
        return runs;
    }

    void paint(xcb_window_t id, std::uint32_t rgb) {
        xcb_change_window_attributes(conn, id, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(conn, 0, id, 0, 0, 0, 0);
        xcb_flush(conn);
    }

    void moveResize(xcb_window_t id, int x, int y, int w, int h) {
        std::uint32_t v[] = {std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h)};
        xcb_configure_window(conn, id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
        sync();
    }

    void destroy(xcb_window_t id) {
        xcb_destroy_window(conn, id);
        sync();
    }

    // Where a window's top-left corner is on the root.
    std::pair<int, int> rootPosition(xcb_window_t id) {
        auto* r = xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, id, screen->root, 0, 0), nullptr);
        std::pair<int, int> p{r ? r->dst_x : 0, r ? r->dst_y : 0};
        std::free(r);
        return p;
    }

    // Every monitor: name, display number and rectangle.
    struct Monitor {
        std::string name;
        std::uint32_t displayID = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::vector<Monitor> monitors() {
        std::vector<Monitor> out;
        auto* r = xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, screen->root, 1), nullptr);
        if (!r) return out;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
            auto* n = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, it.data->name), nullptr);
            std::string s(xcb_get_atom_name_name(n), std::size_t(xcb_get_atom_name_name_length(n)));
            std::free(n);
            out.push_back(Monitor{s, monitorDisplayNumber(s), it.data->x, it.data->y, it.data->width,
                                  it.data->height});
        }
        std::free(r);
        return out;
    }
    std::optional<Monitor> monitorNamed(const std::string& name) {
        for (auto& m : monitors())
            if (m.name == name) return m;
        return std::nullopt;
    }

    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;

private:
    std::string display_;
};

// Collects the frames a stream delivers, on the sample queue.
class FrameCollector final : public CaptureStreamOutput {
public:
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer buffer, StreamOutputType type) override {
        std::lock_guard lock(mutex_);
        if (type != StreamOutputType::screen) return;
        ++count_;
        last_ = buffer;
        if (keepAll) all_.push_back(buffer);
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::optional<SampleBuffer> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        count_ = 0;
        last_.reset();
        all_.clear();
    }
    std::vector<SampleBuffer> all() const {
        std::lock_guard lock(mutex_);
        return all_;
    }
    bool keepAll = false;

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::optional<SampleBuffer> last_;
    std::vector<SampleBuffer> all_;
};

class StopRecorder final : public CaptureStreamDelegate {
public:
    void streamDidStopWithError(CaptureStream&, const PlatformError& error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
    }
    std::vector<PlatformError> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PlatformError> errors_;
};

// A private Xvfb (one 1920x1080 monitor named "SOLO" plus whatever a test adds), for tests
// that change what every client of the server sees. Stopped and reaped when it goes.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "2560x1080x24", "-nolisten", "tcp",
                                      "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[16];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, std::size_t(n));
        }
        close(fds[0]);
        if (!number.empty() && number.back() == '\n') number.pop_back();
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // Runs xrandr against this server.
    int xrandr(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"xrandr", "-display", name_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xrandr", nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace panecast::testing
