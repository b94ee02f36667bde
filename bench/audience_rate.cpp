// bench_audience_rate: the frame rate a call's audience receives, against the rate asked. The
// real application shares an animated monitor (RIGHT repainted in a new colour 2 x the rate
// asked times a second, so every frame the application draws is a new picture) into its output
// window; Chromium shares that window through getDisplayMedia, asking the same rate, and its page
// counts the frames it receives that differ from the one before. Only distinct frames count (a
// repeated frame is not a frame the audience sees move), in steady state only: the first
// seconds of each round are left out.
//
// Side by side in each round, the audience's own ceilings: the same Chromium sharing an ordinary
// window of the output window's size, with no Panecast in between, animated
//   - at 2 x the rate asked, so every frame Chromium takes is new: what the browser and the
//     machine allow at all;
//   - at the rate asked, as the output window is: Chromium takes frames on a clock of its own,
//     never in step with the window's, so now and then it takes the same picture twice and misses
//     the next. No window changing at the rate asked can avoid that, so only this ceiling tells
//     what Panecast costs the audience.
//
//   bench_audience_rate [--rates "30 60"] [--seconds S] [--rounds N]
//
// Prints, per rate, the medians over the rounds of: frames the application drew per second,
// frames the audience received per second and the distinct ones, distinct / asked, and distinct
// against each ceiling's distinct.
// Runs on a virtual desktop of its own (scripts/testbed.sh, through the e2e support).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/App.h"
#include "support/Audience.h"
#include "support/Desktop.h"
#include "support/Scene.h"

using namespace panecast::e2e;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uint64_t drawn(const App& app) {
    const auto lines = app.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto at = it->find(" drawn=");
        if (it->find("[panecast] trace state=") != std::string::npos && at != std::string::npos)
            return std::strtoull(it->c_str() + at + 7, nullptr, 10);
    }
    return 0;
}

// The output window's size, once seen: the direct share's window takes the same.
std::string outputSize = "1832x1030";

struct Round {
    double drawnPerSecond = 0, receivedPerSecond = 0, distinctPerSecond = 0;
    double serverBusy = 0;  // the X server's CPU seconds per second
    double appBusy = 0;     // the application's, when there is one
};

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Frames the audience receives over `seconds` of steady state; `drawn` (when given) reads the
// application's count of frames drawn.
std::optional<Round> measure(const Desktop& desktop, const Audience& audience, int rate, double seconds,
                             const std::function<std::uint64_t()>& drawn, pid_t app, std::string* error) {
    if (!audience.waitFor([&](const AudienceView& v) { return v.live && v.frames > std::uint64_t(3 * rate); }, 60)) {
        *error = "the audience received nothing:\n" + audience.errors() + audience.tail();
        return std::nullopt;
    }
    const auto first = *audience.last();
    const auto drawnFirst = drawn ? drawn() : 0;
    const pid_t server = desktop.pidOf("xvfb");
    const double server0 = cpuSeconds(server), app0 = app > 0 ? cpuSeconds(app) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    sleepFor(seconds);
    const auto drawnLast = drawn ? drawn() : 0;
    const double server1 = cpuSeconds(server), app1 = app > 0 ? cpuSeconds(app) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto last = *audience.last();
    const double pageSeconds = (last.pageMs - first.pageMs) / 1000;
    if (pageSeconds <= 0 || !last.live) {
        *error = "the share ended during the round";
        return std::nullopt;
    }
    Round r;
    // The trace counts once a second: its figure is over about the same span.
    r.drawnPerSecond = double(drawnLast - drawnFirst) / wall;
    r.receivedPerSecond = double(last.frames - first.frames) / pageSeconds;
    r.distinctPerSecond = double(last.distinct - first.distinct) / pageSeconds;
    r.serverBusy = (server1 - server0) / wall;
    r.appBusy = (app1 - app0) / wall;
    return r;
}

// The audience of the output window, the application sharing an animated RIGHT.
std::optional<Round> throughPanecast(int rate, double seconds, std::string* error) {
    auto desktop = Desktop::start(error);
    if (!desktop) return std::nullopt;
    Scene scene(*desktop);
    if (!scene.paintDesktops()) {
        *error = "no desktops painted";
        return std::nullopt;
    }
    Process source({PANECAST_BENCH_FRAME_SOURCE, "--geometry", "1920x1080+1920+0", "--fps", std::to_string(2 * rate),
                    "--full"},
                   Process::Options{desktop->environmentEntries(), desktop->dir() + "/source.log"});
    scene.seedSettings({{"panecast.targetFPS", std::to_string(rate)}, {"panecast.followMode", "mouse"}}, {});
    desktop->run(shellQuote(toolPath("panecast-xtest-move")) + " 2880 540");

    App app(*desktop);
    if (!app.waitForState(state::stopped, 30)) {
        *error = "the application did not come up:\n" + app.log();
        return std::nullopt;
    }
    scene.key("ctrl+super+s");
    auto output = scene.outputWindow(app);
    if (!app.waitForTrace([](const Trace& t) { return t.state == state::running && t.active != "none"; }, 30) ||
        !output) {
        *error = "sharing did not start:\n" + app.log();
        return std::nullopt;
    }
    if (auto g = scene.screen().geometry(*output)) outputSize = std::to_string(g->width) + "x" + std::to_string(g->height);
    // Chromium stands on LEFT, out of the shared picture.
    Audience audience(*desktop, {.fps = rate, .window = "40,600", .size = "640,400"});
    return measure(*desktop, audience, rate, seconds, [&] { return drawn(app); }, app.pid(), error);
}

