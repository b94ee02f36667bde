#pragma once
// A virtual X desktop of its own for one end-to-end test (the suites' one PrivateDesktop: Xvfb
// with the monitors LEFT (primary, 1920 x 1080 at 0,0) and RIGHT (1920 x 1080 at 1920,0), a
// session bus, openbox and a tray). Commands and programs run on it with its environment.
// Stopped and removed when the handle goes.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/PrivateDesktop.h"

namespace panecast::e2e {

// Where the programs under test are, as the build tells (overridable through the environment).
std::string appPath();                           // PANECAST_E2E_APP
std::string toolPath(const std::string& name);   // PANECAST_E2E_TOOLS_DIRS, ':'-separated
std::string sourceDir();                         // PANECAST_SOURCE_DIR

std::string shellQuote(const std::string& text);

class Desktop {
public:
    // Starts one, with the window manager `windowManager` (a testbed.sh name; its default when
    // empty); null with the reason in `error` when it does not come up.
    static std::unique_ptr<Desktop> start(std::string* error, const std::string& windowManager = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& dir() const { return desktop_->dir(); }
    // Leaves its folder (the logs) in place when it stops.
    void keep() { desktop_->keep(); }
    const std::string& display() const { return desktop_->display; }
    // The GNOME Wayland testbed: programs of the session run as its user through runAs().
    bool isGnome() const { return !desktop_->runAs.empty(); }
    const std::string& runAs() const { return desktop_->runAs; }
    const std::string& configHome() const { return desktop_->environment().at("XDG_CONFIG_HOME"); }
    const std::map<std::string, std::string>& environment() const { return desktop_->environment(); }
    // The environment as NAME=value entries for exec, on top of the test's own.
    std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& extra = {},
                                                const std::vector<std::string>& removed = {}) const;

    // Runs a shell command on this desktop; its exit status (-1 when it could not run).
    int run(const std::string& command) const;
    // Its standard output, trailing white space removed.
    std::string output(const std::string& command) const;

    // The pid of one of the desktop's own processes ("xvfb", "openbox", ...); -1 when unknown.
    pid_t pidOf(const std::string& name) const;

private:
    explicit Desktop(std::unique_ptr<testing::PrivateDesktop> desktop) : desktop_(std::move(desktop)) {}
    std::unique_ptr<testing::PrivateDesktop> desktop_;
};

// A child process with its output in a file. Killed (its whole process group) when it goes.
class Process {
public:
    struct Options {
        std::vector<std::string> environment;  // NAME=value, the whole environment
        std::string outputPath;                // standard output and error; /dev/null when empty
        bool pipeInput = false;                // a pipe to its standard input, else /dev/null
    };
    Process(const std::vector<std::string>& argv, Options options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status (or 128 + signal) once it ended within `seconds`.
    std::optional<int> waitExit(double seconds);
    void signal(int sig) const;
    // Ends it: SIGTERM, then SIGKILL after `graceSeconds`.
    void stop(double graceSeconds = 5.0);
    // Writes one line to its standard input (with pipeInput).
    bool send(const std::string& line);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
};

// Polls `done` every 50 ms until it holds or `seconds` pass; whether it held.
bool waitUntil(const std::function<bool()>& done, double seconds);
void sleepFor(double seconds);

// The whole text of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content);

}  // namespace panecast::e2e
