// panecast-e2e-soak: the real application on a test desktop of its own, driven at random (with a
// seed, so a failing run can be repeated) the way a user and their desktop would: the pointer
// crossing monitors, windows opening, closing, covering one another and changing size, sharing
// started and stopped, the follow mode changed in the tray panel, sources ticked in the picker
// and the panel. After every step it waits (generously) until the output window shows either the
// placeholder or the source the session says is active, and checks through the frame counters of
// the session trace that no frame of a source no longer shared reached the screen.
//
//   panecast-e2e-soak --minutes M [--seed S] [--label NAME]
//
// The application is PANECAST_E2E_APP (the build's own by default). Prints one line per step and
// a summary with the resident memory at the start and the end; exits 1 at the first broken check.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/App.h"
#include "support/Desktop.h"
#include "support/Scene.h"

using namespace panecast::e2e;

namespace {

struct Options {
    double minutes = 3;
    unsigned seed = 1;
    std::string label = "soak";
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "panecast-e2e-soak: %s needs a value\n", a.c_str());
                std::exit(64);
            }
            return argv[++i];
        };
        if (a == "--minutes") o.minutes = std::atof(value().c_str());
        else if (a == "--seed") o.seed = unsigned(std::strtoul(value().c_str(), nullptr, 10));
        else if (a == "--label") o.label = value();
        else {
            std::fprintf(stderr, "usage: panecast-e2e-soak --minutes M [--seed S] [--label NAME]\n");
            std::exit(64);
        }
    }
    return o;
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Window colours: far from each other, from the desktops', from black and from grey.
const std::vector<std::uint32_t> kPalette = {colour::magenta, colour::cyan, colour::yellow, colour::orange,
                                             0x40ff40, 0x4060ff};

struct Monitor {
    std::string name;
    std::uint32_t desktop;  // the colour of its desktop window
};
const Monitor kMonitors[] = {{"LEFT", colour::leftDesktop}, {"RIGHT", colour::rightDesktop}};

// The output window fills most of LEFT, where the application puts it, and the picker and the
// panel open over it; the test windows live on RIGHT. So nothing but the application's own
// passing windows ever covers the output, and every click lands where it is meant.
constexpr int kWindowsLeft = 1930, kWindowsRight = 3830, kWindowsTop = 40, kWindowsBottom = 1070;

class Soak {
public:
    Soak(Desktop& desktop, Options options)
        : desktop_(desktop), scene_(desktop), options_(options), random_(options.seed) {}

    int run();

private:
    struct Window {
        TestWindow* window;
        bool open = true;
    };

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    std::vector<Window*> openWindows() {
        std::vector<Window*> out;
        for (auto& w : windows_)
            if (w.open) out.push_back(&w);
        return out;
    }
    std::string randomGeometry();

    // ---- actions; each says what it did ----
    std::string movePointer();
    std::string openWindow();
    std::string closeWindow();
    std::string coverWindow();
    std::string resizeWindow();
    std::string startStop();
    std::string changeFollowMode();
    std::string tickInPicker();
    std::string tickInPanel();

    bool check(std::string& failure);
    bool outputMatches(const Trace& trace, const Image& image, std::string& why);
    bool fail(const std::string& what);
    void closePopups();
    // Opens the tray panel; what was on screen instead when it did not open.
    bool openPanel(std::string& instead);

    Desktop& desktop_;
    Scene scene_;
    Options options_;
    std::mt19937 random_;
    std::unique_ptr<App> app_;
    std::vector<Window> windows_;
    std::map<std::string, std::uint32_t> displayIDs_;
    std::size_t nextColour_ = 0;
    std::size_t checkedTraces_ = 0;
    bool startedOnce_ = false;
    int steps_ = 0;
};

