/*
 * Starts the application on a test desktop with its output going to a log file, then learns what
 * it does only by reading that log. No parsed state is kept: each query reads the file again, cuts
 * it into records and parses the ones it needs, so results grow as the application writes. The
 * waits repeat such a query until it holds or time runs out, and most count the records already
 * there first so that old ones can't satisfy them. Widget positions need a signal to the process
 * before they appear in the log. Destroying the object stops the process.
 */
#include "support/App.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace panecast::e2e {

namespace {

std::optional<std::uint64_t> field(const std::string& line, const std::string& name) {
    // The leading space makes the whole name match, so asking for "drawn" can't hit the end of a
    // longer name. A value that doesn't start with digits reads as 0; only a missing name gives
    // nullopt.
    const std::string key = " " + name + "=";
    const auto at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

// Lines of other threads may be written into the middle of a line; every record starts with
// "[panecast] " or a log subsystem, so cut a line there.
std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::size_t start = 0;
        while (true) {
            // Searching from start + 1 skips the marker the current piece begins with. "[panecast]
            // a[panecast] b" is cut at 12, giving "[panecast] a" and "[panecast] b"; text before a
            // first marker becomes a piece of its own.
            const auto next = line.find("[panecast] ", start + 1);
            if (next == std::string::npos) {
                out.push_back(line.substr(start));
                break;
            }
            out.push_back(line.substr(start, next - start));
            start = next;
        }
    }
    return out;
}

}  // namespace

std::optional<Trace> Trace::parse(const std::string& line) {
    static const std::string prefix = "[panecast] trace state=";
    const auto at = line.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const std::string rest = line.substr(at + prefix.size());
    const auto activeAt = rest.find(" active=");
    const auto shownAt = rest.find(" shown=");
    // State and active may contain spaces, so they are taken from between the markers instead of
    // through field(). The order check keeps the length computed below from wrapping round.
    if (activeAt == std::string::npos || shownAt == std::string::npos || shownAt < activeAt) return std::nullopt;
    Trace t;
    t.state = rest.substr(0, activeAt);
    // 8 is the length of " active=". For "X active=display 123 shown=5" the markers are at 1 and
    // 20, so 20 - 1 - 8 = 11 characters are taken: "display 123".
    t.active = rest.substr(activeAt + 8, shownAt - activeAt - 8);
    // Keeps the space before "shown=", which field() needs, and leaves the free text out of the
    // search for counters. A counter that is absent stays 0 and doesn't reject the line.
    const std::string numbers = rest.substr(shownAt);
    auto take = [&](const char* name, std::uint64_t& into) {
        if (auto v = field(numbers, name)) into = *v;
    };
    take("shown", t.shown);
    take("incomplete", t.incomplete);
    take("stale", t.stale);
    take("unavailable", t.unavailable);
    take("staleDrawn", t.staleDrawn);
    take("idleDrawn", t.idleDrawn);
    take("drawn", t.drawn);
    take("hidden", t.hidden);
    take("refreshed", t.refreshed);
    return t;
}

// For failure messages. The incomplete, drawn, hidden and refreshed counters are left out, so
// traces differing only in those print alike.
std::string describe(const Trace& t) {
    std::ostringstream s;
    s << "state=" << t.state << " active=" << t.active << " shown=" << t.shown << " stale=" << t.stale
      << " unavailable=" << t.unavailable << " staleDrawn=" << t.staleDrawn << " idleDrawn=" << t.idleDrawn;
    return s.str();
}

App::App(const Desktop& desktop, Options options) : desktop_(desktop) {
    logPath_ = desktop.dir() + "/" + options.name + ".log";
    std::map<std::string, std::string> extra = options.environment;
    // Set after the test's own variables are copied, so a test can't turn the trace off by
    // accident; the waits below depend on it.
    extra["PANECAST_TRACE"] = "1";
    // Qt and fontconfig keep caches for the life of the process: leaks say nothing here.
    if (!std::getenv("ASAN_OPTIONS")) extra["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> argv;
    if (desktop.isGnome()) {
        // As the session's user, in its environment (the wrapper passes the trace and sanitizer
        // settings on, and the test's own variables as arguments); the pid stays the app's.
        argv.push_back(desktop.runAs());
        // These KEY=value arguments must stand between the wrapper and the program path. On this
        // branch options.user is ignored.
        for (const auto& [k, v] : options.environment) argv.push_back(k + "=" + v);
    } else if (!options.user.empty()) {
        // setpriv runs the program in its own place, so its pid is the application's.
        argv = {"/usr/bin/setpriv", "--reuid=" + options.user, "--regid=nogroup", "--clear-groups", "--"};
    }
    argv.push_back(appPath());
    process_ = std::make_unique<Process>(
        argv, Process::Options{desktop.environmentEntries(extra, options.removedEnvironment), logPath_, false});
    // widgets() signals this pid, so whatever is put in front of the program must end up as the
    // application under the same pid.
    appPid_ = process_->pid();
}

App::~App() { process_->stop(); }

pid_t App::pid() { return appPid_; }

std::string App::log() const { return readFile(logPath_); }

std::vector<std::string> App::lines() const { return records(log()); }

// Counts records, not occurrences: a record that holds the text twice counts once.
std::size_t App::count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// Searches the whole log, so text written before the call satisfies it at once. Use waitForTrace()
// when only new output should count.
bool App::waitForText(const std::string& text, double seconds) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, seconds);
}

