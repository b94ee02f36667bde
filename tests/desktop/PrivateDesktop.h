#pragma once
// The one way the desktop suites start a virtual X desktop of their own: scripts/testbed.sh in a
// temporary folder (Xvfb with the monitors LEFT, the primary, 1920 x 1080 at 0,0 and RIGHT beside
// it, a session bus, a window manager, openbox unless asked otherwise, and a tray). Stopped, reaped and removed when the handle goes.
// Window manager "gnome" gives the headless GNOME Wayland session instead (its programs run as
// its own user through `runAs`).
//
// A test that moves the pointer, clicks, drags, grabs keys or owns bus names must not share its
// desktop with tests running beside it, or each takes the other's input. Such suites either
// start a PrivateDesktop of their own (programs the test launches are pointed at it), or, when
// the test's own Qt application must live on it, name themselves with runOnPrivateDesktop(): the
// whole test program then runs on one private desktop, started before any Qt application
// exists (ctest runs each test as a program of its own, so each gets its own desktop); that is
// in desktop/PrivateDesktopSuites.h.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <memory>
#include <string>

namespace panecast::testing {

class PrivateDesktop {
public:
    // Starts one, with the window manager `windowManager` (a testbed.sh name; its default when
    // empty); null (with the reason in `error`) when it does not come up.
    static std::unique_ptr<PrivateDesktop> start(std::string* error = nullptr, const std::string& windowManager = {}) {
        char dirTemplate[] = "/tmp/panecast-private-desktop.XXXXXX";
        if (!::mkdtemp(dirTemplate)) {
            if (error) *error = "mkdtemp failed";
            return nullptr;
        }
        std::unique_ptr<PrivateDesktop> d(new PrivateDesktop(dirTemplate));
        ::chmod(d->dir_.c_str(), 0755);  // a test may run the application as another user
        const std::string command =
            quote(testbedScript()) + " start " + quote(d->dir_) + (windowManager.empty() ? "" : " " + quote(windowManager)) +
            " >" + quote(d->dir_ + "/start.log") + " 2>&1";
        if (std::system(command.c_str()) != 0) {
            if (error) *error = "testbed.sh start failed: " + readAll(d->dir_ + "/start.log");
            d->keep_ = true;
            return nullptr;
        }
        std::ifstream env(d->dir_ + "/env");
        for (std::string line; std::getline(env, line);) {
            const std::string prefix = "export ";
            const auto eq = line.find('=');
            if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            // printf %q quotes only what needs it; the values here are plain paths and ":N".
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
            d->environment_[line.substr(prefix.size(), eq - prefix.size())] = value;
        }
        d->display = d->variable("DISPLAY");
        d->busAddress = d->variable("DBUS_SESSION_BUS_ADDRESS");
        d->runAs = d->variable("PANECAST_TESTBED_RUN_AS");
        if (windowManager == "gnome" ? d->runAs.empty() || d->variable("WAYLAND_DISPLAY").empty() : d->display.empty()) {
            if (error) *error = "the private desktop wrote no " + std::string(windowManager == "gnome" ? "WAYLAND_DISPLAY" : "DISPLAY");
            return nullptr;
        }
        return d;
    }

    ~PrivateDesktop() {
        std::system((quote(testbedScript()) + " stop " + quote(dir_) + " >/dev/null 2>&1").c_str());
        if (!keep_ && !std::getenv("PANECAST_E2E_KEEP")) std::system(("rm -rf " + quote(dir_)).c_str());
    }
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    std::string display;     // ":5" (empty on the GNOME Wayland testbed)
    std::string busAddress;  // its own session bus
    // On the GNOME Wayland testbed: the wrapper that runs a command as its user in its session.
    std::string runAs;

    // The folder it runs in (its logs, pids and env file).
    const std::string& dir() const { return dir_; }
    // Leaves the folder in place when the desktop stops (as PANECAST_E2E_KEEP=1 does for all).
    void keep() { keep_ = true; }
    // Everything its env file exports: DISPLAY, the bus, the XDG folders.
    const std::map<std::string, std::string>& environment() const { return environment_; }
    std::string variable(const std::string& name) const {
        auto it = environment_.find(name);
        return it == environment_.end() ? std::string() : it->second;
    }

    // scripts/testbed.sh of the tree the tests were built from (PANECAST_SOURCE_DIR overrides).
    static std::string testbedScript() {
        if (const char* dir = std::getenv("PANECAST_SOURCE_DIR"); dir && *dir) return std::string(dir) + "/scripts/testbed.sh";
#ifdef PANECAST_SOURCE_DIR
        return std::string(PANECAST_SOURCE_DIR) + "/scripts/testbed.sh";
#else
        return "scripts/testbed.sh";
#endif
    }

    static std::string quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    // The desktop this test program runs on when it asked for one (runOnPrivateDesktop), started
    // on first use otherwise; it lasts until the program ends, so that a Qt application on it
    // never sees its X server go away. Null with the reason in `error` when it cannot start.
    static PrivateDesktop* forThisProgram(std::string* error = nullptr) {
        auto& slot = programDesktop();
        if (!slot) {
            std::string why;
            slot = start(&why);
            if (!slot) programDesktopError() = why;
        }
        if (!slot && error) *error = programDesktopError();
        return slot.get();
    }

private:
    explicit PrivateDesktop(std::string dir) : dir_(std::move(dir)) {}
    static std::string readAll(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::unique_ptr<PrivateDesktop>& programDesktop() {
        static std::unique_ptr<PrivateDesktop> desktop;
        return desktop;
    }
    static std::string& programDesktopError() {
        static std::string error;
        return error;
    }

    std::string dir_;
    std::map<std::string, std::string> environment_;
    bool keep_ = false;
};

}  // namespace panecast::testing
