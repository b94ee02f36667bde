/*
 * Runs the application as a child process for the tests and reads back what it prints and what its
 * window shows. Starting a child builds its environment, joins its output to a pipe and leaves a
 * reader thread to split that into lines and parsed traces. The thread and the test share both
 * lists under one mutex, and a condition variable wakes the waiting calls. The folders handed to a
 * child must exist before it starts. The picture helpers stand apart: they map points between a
 * monitor and the scaled output and sort pixels into a few hues.
 */
#include "SharingHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace panecast::sharing {

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// The condition is tried before the clock is read, so even a limit of 0 gives it one attempt. A
// slow condition can overrun the limit, since time is checked only between attempts.
bool eventually(const std::function<bool()>& done, double seconds) {
    const auto start = Clock::now();
    while (true) {
        if (done()) return true;
        if (secondsSince(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- trace lines ----

std::uint64_t TraceLine::counter(const std::string& name) const {
    // A counter the line did not carry reads as 0, the same as one reported as 0.
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
}

// The marker may stand anywhere in the line, so text before it is ignored. A line without the
// marker or without " active=" gives nullopt, which is how ordinary output is told from traces.
std::optional<TraceLine> TraceLine::parse(const std::string& line, Clock::time_point at) {
    static const std::string prefix = "[panecast] trace state=";
    const auto begin = line.find(prefix);
    if (begin == std::string::npos) return std::nullopt;
    const std::string rest = line.substr(begin + prefix.size());
    const auto activeAt = rest.find(" active=");
    if (activeAt == std::string::npos) return std::nullopt;
    TraceLine t;
    t.at = at;
    t.state = rest.substr(0, activeAt);
    // 8 is the length of " active=", leading blank included.
    const std::string tail = rest.substr(activeAt + 8);
    // The active source holds a blank ("display 7"); the counters follow as name=number.
    static const std::regex counter(R"( ([A-Za-z]+)=([0-9]+))");
    auto first = std::sregex_iterator(tail.begin(), tail.end(), counter);
    // The active source ends where the first counter begins. In "display 7 shown=12 stale=0" the
    // first match is at position 9, leaving "display 7"; the 7 is no counter because no name and
    // equals sign precede it. With no counters the whole tail is the source.
    t.active = first == std::sregex_iterator() ? tail : tail.substr(0, std::size_t(first->position()));
    for (auto it = first; it != std::sregex_iterator(); ++it)
        t.counters[(*it)[1].str()] = std::strtoull((*it)[2].str().c_str(), nullptr, 10);
    return t;
}

// ---- the application's folders ----

AppHome::AppHome() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dirTemplate[] = "/tmp/panecast-sharing.XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(cache());
    // The mode left by create_directories depends on the umask, while the XDG rules want a runtime
    // directory open to its owner alone; hence the explicit 0700 afterwards.
    std::filesystem::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
}

AppHome::~AppHome() {
    // The overload taking an error code does not report a failed removal by throwing, which in a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// content is written out before a launch that follows.
void AppHome::writeSettings(const std::string& content) const {
    std::filesystem::create_directories(config() + "/panecast");
    std::ofstream(config() + "/panecast/panecast.conf") << content;
}

// ---- the application ----

std::unique_ptr<AppProcess> AppProcess::start(const Options& options) {
    std::vector<std::string> env;
    // Inherited values are dropped first so that no variable appears twice. The trailing "=" makes
    // each a match on the full name. WAYLAND_DISPLAY is not put back, so the child sees only the X
    // display.
    const std::vector<std::string> replaced = {"DISPLAY=",         "DBUS_SESSION_BUS_ADDRESS=", "XDG_CONFIG_HOME=",
                                               "XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=",           "PANECAST_TRACE=",
                                               "XDG_SESSION_TYPE=", "WAYLAND_DISPLAY="};
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool drop = std::any_of(replaced.begin(), replaced.end(),
                                [&](const std::string& p) { return entry.rfind(p, 0) == 0; });
        if (!drop) env.push_back(entry);
    }
    env.push_back("DISPLAY=" + options.display);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + options.busAddress);
    env.push_back("XDG_CONFIG_HOME=" + options.home->config());
    env.push_back("XDG_RUNTIME_DIR=" + options.home->runtime());
    env.push_back("XDG_CACHE_HOME=" + options.home->cache());
    env.push_back("XDG_SESSION_TYPE=x11");
    env.push_back("PANECAST_TRACE=1");
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so nothing may be added to it from here until
    // the spawn; a reallocation could move the text. The same holds for `args` and `argv` below.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string path = PANECAST_APP_PATH;
    std::vector<std::string> args{path};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of this child and of others spawned
    // later. The copies made by dup2 as 1 and 2 lose the flag and stay open in the child.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    auto app = std::unique_ptr<AppProcess>(new AppProcess());
    int rc = posix_spawn(&app->pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the reader would never see end of file.
    close(fds[1]);
    // posix_spawn returns the error number itself, so the message is made from `rc` and not from
    // errno.
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
    // The thread takes over the read end and closes it when its loop ends. The raw pointer stays
    // valid because the object cannot be copied or moved and its destructor joins the thread.
    app->reader_ = std::thread([raw = app.get(), fd = fds[0]] { raw->readLoop(fd); });
    return app;
}

AppProcess::~AppProcess() {
    if (!waitForExit(0)) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(5)) {
            ::kill(pid_, SIGKILL);
            waitForExit(5);
        }
    }
    // Set only after the attempts to end the child, so that its last output is still drained and
    // it cannot block on a full pipe while shutting down.
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
}

void AppProcess::readLoop(int fd) {
    std::string pending;
    char buffer[4096];
    while (true) {
        // The 50 ms timeout lets the loop notice `stopReading_` even when the pipe stays open, for
        // instance because a process started by the child inherited it. The flag is looked at only
        // when nothing is waiting to be read.
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready == 0) {
            if (stopReading_) break;
            continue;
        }
        if (ready < 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        // One time stands for every line completed by this read: it is when the text arrived here,
        // not when the application wrote it.
        const auto at = Clock::now();
        pending.append(buffer, std::size_t(n));
        std::size_t eol;
        std::lock_guard lock(mutex_);
        // A read may end in the middle of a line; the remainder waits in `pending` and is recorded
        // once its newline arrives.
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (auto t = TraceLine::parse(line, at)) traces_.push_back(*t);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    ::close(fd);
}

std::optional<int> AppProcess::waitForExit(double seconds) {
    // A child can be reaped only once, so the status is kept and later calls answer from it.
    if (status_) return status_;
    const auto start = Clock::now();
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (r < 0) return std::nullopt;
        // Checked after waitpid, so 0 seconds means a single look without sleeping.
        if (secondsSince(start) >= seconds) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool AppProcess::running() { return !waitForExit(0); }

// Hands out a copy, because the reader may append to the list as soon as the lock is released.
std::vector<std::string> AppProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<TraceLine> AppProcess::traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
}

std::optional<TraceLine> AppProcess::lastTrace() const {
    std::lock_guard lock(mutex_);
    if (traces_.empty()) return std::nullopt;
    return traces_.back();
}

// Traces already recorded count too, and each wake-up searches again from `from`. Pass the size of
// traces() taken before an action to skip older ones. `match` runs with the mutex held, so it must
// not call lines(), traces() or the like on this object, which would deadlock.
std::optional<TraceLine> AppProcess::waitForTrace(const std::function<bool(const TraceLine&)>& match, double seconds,
                                                  std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<TraceLine> found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        for (std::size_t i = from; i < traces_.size(); ++i) {
            if (match(traces_[i])) {
                found = traces_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

bool AppProcess::waitForLine(const std::string& containing, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(containing) != std::string::npos; });
    });
}

std::string AppProcess::transcript() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    // The once-a-second lines of a long wait say little; the last forty are enough.
    const std::size_t first = lines_.size() > 40 ? lines_.size() - 40 : 0;
    for (std::size_t i = first; i < lines_.size(); ++i) out << "  | " << lines_[i] << "\n";
    return out.str();
}

