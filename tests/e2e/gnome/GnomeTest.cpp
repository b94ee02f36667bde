/*
 * Runs each test inside a GNOME session of its own and drives programs there. SetUp must obtain
 * the session before any helper is used, because they all go through desktop_. Most helpers end in
 * start(), which prefixes the command with the session's user and records the log name; run() adds
 * a numbered log and a wait, and action(), input() and monitorShows() build on run(). Panecast
 * itself goes through launch() instead. TearDown stops the programs, searches the recorded logs
 * and only then lets the session go.
 */
#include "GnomeTest.h"

#include <cstdlib>
#include <iostream>

#include "desktop/DisplayRequirement.h"

namespace panecast::e2e {

void GnomeTest::SetUp() {
    std::string error;
    desktop_ = Desktop::start(&error, "gnome");
    if (!desktop_) {
        if (::panecast::testing::displayRequired()) FAIL() << "the GNOME testbed did not come up: " << error;
        GTEST_SKIP() << "no GNOME testbed (scripts/setup.sh installs gnome-shell and the portal; it needs root): "
                     << error;
    }
}

void GnomeTest::TearDown() {
    for (auto& app : apps_) {
        app->process().stop();
        const std::string problems = app->problems();
        EXPECT_TRUE(problems.empty()) << app->logPath() << " reports:\n" << problems;
        if (HasFailure()) {
            // The last 40 lines that are not widget listings (a listing alone is longer than that).
            std::vector<std::string> tail;
            const auto lines = app->lines();
            // Collects from the end backwards, so tail holds the newest line first; the second
            // loop reverses it again for printing.
            for (auto it = lines.rbegin(); it != lines.rend() && tail.size() < 40; ++it)
                if (it->find("trace widget") == std::string::npos) tail.push_back(*it);
            std::cerr << "---- last lines of " << app->logPath() << "\n";
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) std::cerr << *it << "\n";
            std::cerr << "----\n";
        }
    }
    apps_.clear();
    // The windows stop before their logs are searched, so that what they write while ending is
    // included.
    for (auto& w : windows_) w->stop();
    windows_.clear();
    // Everything the test ran is built with the sanitizers: a report in any output is a failure.
    for (const auto& name : logs_) {
        const std::string text = readFile(logOf(name));
        // Reports the first hit of each mark with up to 200 characters before it: a hit at 500
        // prints from 300, one at 150 from the start of the log.
        for (const char* mark : {"ERROR: AddressSanitizer", "runtime error: ", "ERROR: LeakSanitizer"})
            if (const auto at = text.find(mark); at != std::string::npos)
                ADD_FAILURE() << logOf(name) << " reports:\n" << text.substr(at > 200 ? at - 200 : 0, 3000);
    }
    // Comes after the checks above because their failures count too. desktop_ is null when SetUp
    // failed or skipped, as GoogleTest still calls TearDown then.
    if (HasFailure() && desktop_) {
        // A failure seen once in many runs is understood from these logs or not at all.
        desktop_->keep();
        std::cerr << "---- the testbed and its logs are kept in " << desktop_->dir() << "\n";
    }
    desktop_.reset();
}

std::unique_ptr<Process> GnomeTest::start(const std::string& name, const std::vector<std::string>& argv) {
    std::vector<std::string> full{desktop_->runAs()};
    full.insert(full.end(), argv.begin(), argv.end());
    std::map<std::string, std::string> extra;
    // Qt and fontconfig keep caches for the life of the process: leaks say nothing here.
    if (!std::getenv("ASAN_OPTIONS")) extra["ASAN_OPTIONS"] = "detect_leaks=0";
    logs_.push_back(name);
    return std::make_unique<Process>(full, Process::Options{desktop_->environmentEntries(extra), logOf(name), false});
}

App& GnomeTest::launch(App::Options options) {
    // The index keeps logs of several launches apart: panecast-0, then panecast-1. A name chosen
    // by the caller is left alone.
    if (options.name == "panecast") options.name = "panecast-" + std::to_string(apps_.size());
    apps_.push_back(std::make_unique<App>(*desktop_, std::move(options)));
    return *apps_.back();
}

App::Options GnomeTest::accessible() {
    App::Options options;
    options.environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    return options;
}

int GnomeTest::action(const std::string& name) { return run("action", {appPath(), "--action", name}, 60); }

std::string GnomeTest::logOf(const std::string& name) const { return desktop_->dir() + "/" + name + ".log"; }

int GnomeTest::run(const std::string& name, const std::vector<std::string>& argv, double seconds, std::string* output) {
    // One counter serves all names, so an input run followed by an action gives input-1 and
    // action-2.
    const std::string log = name + "-" + std::to_string(++runs_);
    auto process = start(log, argv);
    auto status = process->waitExit(seconds);
    if (output) *output = readFile(logOf(log));
    // A timeout becomes -1, so callers comparing with 0 see it as a failure; the output so far has
    // been read by then.
    return status ? *status : -1;
}

bool GnomeTest::waitForOutput(const std::string& name, const std::string& text, double seconds) const {
    return waitUntil([&] { return readFile(logOf(name)).find(text) != std::string::npos; }, seconds);
}

int GnomeTest::input(const std::vector<std::string>& command, std::string* output) {
    std::vector<std::string> argv{sourceTool("panecast-gnome-input"), "--timeout", "40"};
    argv.insert(argv.end(), command.begin(), command.end());
    return run("input", argv, 120, output);
}

bool GnomeTest::monitorShows(const std::string& connector, const std::vector<Pixel>& pixels, double seconds,
                             std::string* report) {
    // The picture's number is runs_ + 1 because run() increments before naming its log: with runs_
    // at 4, grab-5.png belongs to grab-5.log.
    std::vector<std::string> argv{toolPath("panecast-gnome-grab"), "--monitor", connector, "--timeout",
                                  std::to_string(int(seconds))};
    // The last picture is kept (in the home the grab can write to) for a failure's report.
    argv.insert(argv.end(), {"--png", desktop_->dir() + "/home/grab-" + std::to_string(runs_ + 1) + ".png"});
    for (const auto& p : pixels) {
        argv.push_back(p.negate ? "--expect-not" : "--expect");
        argv.push_back(std::to_string(p.x) + "," + std::to_string(p.y) + "=" + p.colour);
    }
    // The 30 extra seconds let the tool reach its own timeout and write its report first.
    return run("grab", argv, seconds + 30, report) == 0;
}

Process* GnomeTest::colourWindow(const std::string& title, const std::string& colour, const std::string& connector) {
    // The log is named by colour, so windows within one test need different colours.
    const std::string name = "window-" + colour;
    windows_.push_back(start(name, {toolPath("panecast-qt-testwindow"), "--title", title, "--color", colour,
                                    "--fullscreen-on", connector}));
    EXPECT_TRUE(waitForOutput(name, "shown", 30)) << readFile(logOf(name));
    // windows_ keeps ownership; a test may stop the window early, and TearDown then calls stop()
    // again.
    return windows_.back().get();
}

std::vector<Pixel> GnomeTest::filledWith(const std::string& colour, bool negate) {
    std::vector<Pixel> out;
    for (auto [x, y] : {std::pair{40, 60}, {1880, 60}, {960, 540}, {40, 1040}, {1880, 1040}})
        out.push_back(Pixel{x, y, colour, negate});
    return out;
}

}  // namespace panecast::e2e
