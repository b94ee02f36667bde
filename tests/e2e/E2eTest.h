#pragma once
// The fixture of the end-to-end suite: each test has a desktop of its own (it changes monitors,
// kills programs, owns bus names and hot keys) and ends with a look for sanitizer reports of every
// application it started.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/DisplayRequirement.h"
#include "support/App.h"
#include "support/Desktop.h"
#include "support/Scene.h"

namespace panecast::e2e {

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        desktop_ = Desktop::start(&error, windowManager_);
        if (!desktop_) {
            if (::panecast::testing::displayRequired()) FAIL() << "no test desktop: " << error;
            GTEST_SKIP() << "no test desktop (Xvfb, openbox and trayer are needed): " << error;
        }
        scene_ = std::make_unique<Scene>(*desktop_);
    }

    void TearDown() override {
        for (auto& app : apps_) {
            app->process().stop();
            const std::string problems = app->problems();
            EXPECT_TRUE(problems.empty()) << "the application reported:\n" << problems;
            if (HasFailure()) dumpTail(*app);
        }
        apps_.clear();
        scene_.reset();
        desktop_.reset();
    }

    App& launch(App::Options options = {}) {
        if (options.name == "panecast") options.name = "panecast-" + std::to_string(apps_.size());
        apps_.push_back(std::make_unique<App>(*desktop_, std::move(options)));
        return *apps_.back();
    }

    // Launches and waits for the first trace line: the application is up and idle.
    App& launchIdle(App::Options options = {}) {
        App& app = launch(std::move(options));
        EXPECT_TRUE(app.waitForState(state::stopped, 30)) << app.log();
        return app;
    }

    // Starts sharing with the start/stop shortcut and waits until a source is on screen.
    bool startSharing(App& app, Trace* seen = nullptr) {
        scene_->key("ctrl+super+s");
        return app.waitForTrace([](const Trace& t) { return t.state == state::running && t.active != "none"; }, 20,
                                seen);
    }

    // Moves the pointer through XTest, as the user's mouse would.
    void pointerTo(int x, int y) {
        desktop_->run(shellQuote(toolPath("panecast-xtest-move")) + " " + std::to_string(x) + " " + std::to_string(y));
    }

    static void dumpTail(const App& app) {
        std::vector<std::string> lines;
        for (auto& line : app.lines())
            if (line.find("[panecast] trace widget") == std::string::npos) lines.push_back(std::move(line));
        std::string tail;
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        std::cerr << "---- last lines of " << app.logPath() << "\n" << tail << "----\n";
    }

    Desktop& desktop() { return *desktop_; }
    Scene& scene() { return *scene_; }
    // The window manager of the desktop SetUp starts (scripts/testbed.sh's names); openbox
    // when not set.
    void setWindowManager(std::string name) { windowManager_ = std::move(name); }

private:
    std::string windowManager_;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<Scene> scene_;
    std::vector<std::unique_ptr<App>> apps_;
};

// Every trace line since launch: no frame of a source no longer shared, and none while nothing
// was shared, reached the screen; and no frame was put on the layer while the session was idle.
inline void expectNoStaleFrames(const App& app) {
    const auto traces = app.traces();
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back().staleDrawn, 0u) << describe(traces.back());
    EXPECT_EQ(traces.back().idleDrawn, 0u) << describe(traces.back());
    auto idle = [](const Trace& t) {
        return t.active == "none" && (t.state == state::stopped || t.state == state::streamStopped ||
                                      t.state == state::waitingForSource || t.state.find("利用可能") == 0 ||
                                      t.state.find("共有ソースの切替") == 0);
    };
    for (std::size_t i = 1; i < traces.size(); ++i) {
        if (!idle(traces[i - 1]) || !idle(traces[i])) continue;
        EXPECT_EQ(traces[i].shown, traces[i - 1].shown)
            << "frames shown while idle: " << describe(traces[i - 1]) << " -> " << describe(traces[i]);
    }
}

}  // namespace panecast::e2e