std::string Soak::randomGeometry() {
    const int w = 220 + pick(380), h = 160 + pick(290);
    const int x = kWindowsLeft + pick(kWindowsRight - kWindowsLeft - w);
    const int y = kWindowsTop + pick(kWindowsBottom - kWindowsTop - h);
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

std::string Soak::movePointer() {
    const int x = pick(3840), y = pick(1080);
    desktop_.run(shellQuote(toolPath("panecast-xtest-move")) + " " + std::to_string(x) + " " + std::to_string(y));
    return "pointer to " + std::to_string(x) + "," + std::to_string(y);
}

std::string Soak::openWindow() {
    if (openWindows().size() >= 4) return closeWindow();
    const std::uint32_t rgb = kPalette[nextColour_++ % kPalette.size()];
    const std::string title = "Soak Window " + std::to_string(windows_.size() + 1);
    const std::string geometry = randomGeometry();
    TestWindow* w = scene_.openWindow(title, rgb, geometry);
    if (!w) return "open " + title + " FAILED to come up";
    windows_.push_back({w, true});
    return "open " + title + " " + geometry;
}

std::string Soak::closeWindow() {
    auto open = openWindows();
    if (open.empty()) return openWindow();
    Window* w = open[std::size_t(pick(int(open.size())))];
    w->open = false;
    if (chance(0.5)) {
        scene_.closeWindow(*w->window);
        return "close " + w->window->title;
    }
    w->window->process->signal(SIGKILL);
    return "kill the program of " + w->window->title;
}

std::string Soak::coverWindow() {
    auto open = openWindows();
    if (open.size() < 2) return openWindow();
    Window* over = open[std::size_t(pick(int(open.size())))];
    Window* under = open[std::size_t(pick(int(open.size())))];
    if (over == under) {
        scene_.activate(*over->window);
        return "raise " + over->window->title;
    }
    auto g = scene_.screen().geometry(under->window->id);
    if (g) {
        // openbox places the frame; moving the client's frame to the other's place covers it.
        desktop_.run("xdotool windowmove " + std::to_string(over->window->id) + " " + std::to_string(g->x + 20) + " " +
                     std::to_string(g->y + 10));
    }
    scene_.activate(*over->window);
    return "cover " + under->window->title + " with " + over->window->title;
}

std::string Soak::resizeWindow() {
    auto open = openWindows();
    if (open.empty()) return openWindow();
    Window* w = open[std::size_t(pick(int(open.size())))];
    const int width = 220 + pick(380), height = 160 + pick(290);
    desktop_.run("xdotool windowsize " + std::to_string(w->window->id) + " " + std::to_string(width) + " " +
                 std::to_string(height));
    return "resize " + w->window->title + " to " + std::to_string(width) + "x" + std::to_string(height);
}

std::string Soak::startStop() {
    scene_.key("ctrl+super+s");
    return "start/stop key";
}

void Soak::closePopups() {
    scene_.key("Escape");
    auto open = openWindows();
    if (!open.empty()) scene_.activate(*open.front()->window);
}

bool Soak::openPanel(std::string& instead) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto tray = app_->waitForWidget([](const Widget& w) { return w.type == "QSystemTrayIconSys"; }, 5);
        if (!tray) {
            instead = "no tray icon";
            return false;
        }
        scene_.click(tray->centreX(), tray->centreY());
        if (app_->waitForWidget([](const Widget& w) { return w.name == "menuBarPopup"; }, 3)) return true;
        instead.clear();
        for (const auto& w : app_->widgets())
            if (w.top == w.name || w.top.empty()) instead += " [" + w.type + " " + w.name + "]";
        closePopups();
    }
    return false;
}

std::string Soak::changeFollowMode() {
    const std::string mode = chance(0.5) ? "mouse" : "focusedApp";
    std::string instead;
    if (!openPanel(instead)) return "follow mode " + mode + ": the panel did not open; on screen:" + instead;
    auto row = app_->waitForWidget(
        [&](const Widget& w) { return w.top == "menuBarPopup" && w.name == "followMode." + mode; }, 5);
    if (!row) {
        closePopups();
        return "follow mode " + mode + ": not offered while idle";
    }
    scene_.click(row->centreX(), row->centreY());
    closePopups();
    return "follow mode " + mode + " in the panel";
}

std::string Soak::tickInPicker() {
    // A window or a monitor, whichever the dice say and exist.
    std::vector<std::string> titles = {"LEFT", "RIGHT"};
    for (auto* w : openWindows()) titles.push_back(w->window->title);
    const std::string title = titles[std::size_t(pick(int(titles.size())))];
    auto open = openWindows();
    if (open.empty()) {
        // Something else must take the focus to let the picker go.
        return openWindow();
    }
    const bool ticked = scene_.tickInPicker(*app_, title, *open.front()->window);
    closePopups();
    return "tick " + title + " in the picker" + (ticked ? "" : " (no change seen)");
}