// ---- pictures ----

double PictureMapping::scale() const {
    if (source.isEmpty()) return 0;
    return std::min(double(content.width()) / source.width(), double(content.height()) / source.height());
}

// Centres the scaled size. For 1600x800 in 800x600 it is 800x400 at (0, 100), with 100 rows of
// black above and below.
QRectF PictureMapping::picture() const {
    const double s = scale();
    const QSizeF size(source.width() * s, source.height() * s);
    return QRectF(QPointF((content.width() - size.width()) / 2, (content.height() - size.height()) / 2), size);
}

QPoint PictureMapping::toContent(QPointF sourcePoint) const {
    const QRectF p = picture();
    const double s = scale();
    // With that mapping, (100, 40) lands on (50, 120). Rounding down also holds for negative
    // results, where a plain cast would round towards zero.
    return QPoint(int(std::floor(p.x() + sourcePoint.x() * s)), int(std::floor(p.y() + sourcePoint.y() * s)));
}

// Undoes toContent() except for its rounding. Needs a scale above 0, so neither size may be empty.
QPointF PictureMapping::toSource(QPointF contentPoint) const {
    const QRectF p = picture();
    const double s = scale();
    return QPointF((contentPoint.x() - p.x()) / s, (contentPoint.y() - p.y()) / s);
}

