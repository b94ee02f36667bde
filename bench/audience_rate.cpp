// bench_audience_rate: the frame rate a call's audience receives, against the rate asked. The
// real application shares an animated monitor (RIGHT repainted in a new colour 2 x the rate
// asked times a second, so every frame the application draws is a new picture) into its output
// window; Chromium shares that window through getDisplayMedia, asking the same rate, and its page
// counts the frames it receives that differ from the one before. Only distinct frames count (a
// repeated frame is not a frame the audience sees move), in steady state only: the first
// seconds of each round are left out.
//
// Side by side in each round, the audience's own ceiling: the same Chromium sharing an
// ordinary window of the output window's size that is itself animated at 2 x the rate asked
// (no Panecast in between), so a limit of the browser or the machine shows as such.
//
//   bench_audience_rate [--rates "30 60"] [--seconds S] [--rounds N]
//
// Prints, per rate, the medians over the rounds of: frames the application drew per second,
// frames the audience received per second, distinct frames per second, distinct / asked, and
// distinct / the direct share's distinct.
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
                             const std::function<std::uint64_t()>& drawn, std::string* error) {
    if (!audience.waitFor([&](const AudienceView& v) { return v.live && v.frames > std::uint64_t(3 * rate); }, 60)) {
        *error = "the audience received nothing:\n" + audience.errors() + audience.tail();
        return std::nullopt;
    }
    const auto first = *audience.last();
    const auto drawnFirst = drawn ? drawn() : 0;
    const pid_t server = desktop.pidOf("xvfb");
    const double server0 = cpuSeconds(server);
    const auto t0 = std::chrono::steady_clock::now();
    sleepFor(seconds);
    const auto drawnLast = drawn ? drawn() : 0;
    const double server1 = cpuSeconds(server);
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
    return measure(*desktop, audience, rate, seconds, [&] { return drawn(app); }, error);
}

// The audience of an animated window of the output window's size, with no Panecast at all.
std::optional<Round> direct(int rate, double seconds, std::string* error) {
    auto desktop = Desktop::start(error);
    if (!desktop) return std::nullopt;
    Process source({PANECAST_BENCH_FRAME_SOURCE, "--geometry", outputSize + "+1960+20", "--fps",
                    std::to_string(2 * rate), "--full", "--title", "direct source"},
                   Process::Options{desktop->environmentEntries(), desktop->dir() + "/source.log"});
    if (!waitUntil([&] { return !desktop->output("xdotool search --onlyvisible --name '^direct source$'").empty(); },
                   20)) {
        *error = "the animated window did not come up";
        return std::nullopt;
    }
    Audience audience(*desktop, {.fps = rate, .window = "40,600", .size = "640,400", .shares = "direct source"});
    return measure(*desktop, audience, rate, seconds, nullptr, error);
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
        std::vector<double> drawnFps, receivedFps, distinctFps, directFps;
        for (int round = 1; round <= rounds; ++round) {
            std::string error;
            auto r = throughPanecast(rate, seconds, &error);
            auto d = r ? direct(rate, seconds, &error) : std::nullopt;
            if (!r || !d) {
                std::fprintf(stderr, "rate %d round %d failed: %s\n", rate, round, error.c_str());
                status = 1;
                continue;
            }
            std::printf("  %d fps round %d: panecast drew %.1f; the audience received %.1f, distinct %.1f per second "
                        "(X server busy %.0f %%); sharing the animation directly, distinct %.1f (X server %.0f %%)\n",
                        rate, round, r->drawnPerSecond, r->receivedPerSecond, r->distinctPerSecond, 100 * r->serverBusy,
                        d->distinctPerSecond, 100 * d->serverBusy);
            std::fflush(stdout);
            drawnFps.push_back(r->drawnPerSecond);
            receivedFps.push_back(r->receivedPerSecond);
            distinctFps.push_back(r->distinctPerSecond);
            directFps.push_back(d->distinctPerSecond);
        }
        if (distinctFps.empty()) continue;
        const double d = median(distinctFps), ceiling = median(directFps);
        std::printf("asked %d fps (output window %s): panecast drew %.1f fps; the audience received %.1f fps, %.1f "
                    "distinct: %.2fx the rate asked (goal 0.95x); the same audience sharing the animation directly: "
                    "%.1f distinct, so %.2fx its own ceiling\n",
                    rate, outputSize.c_str(), median(drawnFps), median(receivedFps), d, d / rate, ceiling,
                    ceiling > 0 ? d / ceiling : 0.0);
    }
    return status;
}