// The audience of a window of the output window's size animated `sourceFps` times a second, with
// no Panecast at all.
std::optional<Round> direct(int rate, int sourceFps, double seconds, std::string* error) {
    auto desktop = Desktop::start(error);
    if (!desktop) return std::nullopt;
    Process source({PANECAST_BENCH_FRAME_SOURCE, "--geometry", outputSize + "+1960+20", "--fps",
                    std::to_string(sourceFps), "--full", "--title", "direct source"},
                   Process::Options{desktop->environmentEntries(), desktop->dir() + "/source.log"});
    if (!waitUntil([&] { return !desktop->output("xdotool search --onlyvisible --name '^direct source$'").empty(); },
                   20)) {
        *error = "the animated window did not come up";
        return std::nullopt;
    }
    Audience audience(*desktop, {.fps = rate, .window = "40,600", .size = "640,400", .shares = "direct source"});
    return measure(*desktop, audience, rate, seconds, nullptr, 0, error);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> rates{30, 60};
    double seconds = 10;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rates") {
            rates.clear();
            std::stringstream in(argv[i + 1]);
            for (int r; in >> r;) rates.push_back(r);
        } else if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: bench_audience_rate [--rates \"30 60\"] [--seconds S] [--rounds N]\n");
            return 64;
        }
    }
    if (rates.empty() || seconds <= 0 || rounds < 1) return 64;

    std::printf("the audience (Chromium, getDisplayMedia of the output window) against the rate asked, "
                "%.0f s per round, medians of %d rounds\n",
                seconds, rounds);
    int status = 0;
    for (int rate : rates) {
        std::vector<double> drawnFps, receivedFps, distinctFps, fastFps, sameFps;
        for (int round = 1; round <= rounds; ++round) {
            std::string error;
            auto r = throughPanecast(rate, seconds, &error);
            auto fast = r ? direct(rate, 2 * rate, seconds, &error) : std::nullopt;
            auto same = fast ? direct(rate, rate, seconds, &error) : std::nullopt;
            if (!r || !fast || !same) {
                std::fprintf(stderr, "rate %d round %d failed: %s\n", rate, round, error.c_str());
                status = 1;
                continue;
            }
            std::printf("  %d fps round %d: panecast drew %.1f; the audience received %.1f, distinct %.1f per second "
                        "(X server busy %.0f %%, panecast %.0f %%); sharing a window animated at %d directly: received %.1f, distinct "
                        "%.1f (X server %.0f %%); animated at %d: received %.1f, distinct %.1f (X server %.0f %%)\n",
                        rate, round, r->drawnPerSecond, r->receivedPerSecond, r->distinctPerSecond, 100 * r->serverBusy,
                        100 * r->appBusy, 2 * rate, fast->receivedPerSecond, fast->distinctPerSecond, 100 * fast->serverBusy, rate,
                        same->receivedPerSecond, same->distinctPerSecond, 100 * same->serverBusy);
            std::fflush(stdout);
            drawnFps.push_back(r->drawnPerSecond);
            receivedFps.push_back(r->receivedPerSecond);
            distinctFps.push_back(r->distinctPerSecond);
            fastFps.push_back(fast->distinctPerSecond);
            sameFps.push_back(same->distinctPerSecond);
        }
        if (distinctFps.empty()) continue;
        const double d = median(distinctFps), fast = median(fastFps), same = median(sameFps);
        std::printf("asked %d fps (output window %s): panecast drew %.1f fps; the audience received %.1f fps, %.1f "
                    "distinct: %.2fx the rate asked (goal 0.95x)\n"
                    "  the same audience sharing directly a window animated at %d: %.1f distinct, so %.2fx that "
                    "(every frame it takes is new)\n"
                    "  and one animated at the rate asked, as the output window is: %.1f distinct, so %.2fx that "
                    "(what no window at the rate asked avoids is left out)\n",
                    rate, outputSize.c_str(), median(drawnFps), median(receivedFps), d, d / rate, 2 * rate, fast,
                    fast > 0 ? d / fast : 0.0, same, same > 0 ? d / same : 0.0);
    }
    return status;
}
