#pragma once
// The application under test as a child process on a desktop of the test's own, and what the
// tests read from its output window's pixels.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QRect>

namespace panecast::sharing {

using Clock = std::chrono::steady_clock;

// Polls `done` every few milliseconds until it holds or `seconds` pass; returns whether it held.
bool eventually(const std::function<bool()>& done, double seconds);

// One "[panecast] trace ..." line of the application, as read by the test.
struct TraceLine {
    Clock::time_point at;
    std::string state;   // the status message: 稼働中, 停止中, 切替中…
    std::string active;  // "display N", "window N" or "none"
    std::map<std::string, std::uint64_t> counters;  // shown, incomplete, stale, staleDrawn, idleDrawn, ...

    std::uint64_t counter(const std::string& name) const;
    static std::optional<TraceLine> parse(const std::string& line, Clock::time_point at);
};

// Folders the application reads and writes: XDG_CONFIG_HOME, XDG_RUNTIME_DIR and XDG_CACHE_HOME,
// fresh for each test and removed with it.
class AppHome {
public:
    AppHome();
    ~AppHome();
    AppHome(const AppHome&) = delete;
    AppHome& operator=(const AppHome&) = delete;

    std::string config() const { return dir_ + "/config"; }
    std::string runtime() const { return dir_ + "/runtime"; }
    std::string cache() const { return dir_ + "/cache"; }
    // Writes the settings file the application reads at launch.
    void writeSettings(const std::string& content) const;

private:
    std::string dir_;
};

// The real application, started with its trace on and its standard output and error read line
// by line as they come. Ended (SIGTERM, then SIGKILL) and reaped when the handle goes.
class AppProcess {
public:
    struct Options {
        std::string display;
        std::string busAddress;
        const AppHome* home = nullptr;
        std::vector<std::string> args;
    };

    static std::unique_ptr<AppProcess> start(const Options& options);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Its exit status, once it has ended within `seconds` (-1 for a signal).
    std::optional<int> waitForExit(double seconds);
    bool running();

    std::vector<std::string> lines() const;
    std::vector<TraceLine> traces() const;
    std::optional<TraceLine> lastTrace() const;
    // The first trace line at or after index `from` of traces() that satisfies `match`.
    std::optional<TraceLine> waitForTrace(const std::function<bool(const TraceLine&)>& match, double seconds,
                                          std::size_t from = 0);
    bool waitForLine(const std::string& containing, double seconds);
    // Everything it wrote so far, for failure messages.
    std::string transcript() const;

private:
    AppProcess() = default;
    void readLoop(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::atomic<bool> stopReading_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<TraceLine> traces_;
};

// Where a monitor's picture lands in the output's content: scaled to fit with its aspect kept,
// centred on black.
struct PictureMapping {
    QSize source;   // the monitor's size
    QSize content;  // the output's content size

    double scale() const;
    QRectF picture() const;
    // A point of the monitor (relative to its top left) in content coordinates.
    QPoint toContent(QPointF sourcePoint) const;
    // A content point back on the monitor.
    QPointF toSource(QPointF contentPoint) const;
};

// Colours the tests tell apart. `border` is the overlay's green ring; `green` and `red` are test
// windows; `grey` is the placeholder's text.
enum class Hue { black, red, green, border, grey, other };
Hue hueOf(QRgb pixel);
const char* hueName(Hue hue);
// The hue most pixels of a small patch around `centre` share, `other` without a clear majority.
Hue patchHue(const QImage& image, QPoint centre, int radius = 2);
// How many pixels of `image` inside `rect` have `hue`.
int countHue(const QImage& image, const QRect& rect, Hue hue);

// The output's placeholder: black with its grey text, nothing red of a source.
bool showsPlaceholder(const QImage& image);

// Saves an image for a failure message; returns the file's path.
std::string saveForInspection(const QImage& image, const std::string& what);

}  // namespace panecast::sharing