std::string Soak::tickInPanel() {
    std::string instead;
    if (!openPanel(instead)) return "tick in the panel: the panel did not open; on screen:" + instead;
    // Only rows the user can see: the window list scrolls.
    auto inside = [](const Widget& w, const Widget& area) {
        return w.y >= area.y && w.y + w.height <= area.y + area.height;
    };
    std::vector<Widget> rows;
    waitUntil(
        [&] {
            rows.clear();
            const auto widgets = app_->widgets();
            std::optional<Widget> popup, list;
            for (const auto& w : widgets) {
                if (w.name == "menuBarPopup") popup = w;
                if (w.top == "menuBarPopup" && w.name == "windowList") list = w;
            }
            for (const auto& w : widgets) {
                if (w.top != "menuBarPopup" || w.name.rfind("source.", 0) != 0 || !popup || !inside(w, *popup)) continue;
                if (w.name.rfind("source.window.", 0) == 0 && (!list || !inside(w, *list))) continue;
                rows.push_back(w);
            }
            return !rows.empty();
        },
        5);
    if (rows.empty()) {
        closePopups();
        return "tick in the panel: no sources offered while idle";
    }
    const Widget row = rows[std::size_t(pick(int(rows.size())))];
    scene_.click(row.centreX(), row.centreY());
    closePopups();
    return "tick " + row.text + " in the panel";
}

bool Soak::outputMatches(const Trace& trace, const Image& image, std::string& why) {
    if (trace.active == "none") {
        why = "expected the placeholder, saw " + summarize(image);
        return looksLikePlaceholder(image);
    }
    if (trace.state != state::running) {
        why = "waiting for the session to settle";
        return false;
    }
    const std::string kind = trace.active.substr(0, trace.active.find(' '));
    const std::uint32_t id = std::uint32_t(std::strtoul(trace.active.c_str() + kind.size() + 1, nullptr, 10));
    if (kind == "window") {
        // X reuses the numbers of windows that are gone: look among the open ones, newest first.
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            const Window& w = *it;
            if (!w.open || w.window->id != id) continue;
            // A window resized while shared keeps the stream's size and is fitted into it, so
            // the letterbox may grow: the window's colour is to fill most of what is not black.
            const double share = image.fraction(w.window->rgb), drawn = image.nonBlackFraction();
            why = "window " + w.window->title + " covers " + std::to_string(share) + " of " + summarize(image);
            return share >= 0.08 && share >= 0.6 * drawn;
        }
        why = "the active window " + std::to_string(id) + " is not one of the soak's";
        return false;
    }
    for (const auto& [name, displayID] : displayIDs_) {
        if (displayID != id) continue;
        const Monitor& mine = name == "LEFT" ? kMonitors[0] : kMonitors[1];
        const Monitor& other = name == "LEFT" ? kMonitors[1] : kMonitors[0];
        const double own = image.fraction(mine.desktop), foreign = image.fraction(other.desktop);
        why = "display " + name + ": its desktop " + std::to_string(own) + ", the other's " + std::to_string(foreign) +
              " of " + summarize(image);
        return own >= 0.2 && foreign < 0.02;
    }
    why = "the active display " + std::to_string(id) + " is not LEFT or RIGHT";
    return false;
}

