// A long random walk of user actions and desktop events on virtual time. After every step the
// output must be consistent: a running session shows the engine's source everywhere, no stale
// frame stays on screen, and no stream runs behind an idle session once nothing is pending.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "SessionHarness.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;
using P = ScreenRecordingPermission;

struct AppModel {
    std::int32_t pid;
    std::string bundle;
    std::string name;
    std::uint32_t window;
    Rect bounds;
    bool running = true;
    bool windowOpen = true;
};

class RandomWalk {
public:
    RandomWalk(SessionHarness& h, unsigned seed) : h_(h), rng_(seed) {
        apps_[42] = {42, kEditor.bundleIdentifier, "Editor", 7, Rect(100, 100, 800, 600)};
        apps_[43] = {43, kBrowser.bundleIdentifier, "Browser", 9, Rect(2000, 100, 900, 700)};
    }

    // Performs one random action; returns what it was.
    std::string step() {
        int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
        auto& c = h_.c();
        auto& service = *h_.captureService;
        if (pick < 7) {
            // The user usually grants the permission again before retrying.
            if (h_.permission != P::granted && std::uniform_int_distribution<int>(0, 1)(rng_) == 0)
                h_.permission = P::granted;
            c.start();
            return "start";
        }
        if (pick < 11) {
            c.stop();
            return "stop";
        }
        if (pick < 14) {
            h_.registeredHandlers->at(ShortcutAction::startStop)();
            return "start/stop shortcut";
        }
        if (pick < 24) {
            auto& app = apps_[oneOf({42, 43})];
            switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
                case 0: c.toggleSource(kDisplay1, std::nullopt); return "tick display 1";
                case 1: c.toggleSource(kDisplay2, std::nullopt); return "tick display 2";
                case 2: c.toggleSource(CaptureSource::window(app.window), std::nullopt); return "tick window without owner";
                default:
                    c.toggleSource(CaptureSource::window(app.window), WindowOwnerIdentity{app.pid, app.bundle});
                    return "tick window " + std::to_string(app.window);
            }
        }
        if (pick < 29) {
            auto mode = allFollowModes[std::uniform_int_distribution<int>(0, 2)(rng_)];
            h_.settings->setFollowMode(mode);
            return "follow " + std::string(rawValue(mode));
        }
        if (pick < 41) {
            auto display = oneOf({1, 2, 1, 2, 0});
            h_.moveMouseTo(static_cast<std::uint32_t>(display));
            h_.advance(std::uniform_real_distribution<double>(0.05, 0.3)(rng_));
            return "pointer to display " + std::to_string(display);
        }
        if (pick < 47) {
            auto pid = oneOf({42, 43, 0});
            auto& app = apps_[pid];
            if (pid != 0 && app.running) {
                h_.workspace->activateApplication(app.pid);
            } else {
                h_.windowServer->setFrontmostPID(std::nullopt);
                h_.workspace->activateApplication();
            }
            h_.advance(0.2);
            return "activate " + std::to_string(pid);
        }
        if (pick < 52) {
            if (auto stream = h_.runningStream()) {
                stream->stopUnexpectedly(serviceError(-3821));
                return "stream stops by itself";
            }
            return "no stream to stop";
        }
        if (pick < 56) {
            if (auto stream = h_.runningStream()) {
                stream->emitFrame();
                if (auto q = stream->sampleQueue()) q->sync();
                return "frame";
            }
            return "no stream for a frame";
        }
        if (pick < 59) {
            service.failNext(FakeCall::shareableContent, serviceError(-3));
            return "next listing fails";
        }
        if (pick < 64) {
            auto call = oneOf({FakeCall::startCapture, FakeCall::updateContentFilter, FakeCall::updateConfiguration});
            service.failNext(call, oneOf({serviceError(), engineError(CaptureEngine::EngineError::displayNotFound)}));
            return std::string("next fails: ") + toString(call);
        }
        if (pick < 67) {
            auto call = oneOf({FakeCall::startCapture, FakeCall::updateContentFilter, FakeCall::stopCapture,
                               FakeCall::shareableContent});
            service.holdNext(call);
            return std::string("hold next ") + toString(call);
        }
        if (pick < 75) {
            return releaseOne();
        }
        if (pick < 78) {
            auto& app = apps_[oneOf({42, 43})];
            if (app.windowOpen) {
                h_.closeWindow(app.window);
                app.windowOpen = false;
                return "close window " + std::to_string(app.window);
            }
            if (app.running) {
                h_.windowServer->addWindow({.number = app.window, .ownerPID = app.pid, .bounds = app.bounds, .name = app.name});
                app.windowOpen = true;
                return "reopen window " + std::to_string(app.window);
            }
            return "window stays closed";
        }
        if (pick < 81) {
            auto& app = apps_[oneOf({42, 43})];
            if (app.running) {
                h_.quitApplication(app.pid);
                app.running = false;
                app.windowOpen = false;
                return "quit " + app.name;
            }
            app.pid += 100;  // relaunched: a new process, the same window number
            h_.windowServer->addApplication({.processID = app.pid, .bundleIdentifier = app.bundle, .name = app.name});
            h_.windowServer->addWindow({.number = app.window, .ownerPID = app.pid, .bounds = app.bounds, .name = app.name});
            app.running = true;
            app.windowOpen = true;
            return "relaunch " + app.name;
        }
        if (pick < 83) {
            auto event = oneOf({SessionEvent::sessionResignedActive, SessionEvent::sessionBecameActive,
                                SessionEvent::screensDidWake, SessionEvent::applicationBecameActive});
            h_.workspace->fireSessionEvent(event);
            return "session event";
        }
        if (pick < 85) {
            h_.permission = h_.permission == P::granted ? oneOf({P::revoked, P::denied}) : P::granted;
            return "permission " + std::string(rawValue(h_.permission));
        }
        if (pick < 95) {
            h_.advance(std::uniform_real_distribution<double>(0.0, 6.0)(rng_));
            return "time passes";
        }
        if (pick < 97) {
            spawn(c.refreshAvailableSources());
            return "panel refresh";
        }
        h_.registeredHandlers->at(oneOf({ShortcutAction::hideToggle, ShortcutAction::showWindow}))();
        return "window shortcut";
    }

    std::string releaseOne() {
        auto& service = *h_.captureService;
        for (auto call : {FakeCall::startCapture, FakeCall::updateContentFilter, FakeCall::stopCapture,
                          FakeCall::shareableContent}) {
            if (service.heldCount(call) > 0) {
                bool fail = call != FakeCall::stopCapture && std::uniform_int_distribution<int>(0, 3)(rng_) == 0;
                service.release(call, fail ? Status(serviceError()) : Status::success());
                return std::string("release ") + toString(call) + (fail ? " failing" : "");
            }
        }
        return "nothing held";
    }

    bool anythingHeld() const {
        for (auto call : {FakeCall::startCapture, FakeCall::updateContentFilter, FakeCall::stopCapture,
                          FakeCall::shareableContent, FakeCall::updateConfiguration}) {
            if (h_.captureService->heldCount(call) > 0) return true;
        }
        return false;
    }

    void releaseEverything() {
        while (anythingHeld()) {
            releaseOne();
            h_.settle();
        }
    }