Hue hueOf(QRgb pixel) {
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    const int high = std::max({r, g, b}), low = std::min({r, g, b});
    // The order of the tests matters: a pixel whose channels are all below 40 is black whatever
    // its tint.
    if (high < 40) return Hue::black;
    if (r > 180 && g < 80 && b < 80) return Hue::red;
    // The ring's own blue is 89, so it misses this test and reaches the next; a similar green with
    // blue below 80 counts as `green`.
    if (g > 180 && r < 80 && b < 80) return Hue::green;
    // The overlay's ring is #34C759.
    if (std::abs(r - 0x34) < 40 && std::abs(g - 0xC7) < 40 && std::abs(b - 0x59) < 40) return Hue::border;
    if (high - low < 25) return Hue::grey;
    return Hue::other;
}

const char* hueName(Hue hue) {
    switch (hue) {
        case Hue::black: return "black";
        case Hue::red: return "red";
        case Hue::green: return "green";
        case Hue::border: return "border green";
        case Hue::grey: return "grey";
        case Hue::other: return "other";
    }
    return "?";
}

Hue patchHue(const QImage& image, QPoint centre, int radius) {
    std::map<Hue, int> votes;
    int total = 0;
    for (int y = centre.y() - radius; y <= centre.y() + radius; ++y) {
        for (int x = centre.x() - radius; x <= centre.x() + radius; ++x) {
            // Pixels beyond the edge are left out of the total as well, so a patch at a corner is
            // judged by the part inside.
            if (!image.valid(x, y)) continue;
            ++votes[hueOf(image.pixel(x, y))];
            ++total;
        }
    }
    // A hue needs four fifths of the votes: with radius 2 that is 20 of 25 pixels. Two hues cannot
    // both reach it, so the order of the map does not matter.
    for (const auto& [hue, n] : votes)
        if (total > 0 && n * 5 >= total * 4) return hue;
    return Hue::other;
}

int countHue(const QImage& image, const QRect& rect, Hue hue) {
    // Clipping keeps the scan line reads inside the image; a rectangle wholly outside gives 0.
    const QRect r = rect.intersected(image.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        // Reads each pixel as a 32-bit QRgb, so the image must be in a 32-bit format laid out that
        // way.
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) n += hueOf(line[x]) == hue;
    }
    return n;
}

bool showsPlaceholder(const QImage& image) {
    // A single red pixel rules the placeholder out, and an all-black image fails for want of grey.
    // White counts as grey here, since hueOf() looks only at the spread of the channels.
    return !image.isNull() && countHue(image, image.rect(), Hue::red) == 0 && countHue(image, image.rect(), Hue::grey) > 100;
}

std::string saveForInspection(const QImage& image, const std::string& what) {
    // Turns the label into a plain file name: "after stop/1" becomes "after-stop-1". The process
    // id keeps test programs running side by side apart, while the same label within one program
    // overwrites its earlier picture.
    std::string name = what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    const std::string path = std::filesystem::temp_directory_path().string() + "/panecast-sharing-" + name + "-" +
                             std::to_string(::getpid()) + ".png";
    image.save(QString::fromStdString(path));
    return path;
}

}  // namespace panecast::sharing