bool Soak::check(std::string& failure) {
    if (!app_->process().running()) {
        failure = "the application ended";
        return false;
    }
    std::string why = "no trace";
    std::optional<Image> image;
    const bool settled = waitUntil(
        [&] {
            auto before = app_->lastTrace();
            image = scene_.grabOutput(*app_);
            auto after = app_->lastTrace();
            if (!before || !after) return false;
            if (!image) {
                why = "the output window is not on screen";
                // Before the first start there is no output window: nothing to show yet.
                return after->state == state::stopped && !startedOnce_;
            }
            if (before->state != after->state || before->active != after->active) {
                why = "the session moved while looking";
                return false;
            }
            if (after->state != state::stopped) startedOnce_ = true;
            return outputMatches(*after, *image, why);
        },
        12);
    if (!settled) {
        if (image) image->save(desktop_.dir() + "/last-output.ppm");
        failure = "the output does not show the placeholder or the active source within 12 s: " + why;
        return false;
    }
    auto traces = app_->traces();
    const Trace& last = traces.back();
    if (last.staleDrawn != 0 || last.idleDrawn != 0) {
        failure = "frames of a source no longer shared reached the screen: " + describe(last);
        return false;
    }
    auto idle = [](const Trace& t) {
        return t.active == "none" && (t.state == state::stopped || t.state == state::streamStopped ||
                                      t.state == state::waitingForSource);
    };
    for (std::size_t i = checkedTraces_ > 0 ? checkedTraces_ : 1; i < traces.size(); ++i) {
        if (idle(traces[i - 1]) && idle(traces[i]) && traces[i].shown != traces[i - 1].shown) {
            failure = "frames were shown while nothing was shared: " + describe(traces[i - 1]) + " -> " +
                      describe(traces[i]);
            return false;
        }
    }
    checkedTraces_ = traces.size();
    const std::string problems = app_->problems();
    if (!problems.empty()) {
        failure = "sanitizer report:\n" + problems;
        return false;
    }
    return true;
}

bool Soak::fail(const std::string& what) {
    std::printf("soak: FAILED at step %d: %s\n", steps_, what.c_str());
    std::printf("soak: the desktop, the application's log and the last output image are kept in %s\n",
                desktop_.dir().c_str());
    std::fflush(stdout);
    ::setenv("PANECAST_E2E_KEEP", "1", 1);
    return false;
}

int Soak::run() {
    if (!scene_.paintDesktops()) return fail("the desktop windows did not come up"), 1;
    displayIDs_ = scene_.displayIDs();
    if (displayIDs_.size() != 2) return fail("the application does not list two monitors"), 1;
    app_ = std::make_unique<App>(desktop_, App::Options{});
    if (!app_->waitForState(state::stopped, 30)) return fail("the application did not come up"), 1;
    const long rssStart = residentKilobytes(app_->pid());
    openWindow();
    openWindow();

    // The first start shows the output window.
    scene_.key("ctrl+super+s");
    if (!scene_.outputWindow(*app_, 20)) return fail("the output window did not come up"), 1;
    const long rssRunning = residentKilobytes(app_->pid());

    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(options_.minutes * 60);
    std::string failure;
    while (std::chrono::steady_clock::now() < end) {
        ++steps_;
        const int roll = pick(100);
        std::string did;
        if (roll < 24) did = movePointer();
        else if (roll < 34) did = openWindow();
        else if (roll < 42) did = closeWindow();
        else if (roll < 52) did = coverWindow();
        else if (roll < 59) did = resizeWindow();
        else if (roll < 71) did = startStop();
        else if (roll < 79) did = changeFollowMode();
        else if (roll < 90) did = tickInPicker();
        else did = tickInPanel();
        sleepFor(0.3);
        const bool ok = check(failure);
        auto t = app_->lastTrace();
        std::printf("soak: step %d: %s -> %s\n", steps_, did.c_str(), t ? describe(*t).c_str() : "no trace");
        std::fflush(stdout);
        if (!ok) return fail(failure), 1;
    }
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / 60.0;
    const long rssEnd = residentKilobytes(app_->pid());
    app_->process().signal(SIGTERM);
    auto status = app_->process().waitExit(15);
    if (!status || *status != 0) return fail("quitting did not end the application cleanly"), 1;
    const std::string problems = app_->problems();
    if (!problems.empty()) return fail("sanitizer report at exit:\n" + problems), 1;
    std::printf("soak: %s passed: seed=%u steps=%d minutes=%.1f rss_kb idle=%ld running=%ld end=%ld\n",
                options_.label.c_str(), options_.seed, steps_, minutes, rssStart, rssRunning, rssEnd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::string error;
    auto desktop = Desktop::start(&error);
    if (!desktop) {
        std::fprintf(stderr, "panecast-e2e-soak: no test desktop: %s\n", error.c_str());
        return 1;
    }
    std::printf("soak: %s on %s, seed %u, %.1f minutes, application %s\n", options.label.c_str(),
                desktop->display().c_str(), options.seed, options.minutes, appPath().c_str());
    std::fflush(stdout);
    Soak soak(*desktop, options);
    return soak.run();
}