private:
    template <class T>
    T oneOf(std::initializer_list<T> values) {
        auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng_);
        return *(values.begin() + i);
    }

    SessionHarness& h_;
    std::mt19937 rng_;
    std::map<std::int32_t, AppModel> apps_;
};

// The invariants every step must keep. While a call of the capture service is held, the engine
// may still be on its way to stopping: a session stopped safely shows the placeholder before its
// state says so. Those checks wait until nothing is pending.
void checkConsistency(SessionHarness& h, bool nothingPending) {
    auto& c = h.c();
    const auto& active = c.activeSource().value();
    if (h.state() == S::running() && nothingPending) {
        ASSERT_TRUE(active.has_value()) << "running without a source";
        EXPECT_EQ(h.engine().currentSource(), active) << "the engine captures another source than shown";
        EXPECT_EQ(h.overlay->shown, active);
        EXPECT_EQ(h.container->content, h.renderer->view());
    }
    if (!active) {
        EXPECT_TRUE(h.container->showsPlaceholder()) << "no source, yet no placeholder";
        EXPECT_FALSE(h.overlay->isVisible()) << "no source, yet an outline";
        EXPECT_FALSE(h.renderer->layer.showsFrame()) << "a stale frame stays on screen";
    }
    std::size_t running = 0;
    for (const auto& stream : h.captureService->streams()) running += stream->isRunning() ? 1 : 0;
    EXPECT_LE(running, 1u) << "more than one stream runs";
    if (h.state().isIdle() && nothingPending) {
        EXPECT_EQ(h.runningStream(), nullptr) << "a stream runs behind " << h.state();
        EXPECT_EQ(h.engine().currentSource(), std::nullopt);
        EXPECT_EQ(active, std::nullopt);
    }
}

}  // namespace

