#pragma once
// The real application on a test desktop, with its session trace on (PANECAST_TRACE=1). What it
// does is read back from its own output: the trace lines, its "[panecast]" lines and, on request,
// the places of its widgets, so that a test can click them like a user.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Desktop.h"

namespace panecast::e2e {

// One "[panecast] trace state=..." line.
struct Trace {
    std::string state;   // the status message, "稼働中"
    std::string active;  // "display 123", "window 4194307" or "none"
    std::uint64_t shown = 0, incomplete = 0, stale = 0, unavailable = 0, staleDrawn = 0, idleDrawn = 0;
    std::uint64_t drawn = 0;   // frames the output window drew
    std::uint64_t hidden = 0;     // 1 in hidden mode
    std::uint64_t refreshed = 0;  // refreshes of the source lists completed

    static std::optional<Trace> parse(const std::string& line);
    bool activeIs(const std::string& kind, std::uint32_t id) const { return active == kind + " " + std::to_string(id); }
};

std::string describe(const Trace& t);

// One "[panecast] trace widget ..." line.
struct Widget {
    int x = 0, y = 0, width = 0, height = 0;
    std::string top, name, type, text;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// The status messages of the session states.
namespace state {
inline const std::string stopped = "停止中";
inline const std::string running = "稼働中";
inline const std::string streamStopped = "画面共有が停止しました";
inline const std::string waitingForSource = "ソース待ち";
}  // namespace state

class App {
public:
    struct Options {
        std::map<std::string, std::string> environment;  // added to the desktop's
        std::vector<std::string> removedEnvironment;
        std::string user;                                 // run as this user (runuser) when set
        std::string name = "panecast";                    // the log is DIR/NAME.log
    };
    App(const Desktop& desktop, Options options);
    explicit App(const Desktop& desktop) : App(desktop, Options{}) {}
    ~App();

    // The pid of the application itself (not of runuser).
    pid_t pid();
    Process& process() { return *process_; }
    const std::string& logPath() const { return logPath_; }

    std::string log() const;
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& text) const;
    bool waitForText(const std::string& text, double seconds) const;

    std::vector<Trace> traces() const;
    std::optional<Trace> lastTrace() const;
    // Waits for a trace line, written from now on, that `holds`; the last one seen when none did.
    bool waitForTrace(const std::function<bool(const Trace&)>& holds, double seconds, Trace* seen = nullptr) const;
    bool waitForState(const std::string& status, double seconds, Trace* seen = nullptr) const;
    // Waits for a trace line written more than a second from now: its main loop has gone on past
    // what it was doing and any timer it had started, before a check that something did not happen.
    bool caughtUp(double seconds = 30) const;

    // Asks for the places of the visible widgets and menu items (SIGUSR2) and reads them.
    std::vector<Widget> widgets();
    // Asks again until one widget matches or `seconds` pass.
    std::optional<Widget> waitForWidget(const std::function<bool(const Widget&)>& matches, double seconds);

    // Sanitizer and crash reports in the log, empty when there are none.
    std::string problems() const;

private:
    const Desktop& desktop_;
    std::string logPath_;
    std::unique_ptr<Process> process_;
    pid_t appPid_ = -1;
};

}  // namespace panecast::e2e
