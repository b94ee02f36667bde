// Random walks of user actions and desktop events on virtual time. After every step the output
// must be consistent: a running session shows the engine's source everywhere, no stale frame
// stays on screen, and no stream runs behind an idle session once nothing is pending. Once a step
// has settled, the shown source must also be the one the follow mode dictates, judged from the
// desktop itself, or the session must rest in a named state with the safe output.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "SessionHarness.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"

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
            pointerDisplay_ = display == 0 ? std::nullopt : std::optional<std::uint32_t>(display);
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
            switch (event) {
                case SessionEvent::sessionResignedActive: windowsTrusted_ = false; break;
                case SessionEvent::screensDidWake: windowsTrusted_ = false; break;
                default: windowsTrusted_ = true; break;
            }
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

    // ---- what the desktop dictates, worked out from the walk's own model of it ----

    std::optional<std::uint32_t> pointerDisplay() const { return pointerDisplay_; }

    // The frontmost application's window, when it has one open.
    const AppModel* frontmostWithWindow() const {
        const auto pid = h_.windowServer->frontmostApplicationPID();
        if (!pid) return nullptr;
        for (const auto& [key, app] : apps_)
            if (app.pid == *pid && app.running && app.windowOpen) return &app;
        return nullptr;
    }
    // Each application's window lies on one display: the editor's on 1, the browser's on 2.
    static std::uint32_t displayOf(const AppModel& app) { return app.bounds.x < 1920 ? 1 : 2; }

    std::optional<std::uint32_t> focusedAppDisplay() const {
        if (!h_.windowServer->frontmostApplicationPID()) return std::nullopt;
        if (const AppModel* app = frontmostWithWindow()) return displayOf(*app);
        return pointerDisplay_;
    }

    // A ticked source the capture service lists now: a display, or a window open in the process
    // that was remembered with it.
    bool isAvailable(const CaptureSource& source) const {
        if (source.isDisplay()) return !h_.displaysMissingFromCapture.contains(source.identifier());
        // While the session is locked, or not known to be unlocked, no window is judged present.
        if (!windowsTrusted_) return false;
        const auto& selections = h_.settings->manualWindowSelections();
        auto selection = selections.find(source.identifier());
        for (const auto& [key, app] : apps_) {
            if (app.window != source.identifier() || !app.running || !app.windowOpen) continue;
            return selection == selections.end() || selection->second.owner.processID == app.pid;
        }
        return false;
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
    std::optional<std::uint32_t> pointerDisplay_ = 1;
    bool windowsTrusted_ = true;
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


// Judges, once a step has settled, whether the session shows what the follow mode dictates. It
// remembers across steps what excuses a difference for a while.
class FollowOracle {
public:
    FollowOracle(SessionHarness& h, const RandomWalk& walk) : h_(h), walk_(walk) {}

    // Settled: nothing held in the capture service, no tracker waiting out its quiet period.
    bool settled(bool nothingHeld) const {
        auto& c = h_.c();
        return nothingHeld && h_.queue.pendingPosts() == 0 && !c.displayTracker().hasPendingRecompute() &&
               !c.sourceResolver().hasPendingRecompute();
    }

    void check(bool nothingHeld, const std::string& action) {
        auto& c = h_.c();
        // In focused-app mode the tracker looks again only when an application is activated or
        // tracking starts; what it saw then decides until the next time.
        const FollowMode currentMode = h_.settings->followMode().value();
        const CaptureSessionState previous = std::exchange(lastState_, h_.state());
        if (action.starts_with("activate") || currentMode != lastMode_ ||
            (h_.state() == S::running() && !previous.isLive()))
            focusedDisplay_ = walk_.focusedAppDisplay();
        lastMode_ = currentMode;
        // What the step logged, taken from the log so that it stays short over a long walk.
        std::size_t switchFailures = 0, failedListings = 0;
        for (const auto& line : h_.logs->texts("source-resolution")) {
            switchFailures += line.starts_with("capture switch failed") ? 1 : 0;
            failedListings += line.starts_with("failed to list sources") ? 1 : 0;
        }
        h_.logs->clear();
        // A listing that failed postpones the resume of a source by one refresh.
        if (failedListings > 0) sourceBackSince_.reset();
        const auto expected = expectation();
        // A failed switch falls back once and stays there: the source the mode dictates is owed
        // again only once the desktop dictates another one.
        if (switchFailures > 0) {
            excusedAfterFailure_ = true;
            sourceBackSince_.reset();
        } else if (expected.source != lastExpected_) {
            excusedAfterFailure_ = false;
        }
        lastExpected_ = expected.source;
        if (!settled(nothingHeld)) {
            sourceBackSince_.reset();
            return;
        }

        EXPECT_FALSE(c.isHandlingSourceFailure()) << "a failure is still marked as handled with nothing pending";
        const auto& state = h_.state();
        EXPECT_TRUE(state == S::running() || state == S::waitingForSource() || state.isIdle())
            << "settled in " << state;
        if (state != S::running()) {
            EXPECT_EQ(c.activeSource().value(), std::nullopt) << "a source is named in " << state;
            EXPECT_TRUE(h_.container->showsPlaceholder()) << "no placeholder in " << state;
        }
        const FollowMode mode = h_.settings->followMode().value();
        if (isAutoFollow(mode) && state.isLive() && !c.latestAvailableDisplayIDs().empty()) {
            EXPECT_EQ(state, S::running()) << "following " << rawValue(mode) << " without showing a display";
        }
        if (state == S::running() && !excusedAfterFailure_) {
            const auto& shown = c.activeSource().value();
            // A window that closed is noticed through its stream, which the fake keeps running.
            const bool shownIsGone = shown && mode == FollowMode::manual && !walk_.isAvailable(*shown);
            if (shownIsGone) {
            } else if (expected.source) {
                EXPECT_EQ(shown, expected.source) << "following " << rawValue(mode) << " shows the wrong source";
            } else if (expected.anyTicked) {
                const auto& ticked = h_.settings->manualSources().value();
                EXPECT_TRUE(shown && std::find(ticked.begin(), ticked.end(), *shown) != ticked.end())
                    << "manual mode shows " << ::testing::PrintToString(shown) << ", which is not ticked";
            }
        }
        // A ticked source that is back is shared from the next refresh on, when the session
        // began waiting for it in manual mode.
        const auto waiting = S::recoveryRequired(CaptureRecoveryReason::sourceUnavailable);
        if (state == waiting && previous != waiting) waitingInManual_ = mode == FollowMode::manual;
        if (mode == FollowMode::manual && state == waiting && waitingInManual_ && anyTickedAvailable()) {
            if (!sourceBackSince_) sourceBackSince_ = h_.queue.now();
            EXPECT_LE(h_.queue.now() - *sourceBackSince_, 5.5) << "a ticked source is back, yet the session still waits";
        } else {
            sourceBackSince_.reset();
        }
    }

private:
    struct Expectation {
        std::optional<CaptureSource> source;  // exactly this one
        bool anyTicked = false;               // else: any ticked source will do
    };

    Expectation expectation() const {
        auto& c = h_.c();
        const FollowMode mode = h_.settings->followMode().value();
        if (isAutoFollow(mode)) {
            // The display the session knows of from its last listing, as the tracker names it.
            const auto& ids = c.latestAvailableDisplayIDs();
            if (ids.empty()) return {};
            auto preferred = mode == FollowMode::mouse ? walk_.pointerDisplay() : focusedDisplay_;
            if (preferred && std::find(ids.begin(), ids.end(), *preferred) != ids.end())
                return {CaptureSource::display(*preferred)};
            return {CaptureSource::display(ids.front())};
        }
        const auto& ticked = h_.settings->manualSources().value();
        auto usable = [&](const CaptureSource& source) {
            return std::find(ticked.begin(), ticked.end(), source) != ticked.end() && walk_.isAvailable(source);
        };
        if (ticked.size() == 1) return usable(ticked.front()) ? Expectation{ticked.front()} : Expectation{};
        if (ticked.empty()) return {};
        // The front window, the display under the pointer, the display of the front window.
        const AppModel* front = walk_.frontmostWithWindow();
        if (front && usable(CaptureSource::window(front->window))) return {CaptureSource::window(front->window)};
        if (auto d = walk_.pointerDisplay(); d && usable(CaptureSource::display(*d))) return {CaptureSource::display(*d)};
        if (front && usable(CaptureSource::display(RandomWalk::displayOf(*front))))
            return {CaptureSource::display(RandomWalk::displayOf(*front))};
        return {std::nullopt, true};
    }

    bool anyTickedAvailable() const {
        for (const auto& source : h_.settings->manualSources().value())
            if (walk_.isAvailable(source)) return true;
        return false;
    }


    SessionHarness& h_;
    const RandomWalk& walk_;
    bool excusedAfterFailure_ = false;
    std::optional<CaptureSource> lastExpected_;
    std::optional<double> sourceBackSince_;
    CaptureSessionState lastState_ = S::stopped();
    FollowMode lastMode_ = FollowMode::mouse;
    std::optional<std::uint32_t> focusedDisplay_;
    bool waitingInManual_ = false;
};

// Replaying: PANECAST_WALK_SEED=<seed> runs that seed alone (in the test that holds it),
// PANECAST_WALK_SEEDS=<n> adds n more, and PANECAST_WALK_LOG=<step> prints every step from that
// one on with the engine calls. A failure names its seed and step.
void walk(std::vector<unsigned> seeds, int steps, bool expectVariety) {
    const bool fixedSeeds = !std::getenv("PANECAST_WALK_SEED") && !std::getenv("PANECAST_WALK_SEEDS");
    if (const char* more = std::getenv("PANECAST_WALK_SEEDS"))
        for (unsigned k = 1; k <= static_cast<unsigned>(std::atoi(more)); ++k) seeds.push_back(k * 7919u);
    if (const char* only = std::getenv("PANECAST_WALK_SEED")) seeds = {static_cast<unsigned>(std::atol(only))};
    const char* logFrom = std::getenv("PANECAST_WALK_LOG");
    const int firstLogged = logFrom ? std::atoi(logFrom) : -1;

    std::map<std::string, int> statesSeen;
    int checkedSteps = 0;
    for (unsigned seed : seeds) {
        SessionHarness h;
        h.makeController();
        h.settle();
        RandomWalk walk(h, seed);
        FollowOracle oracle(h, walk);
        std::vector<std::string> recent;
        for (int i = 0; i < steps; ++i) {
            auto callsBefore = h.captureService->calls().size();
            auto action = walk.step();
            h.settle();
            if (firstLogged >= 0 && i >= firstLogged) {
                std::cerr << i << ": " << action << " -> " << h.state() << " showing "
                          << ::testing::PrintToString(h.c().activeSource().value())
                          << (h.c().isHandlingSourceFailure() ? " (handling a failure)" : "")
                          << (h.c().sourceRefreshScheduler().isScheduled() ? " (refreshing)" : "") << " mode "
                          << rawValue(h.settings->followMode().value()) << ", engine calls:";
                auto calls = h.captureService->calls();
                for (auto k = callsBefore; k < calls.size(); ++k)
                    std::cerr << " " << toString(calls[k].call) << "#" << calls[k].stream;
                std::cerr << "\n";
            }
            recent.push_back(action + " -> " + h.state().description() + " showing " +
                             ::testing::PrintToString(h.c().activeSource().value()));
            if (recent.size() > 12) recent.erase(recent.begin());
            ++statesSeen[h.state().description()];

            std::ostringstream trace;
            trace << "seed " << seed << ", step " << i << "; last steps:";
            for (const auto& r : recent) trace << "\n  " << r;
            SCOPED_TRACE(trace.str());
            const bool nothingPending = !walk.anythingHeld();
            checkedSteps += nothingPending ? 1 : 0;
            checkConsistency(h, nothingPending);
            oracle.check(nothingPending, action);
            if (::testing::Test::HasFailure()) return;
        }
        walk.releaseEverything();
        h.c().stop();
        h.settle();
        walk.releaseEverything();
        SCOPED_TRACE("seed " + std::to_string(seed) + " at the end");
        EXPECT_TRUE(h.state().isIdle()) << h.state();
        EXPECT_FALSE(h.c().isHandlingSourceFailure());
        checkConsistency(h, true);
    }
    if (fixedSeeds && expectVariety) {
        // The walk must reach the interesting states, or it proves little.
        const int total = steps * static_cast<int>(seeds.size());
        EXPECT_GT(checkedSteps, total / 2) << "too few steps ended with nothing pending";
        for (const char* s : {"running", "waitingForSource", "recoveryRequired(streamStopped)",
                              "recoveryRequired(sourceUnavailable)", "stopped"}) {
            EXPECT_GT(statesSeen[s], 0) << "never ended a step in " << s;
        }
    }
}

}  // namespace

TEST(SessionRandomWalk, TwoLongWalksNeverLeaveTheOutputInconsistentOrOnTheWrongSource) {
    walk({20261218u, 7u}, 2500, true);
}

// Many short walks from a fresh start: most wrong-source faults show within a few dozen steps of
// a start, a restart or a mode change.
TEST(SessionRandomWalk, ManyShortWalksShowWhatTheFollowModeDictates) {
    std::vector<unsigned> seeds;
    for (unsigned k = 1; k <= 30; ++k) seeds.push_back(k);
    walk(seeds, 100, true);
}