// Replaying: PANECAST_WALK_SEED=<seed> runs that seed alone, PANECAST_WALK_SEEDS=<n> adds n
// more, and PANECAST_WALK_LOG=<step> prints every step from that one on with the engine calls.
TEST(SessionRandomWalk, UserActionsAndDesktopEventsNeverLeaveTheOutputInconsistent) {
    std::vector<unsigned> seeds{20261218u, 7u};
    const bool fixedSeeds = !std::getenv("PANECAST_WALK_SEED") && !std::getenv("PANECAST_WALK_SEEDS");
    if (const char* more = std::getenv("PANECAST_WALK_SEEDS"))
        for (unsigned k = 1; k <= static_cast<unsigned>(std::atoi(more)); ++k) seeds.push_back(k * 7919u);
    if (const char* only = std::getenv("PANECAST_WALK_SEED")) seeds = {static_cast<unsigned>(std::atol(only))};
    const char* logFrom = std::getenv("PANECAST_WALK_LOG");
    const int firstLogged = logFrom ? std::atoi(logFrom) : -1;
    const int steps = 2500;

    for (unsigned seed : seeds) {
        SessionHarness h;
        h.makeController();
        h.settle();
        RandomWalk walk(h, seed);
        std::vector<std::string> recent;
        std::map<std::string, int> statesSeen;
        int checkedSteps = 0;
        for (int i = 0; i < steps; ++i) {
            auto callsBefore = h.captureService->calls().size();
            auto action = walk.step();
            h.settle();
            if (firstLogged >= 0 && i >= firstLogged) {
                std::cerr << i << ": " << action << " -> " << h.state() << ", engine calls:";
                auto calls = h.captureService->calls();
                for (auto k = callsBefore; k < calls.size(); ++k)
                    std::cerr << " " << toString(calls[k].call) << "#" << calls[k].stream;
                std::cerr << "\n";
            }
            recent.push_back(action + " -> " + h.state().description());
            if (recent.size() > 12) recent.erase(recent.begin());
            ++statesSeen[h.state().description()];

            std::ostringstream trace;
            trace << "seed " << seed << ", step " << i << "; last steps:";
            for (const auto& r : recent) trace << "\n  " << r;
            SCOPED_TRACE(trace.str());
            const bool nothingPending = !walk.anythingHeld();
            checkedSteps += nothingPending ? 1 : 0;
            checkConsistency(h, nothingPending);
            if (::testing::Test::HasFailure()) return;
        }
        walk.releaseEverything();
        h.c().stop();
        h.settle();
        walk.releaseEverything();
        SCOPED_TRACE("seed " + std::to_string(seed) + " at the end");
        EXPECT_TRUE(h.state().isIdle()) << h.state();
        checkConsistency(h, true);
        if (fixedSeeds) {
            // The walk must reach the interesting states, or it proves little.
            EXPECT_GT(checkedSteps, steps / 2) << "too few steps ended with nothing pending";
            for (const char* s : {"running", "waitingForSource", "recoveryRequired(streamStopped)", "stopped"}) {
                EXPECT_GT(statesSeen[s], 0) << "never ended a step in " << s;
            }
        }
    }
}