std::vector<Trace> App::traces() const {
    std::vector<Trace> out;
    for (const auto& line : lines())
        if (auto t = Trace::parse(line)) out.push_back(*t);
    return out;
}

std::optional<Trace> App::lastTrace() const {
    auto all = traces();
    if (all.empty()) return std::nullopt;
    return all.back();
}

bool App::waitForTrace(const std::function<bool(const Trace&)>& holds, double seconds, Trace* seen) const {
    // With 5 traces already logged, checking starts at index 5. Take care that the action under
    // test can't log its trace before this call, since that trace would be skipped.
    const std::size_t from = traces().size();
    bool held = false;
    waitUntil(
        [&] {
            auto all = traces();
            // Each poll goes over the new traces from the first one again, so `holds` may see the
            // same trace several times and shouldn't keep state. `seen` ends at the trace that
            // held, or at the newest one on a timeout, and is left untouched when nothing new
            // came.
            for (std::size_t i = from; i < all.size(); ++i) {
                if (seen) *seen = all[i];
                if (holds(all[i])) {
                    held = true;
                    return true;
                }
            }
            return false;
        },
        seconds);
    return held;
}

// The status must be equal as a whole. A session already in that state still has to write another
// trace line.
bool App::waitForState(const std::string& status, double seconds, Trace* seen) const {
    return waitForTrace([&](const Trace& t) { return t.state == status; }, seconds, seen);
}

bool App::caughtUp(double seconds) const {
    const auto after = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    std::size_t seen = traces().size();
    return waitUntil(
        [&] {
            const std::size_t now = traces().size();
            if (std::chrono::steady_clock::now() < after) {
                // During the first 1.1 s the baseline follows the log. If 7 traces are there at
                // the last such poll, an 8th is needed afterwards, so `seconds` has to be well
                // above 1.1.
                seen = now;
                return false;
            }
            return now > seen;
        },
        seconds);
}

std::vector<Widget> App::widgets() {
    static const std::regex begin(R"(\[panecast\] trace widgets begin serial=(\d+))");
    static const std::regex end(R"(\[panecast\] trace widgets end serial=(\d+))");
    // The delimiter "re" is needed because the pattern itself contains )". x and y may be
    // negative. The class is matched up to the first text=" and the text up to the quote ending
    // the line, so quotes inside the text are kept.
    static const std::regex widget(
        R"re(\[panecast\] trace widget rect=(-?\d+),(-?\d+),(\d+),(\d+) top=(\S*) name=(\S*) class=(.+?) text="(.*)"$)re");
    // The serial the next dump will carry.
    std::size_t dumps = count("[panecast] trace widgets end serial=");
    // Dumps are numbered from 1: after two finished dumps this waits for serial=3. The count has
    // to be taken before the signal, or the new dump could be counted as an old one.
    const std::string endLine = "[panecast] trace widgets end serial=" + std::to_string(dumps + 1);
    ::kill(appPid_, SIGUSR2);
    // A timeout gives the same empty result as a dump without widgets.
    if (!waitForText(endLine, 30)) return {};
    std::vector<Widget> out;
    bool inside = false;
    for (const auto& line : lines()) {
        std::smatch m;
        if (std::regex_search(line, m, begin)) {
            // Earlier dumps are still in the log; only widgets between the markers of the
            // requested serial are taken.
            inside = std::stoul(m[1]) == dumps + 1;
            continue;
        }
        if (std::regex_search(line, m, end)) {
            if (inside) break;
            continue;
        }
        if (!inside || !std::regex_search(line, m, widget)) continue;
        Widget w;
        w.x = std::stoi(m[1]);
        w.y = std::stoi(m[2]);
        w.width = std::stoi(m[3]);
        w.height = std::stoi(m[4]);
        w.top = m[5];
        w.name = m[6];
        w.type = m[7];
        std::string text = m[8];
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Undoes the escaping from left to right: \n becomes a newline, and a backslash before
            // another character yields that character, so \\n gives a backslash and an n. A lone
            // backslash at the end is kept.
            if (text[i] != '\\' || i + 1 >= text.size()) {
                w.text += text[i];
                continue;
            }
            ++i;
            w.text += text[i] == 'n' ? '\n' : text[i];
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Each attempt requests a fresh dump and returns the first match in dump order. One attempt may
// itself wait 30 s in widgets(), so the call can last longer than `seconds`.
std::optional<Widget> App::waitForWidget(const std::function<bool(const Widget&)>& matches, double seconds) {
    std::optional<Widget> found;
    waitUntil(
        [&] {
            for (const auto& w : widgets())
                if (matches(w)) {
                    found = w;
                    return true;
                }
            // Spaces out the requests, each of which makes the application write a full dump.
            sleepFor(0.2);
            return false;
        },
        seconds);
    return found;
}

// Returns only the lines that name a problem, not the stack traces after them; logPath() leads to
// the rest. "runtime error:" is how UndefinedBehaviorSanitizer reports.
std::string App::problems() const {
    std::string out;
    for (const auto& line : lines()) {
        if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
            line.find("ERROR: LeakSanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos || line.find("ThreadSanitizer") != std::string::npos)
            out += line + "\n";
    }
    return out;
}

}  // namespace panecast::e2e
