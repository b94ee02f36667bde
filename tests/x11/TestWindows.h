#pragma once
// Test windows of known colours (tests/tools/panecast-testwindow), started as child processes
// and killed when the handle goes; plus running the other small programs the desktop tests use.

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace panecast::testing {

// A program of tests/tools: from PANECAST_TOOLS_DIR where the suite defines it, else next to
// the running test (build/tests/<suite>/ beside build/tests/tools/).
inline std::string toolPath(const std::string& name) {
#ifdef PANECAST_TOOLS_DIR
    return std::string(PANECAST_TOOLS_DIR) + "/" + name;
#else
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string dir(self, std::size_t(n));
    dir.resize(dir.find_last_of('/'));
    return dir + "/../tools/" + name;
#endif
}

// This process's environment with DISPLAY replaced (when `display` is not empty).
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::string& display) {
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!display.empty() && entry.rfind("DISPLAY=", 0) == 0) continue;
            strings_.push_back(entry);
        }
        if (!display.empty()) strings_.push_back("DISPLAY=" + display);
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Runs a program to its end (on `display`, else on $DISPLAY); its exit status, or -1 when it
// could not start.
inline int runProgram(const std::vector<std::string>& argv, const std::string& display = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ChildEnvironment env(display);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.get()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestWindow {
public:
    // Starts panecast-testwindow with `args` (on `display`, else on $DISPLAY) and waits (up to
    // 5 s) until it is mapped. Throws when it does not come up.
    static std::unique_ptr<TestWindow> start(const std::vector<std::string>& args, const std::string& display = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string path = toolPath("panecast-testwindow");
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ChildEnvironment env(display);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env.get());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + path);
        }
        auto w = std::unique_ptr<TestWindow>(new TestWindow(pid));
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
            char buf[64];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, std::size_t(n));
        }
        close(fds[0]);
        w->window = xcb_window_t(std::strtoul(line.c_str(), nullptr, 16));
        if (w->window == 0) throw std::runtime_error("the test window did not come up");
        return w;
    }

    ~TestWindow() { stop(); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Ends the process and reaps it.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    xcb_window_t window = 0;

private:
    explicit TestWindow(pid_t p) : pid(p) {}
};

}  // namespace panecast::testing
