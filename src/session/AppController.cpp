/*
 * Runs a sharing session from the permission check to the cleared output. setUp() takes the given
 * services or makes default ones, then ties the settings, the display tracker and the source
 * resolver to the session through subscriptions. start() spawns a sequence that lists the sources,
 * picks the first one and passes it to switchTo(), which directs the engine and fills the output
 * window; later tracker reports go through switchTo() too. haltCapture(), switchTo() and
 * waitForSource() all ask the engine first and clear the output afterwards. The session state,
 * read again after a wait, decides whether a finished step may still take effect.
 */
#include "session/AppController.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "capture/CaptureEngine.h"
#include "shortcuts/ShortcutSettingsCoordinator.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"
#include "sources/ScreenCaptureSourceSnapshotLister.h"
#include "sources/ScreenGeometry.h"
#include "sources/SourceVisibilityCoordinator.h"
#include "sources/TimerSourceRefreshScheduler.h"
#include "sources/WindowServerExistenceChecker.h"
#include "sources/WorkspaceSessionLockMonitor.h"

namespace panecast {

namespace {

// Shared by the display tracker and the source resolver, so both settle at the same pace.
constexpr double kTrackerDebounceInterval = 0.15;
constexpr double kSourceRefreshInterval = 5.0;

// Keeps the stored setting within what the engine is given: 0 becomes 1, 30 stays 30, 120 becomes
// 60. Both the first setup and later changes of the setting pass through here.
int clampedFrameRate(int fps) { return std::clamp(fps, 1, 60); }

// Passes a service through or throws, which ends create() without a controller. Some callers drop
// the result and use it purely as a check on a member already assigned.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> service, const char* what) {
    if (!service) throw std::invalid_argument(std::string("AppController: no ") + what + " given and none can be made");
    return service;
}

}  // namespace

const Logger& AppController::sourceLogger() {
    static const Logger logger("com.fernquay.panecast", "source-resolution");
    return logger;
}

// Stores the settings and nothing more. The wiring waits for setUp(), because weak_from_this()
// yields an empty pointer until a shared_ptr owns the object.
AppController::AppController(Token, std::shared_ptr<AppSettings> settings) : settings_(std::move(settings)) {}

AppController::~AppController() = default;

std::shared_ptr<AppController> AppController::create(std::shared_ptr<AppSettings> settings,
                                                     ControllerDependencies dependencies, SessionServices services) {
    // setUp() dereferences the settings in its first line, so null has to be refused here.
    if (!settings) throw std::invalid_argument("AppController: no settings");
    auto controller = std::make_shared<AppController>(Token{}, std::move(settings));
    controller->setUp(std::move(dependencies), std::move(services));
    return controller;
}

void AppController::setUp(ControllerDependencies deps, SessionServices services) {
    AppSettings& settings = *settings_;
    const Desktop& desktop = services.desktop;
    // Refused before anything is made or the settings are touched.
    if (!deps.permissionAccess.ensure || !deps.permissionAccess.current)
        throw std::invalid_argument("AppController: no permission access given");
    // The registry is used only by the default shortcut coordinator; a factory for another
    // coordinator lifts the requirement.
    if (!services.makeShortcutSettingsCoordinator && !services.globalShortcuts)
        throw std::invalid_argument("AppController: no global shortcut registry given");

    // Renderer and engine: a given renderer is only used together with a given engine factory.
    if (deps.renderer && deps.captureEngineFactory) {
        renderer_ = deps.renderer;
        captureEngine_ = deps.captureEngineFactory(renderer_);
    } else {
        // A renderer given without an engine factory ends up here as well and is not used. An
        // engine factory given without a renderer receives the one made here.
        renderer_ = required(services.makeRenderer ? services.makeRenderer() : nullptr, "renderer");
        if (deps.captureEngineFactory) {
            captureEngine_ = deps.captureEngineFactory(renderer_);
        } else {
            captureEngine_ = CaptureEngine::create(renderer_, required(desktop.captureService, "capture service"),
                                                   required(desktop.windowServer, "window server"));
        }
    }
    // A given factory may return null; this stops setup before the engine is first called below.
    required(captureEngine_, "capture engine");

    // These checks run whichever engine was chosen, so the resolver, lister, existence checker and
    // lock monitor below can take the window server and workspace without checking again.
    displayTracker_ = std::make_shared<ActiveDisplayTracker>(settings.followMode().value(), kTrackerDebounceInterval,
                                                             required(desktop.windowServer, "window server"),
                                                             required(desktop.workspace, "workspace"));
    sourceResolver_ =
        std::make_shared<ActiveSourceResolver>(kTrackerDebounceInterval, desktop.windowServer, desktop.workspace);

    // The container is settled before the window, since makeOutputWindow() is handed the
    // container.
    outputContainer_ = deps.outputContainer;
    if (!outputContainer_ && services.makeOutputContainer) outputContainer_ = services.makeOutputContainer();
    required(outputContainer_, "output container");
    outputWindow_ = deps.outputWindow;
    if (!outputWindow_ && services.makeOutputWindow) {
        outputWindow_ = services.makeOutputWindow(outputContainer_, settings.alwaysOnTop().value(),
                                                  settings.hideOutputWindow().value());
    }
    required(outputWindow_, "output window");
    activeOverlay_ = deps.activeOverlay;
    if (!activeOverlay_ && services.makeActiveOverlay) activeOverlay_ = services.makeActiveOverlay();
    required(activeOverlay_, "active source overlay");

    sourceLister_ = deps.sourceLister;
    // The capture service is demanded only where a default engine or a default lister is made;
    // with both replaced, it may be absent.
    if (!sourceLister_) {
        sourceLister_ = std::make_shared<ScreenCaptureSourceSnapshotLister>(
            required(desktop.captureService, "capture service"), desktop.windowServer);
    }
    windowExistenceChecker_ = deps.windowExistenceChecker;
    if (!windowExistenceChecker_) {
        windowExistenceChecker_ =
            std::make_shared<WindowServerExistenceChecker>(desktop.windowServer, desktop.workspace);
    }
    sessionLockState_ = deps.sessionLockState;
    if (!sessionLockState_) sessionLockState_ = std::make_shared<WorkspaceSessionLockMonitor>(desktop.workspace);
    sourceRefreshScheduler_ = deps.sourceRefreshScheduler;
    if (!sourceRefreshScheduler_) sourceRefreshScheduler_ = std::make_shared<TimerSourceRefreshScheduler>();

    permissionAccess_ = std::move(deps.permissionAccess);
    displayIDUnderMouse_ = deps.displayIDUnderMouse;
    if (!displayIDUnderMouse_) {
        // Holds the window server by its shared pointer and not the controller, so storing the
        // function in the controller makes no ownership cycle.
        displayIDUnderMouse_ = [server = desktop.windowServer] { return ScreenGeometry::displayIDUnderMouse(*server); };
    }
    makeSourcePicker_ = std::move(services.makeSourcePicker);
    otherOwnWindowNumbers_ = std::move(services.otherOwnWindowNumbers);

    // Remembered manual windows name windows of an earlier process; they are dropped, and a manual
    // mode left with nothing ticked is repaired once when the session first starts.
    const auto& before = settings.manualSources().value();
    // Has to be read before the discard empties the list. With manual mode and one remembered
    // window, the list ends up empty and the recovery flag is set; with a window and a display
    // remembered, the display stays and the flag remains false.
    bool hadWindow = std::any_of(before.begin(), before.end(), [](const CaptureSource& s) { return s.isWindow(); });
    // Done before subscribe(), so the manual-sources handler does not treat this removal as a
    // change made by the user.
    settings.discardPersistedManualWindowsForNewProcess();
    needsDiscardedManualWindowRecovery_ =
        hadWindow && settings.followMode().value() == FollowMode::manual && settings.manualSources().value().empty();

    captureEngine_->setFrameRate(clampedFrameRate(settings.targetFPS().value()));
    Weak weak = weak_from_this();
    // The controller owns the engine, so a strong reference in this callback would keep both alive
    // for good.
    captureEngine_->setOnUnexpectedStop([weak] {
        if (auto self = weak.lock()) self->captureStreamDidStop();
    });

    subscribe();
    if (services.makeShortcutSettingsCoordinator) {
        shortcutSettingsCoordinator_ = services.makeShortcutSettingsCoordinator(settings, globalShortcutHandlers());
    } else {
        shortcutSettingsCoordinator_ =
            ShortcutSettingsCoordinator::create(settings, services.globalShortcuts, globalShortcutHandlers());
    }
    // The resolver's subscription comes after the shortcut coordinator.
    cancellables_.push_back(sourceResolver_->currentSource().subscribe(
        [weak](const std::optional<CaptureSource>& source) {
            auto self = weak.lock();
            // The resolver counts only in manual mode; otherwise the display tracker's
            // subscription chooses the source. No check for a live session is needed before the
            // switch, because switchTo() makes it itself.
            if (!self || self->followMode() != FollowMode::manual) return;
            if (source) {
                spawn(switchTo(weak, *source, true));
            } else {
                spawn(waitForSource(weak));
            }
        },
        {.removeDuplicates = true}));

    // Posted, not called, so the check runs after create() has returned. If the caller has let go
    // of the controller by then, nothing happens.
    postToMain([weak] {
        if (auto self = weak.lock()) self->refreshIdlePermissionState();
    });
}

void AppController::subscribe() {
    Weak weak = weak_from_this();
    AppSettings& settings = *settings_;

    // The new mode is taken from the argument, as the setting still holds the old one during the
    // announcement. The first value is dropped because the display tracker was already built with
    // it.
    cancellables_.push_back(settings.followMode().subscribe(
        [weak](const FollowMode& mode) {
            if (auto self = weak.lock()) self->handleFollowModeChange(mode);
        },
        {.removeDuplicates = true, .dropFirst = true}));

    cancellables_.push_back(settings.targetFPS().subscribe(
        [weak](const int& fps) {
            if (auto self = weak.lock()) self->captureEngine_->setFrameRate(clampedFrameRate(fps));
        },
        {.removeDuplicates = true}));

    // The first value is not dropped: an output window handed in through the dependencies has not
    // been told the stored setting yet. The same holds for the hidden setting below.
    cancellables_.push_back(settings.alwaysOnTop().subscribe(
        [weak](const bool& onTop) {
            auto self = weak.lock();
            if (!self) return;
            if (auto* window = self->outputWindow_->window())
                window->setLevel(onTop ? WindowLevel::floating : WindowLevel::normal);
        },
        {.removeDuplicates = true}));

    cancellables_.push_back(settings.hideOutputWindow().subscribe(
        [weak](const bool& hidden) {
            if (auto self = weak.lock()) self->outputWindow_->setHidden(hidden);
        },
        {.removeDuplicates = true}));

    // The visibility coordinator hears of every change in either mode, while the selection is
    // applied only in manual mode. Duplicates are not filtered, so setting an equal list again is
    // handled again.
    cancellables_.push_back(settings.manualSources().subscribe(
        [weak](const std::vector<CaptureSource>& sources) {
            auto self = weak.lock();
            if (!self) return;
            self->sourceVisibilityCoordinator().selectedSourcesDidChange(sources);
            if (self->settings_->followMode().value() == FollowMode::manual) self->applyManualSources(sources);
        },
        {.dropFirst = true}));

    cancellables_.push_back(displayTracker_->currentDisplay().subscribe(
        [weak](const std::optional<std::uint32_t>& display) {
            auto self = weak.lock();
            if (!self || self->followMode() == FollowMode::manual) return;
            // Idle, no switch would follow; and at launch, with nothing listed yet, the choice
            // would log that no display is available.
            if (!self->state().isLive()) return;
            if (auto source = self->autoDisplaySource(display)) spawn(switchTo(weak, *source, true));
        },
        // Unfiltered: the tracker publishes only changes, except the report it forces when it
        // starts, which must arrive even when it repeats the last one (the pointer still on the
        // display it was on before the manual interlude or before the previous session).
        {}));
}

// Made on first use. The controller owns the coordinator, so the coordinator gets only a weak
// reference back.
SourceVisibilityCoordinator& AppController::sourceVisibilityCoordinator() {
    if (!sourceVisibilityCoordinator_) {
        std::weak_ptr<SourceSessionControlling> controller = weak_from_this();
        sourceVisibilityCoordinator_ = std::make_shared<SourceVisibilityCoordinator>(
            sourceLister_, windowExistenceChecker_, sessionLockState_, controller);
    }
    return *sourceVisibilityCoordinator_;
}

// ---- start and stop ----

void AppController::start() {
    if (state().isBusy()) return;
    auto status = permissionAccess_.ensure();
    permissionStatus_.set(status);
    // Nothing was started, so clearing the output is enough and the engine is not involved. The
    // state is set before the alert, so it is already right while the alert is up.
    if (status != ScreenRecordingPermission::granted) {
        presentSafeOutput();
        setState(CaptureSessionState::permissionRequired(status));
        if (permissionAccess_.presentAlert) permissionAccess_.presentAlert(status);
        return;
    }
    // Shown before the window numbers are gathered: a window has number 0 until the server knows
    // it, and selfCaptureWindowIDs() leaves out 0.
    outputWindow_->show();
    placesOutputWindow_ = true;
    lastSelfCaptureWindowIDs_ = selfCaptureWindowIDs();
    // Handed over unconditionally at each start. From here on updateSelfCaptureExclusion()
    // compares with the remembered set and passes on only differences.
    captureEngine_->setExcludedWindowIDs(lastSelfCaptureWindowIDs_);
    setState(CaptureSessionState::starting());
    // The state is already set to starting, which the sequence relies on when it checks for a live
    // session after the listing. It gets the incremented number, so an older sequence can tell
    // that it has been overtaken.
    spawn(startSequence(weak_from_this(), ++sessionGeneration_));
}

// Tokens count up from 1, which leaves 0 free to mean that no handler holds the mark. A newer
// handler simply overwrites the mark of an older one.
AppController::FailureHandling::FailureHandling(const Weak& weak) : weak_(weak) {
    auto self = alive(weak);
    token_ = ++self->failureHandlersBegun_;
    self->failureHandler_ = token_;
}

void AppController::FailureHandling::end() {
    auto self = weak_.lock();
    // Clears the mark only if it is still this handler's own. If one sequence took token 1 and a
    // restart took token 2, the first one ending finds 2 and leaves it.
    if (self && self->failureHandler_ == token_) self->failureHandler_ = 0;
    // Makes a second call harmless, which matters because the destructor calls end() again after
    // an explicit call.
    token_ = 0;
}

// Holds the failure mark during the listing, so tracker reports arriving in that time cannot
// switch ahead of the choice of the first source.
Task<void> AppController::startSequence(Weak weak, std::uint64_t generation) {
    FailureHandling handling(weak);
    co_await refresh(weak);
    // Declared outside the block so that the strong reference inside it is released before the
    // next wait; a suspended sequence must not keep the controller alive.
    std::optional<CaptureSource> source;
    {
        auto self = alive(weak);
        // Stopped and started again while the listing ran: the newer start sequence decides.
        if (self->sessionGeneration_ != generation) co_return;
        // Comes before initialSource(), so the first source is chosen from the repaired selection.
        self->recoverManualModeAfterWindowDiscardIfNeeded();
        // Must end before the switch below: switchTo() with fallback allowed returns at once while
        // the mark is set, and the session would stay in starting.
        handling.end();
        // The user stopped meanwhile, or the listing found the permission gone.
        if (!self->state().isLive()) co_return;
        source = self->initialSource();
    }
    if (source) {
        co_await switchTo(weak, *source, true);
    } else {
        co_await stopForRecovery(weak, CaptureRecoveryReason::sourceUnavailable);
    }
    auto self = alive(weak);
    // A start that failed, was stopped or is still waiting gets no trackers and no periodic
    // refresh.
    if (self->state() == CaptureSessionState::running()) {
        self->startSourceTracking();
        self->scheduleSourceRefresh();
    }
}

void AppController::scheduleSourceRefresh() {
    Weak weak = weak_from_this();
    // The lambda is not a coroutine itself; refresh() takes the weak pointer by value, so the task
    // does not depend on the lambda's lifetime.
    sourceRefreshScheduler_->schedule(kSourceRefreshInterval, [weak]() -> Task<void> { return refresh(weak); });
}

void AppController::stop() {
    if (state().isIdle()) return;
    // The engine is asked to stop within this call, and only the wait for it is left to the
    // spawned task. The state is set before that task starts, since stopSequence() moves to
    // stopped only from stopping.
    Task<void> stopping = haltCapture();
    setState(CaptureSessionState::stopping());
    spawn(stopSequence(weak_from_this(), std::move(stopping)));
}

Task<void> AppController::haltCapture() {
    // Trackers and refreshes end first, so neither can ask for a new source while the stream is
    // being stopped.
    stopTrackers();
    sourceRefreshScheduler_->cancel();
    // Asked before the output is cleared: from then on no frame of the stream reaches the
    // renderer, which would otherwise draw one on its way on the placeholder.
    Task<void> stopping = captureEngine_->stop();
    presentSafeOutput();
    return stopping;
}

Task<void> AppController::stopSequence(Weak weak, Task<void> stopping) {
    co_await std::move(stopping);
    auto self = alive(weak);
    // Another path (a recovery) may have set its own state meanwhile; that one stays.
    if (self->state() == CaptureSessionState::stopping()) self->setState(CaptureSessionState::stopped());
}

Task<void> AppController::stopEngine(Weak weak) {
    // The strong reference lives only for this statement; the wait below holds just the engine's
    // task.
    auto stopping = alive(weak)->captureEngine_->stop();
    co_await std::move(stopping);
}

// ---- switching ----

Task<void> AppController::switchTo(Weak weak, CaptureSource source, bool allowsFallback) {
    // The request is made under a strong reference, awaited without one, and judged against the
    // state found afterwards. allowsFallback is false for the recovery's own switch, which lets it
    // pass the failure mark, and is handed on if this switch fails too.
    Task<Result<Size>> configuring;
    {
        auto self = alive(weak);
        // Automatic switches wait while a failure is handled; the recovery's own switch does not.
        if (self->isHandlingSourceFailure() && allowsFallback) co_return;
        if (!self->state().isLive()) co_return;
        // Both must match: activeSource_ is what the output shows, the engine's source is what it
        // captures. During an unfinished switch activeSource_ is empty, so a repeated request
        // still goes to the engine.
        if (self->activeSource_.value() == source && self->captureEngine_->currentSource() == source) {
            self->setState(CaptureSessionState::running());
            co_return;
        }
        self->setState(CaptureSessionState::switching());
        // Windows of ours opened or closed since the last switch are accounted for before the
        // engine takes the new source.
        self->updateSelfCaptureExclusion();
        // The engine runs overlapping requests one at a time, in order. Asked before the old frame
        // goes: from then on no frame of the old source reaches the renderer.
        configuring = self->captureEngine_->currentSource() ? self->captureEngine_->switchSource(source)
                                                            : self->captureEngine_->start(source);
        self->presentSafeOutput();
    }
    auto result = co_await std::move(configuring);

    bool stopStaleStream = false;
    {
        auto self = alive(weak);
        if (result.ok()) {
            if (!self->state().isLive()) {
                // Stopped or recovered while the engine worked: no stream may run behind that.
                stopStaleStream = true;
            } else {
                // The size the engine reports shapes the window before the content goes in.
                // activeSource_ is set only on this path, so it never names a source whose switch
                // failed.
                self->outputWindow_->matchContentAspectRatio(result.value());
                // Reads and clears the flag in one step, so later switches leave the window where
                // it is. A failed switch does not get here, and the flag stays set for the next
                // source that succeeds.
                if (std::exchange(self->placesOutputWindow_, false)) self->outputWindow_->placeAwayFrom(source);
                self->outputContainer_->setContent(self->renderer_->view());
                self->activeSource_.set(source);
                self->activeOverlay_->show(source);
                self->setState(CaptureSessionState::running());
                co_return;
            }
        } else {
            sourceLogger().error(
                str("capture switch failed domain=", result.error().domain, " code=", result.error().code));
        }
    }
    if (stopStaleStream) {
        co_await stopEngine(weak);
        co_return;
    }
    co_await recoverFromSwitchFailure(weak, result.error(), source, allowsFallback);
}

Task<void> AppController::waitForSource(Weak weak) {
    // At once, not after the stop: a switch asked for while the engine stops must not take the
    // source still named here for one that is on screen, and skip the engine.
    Task<void> stopping = alive(weak)->captureEngine_->stop();
    if (auto self = alive(weak); self->state().isLive()) self->presentSafeOutput();
    co_await std::move(stopping);
    auto self = alive(weak);
    // If the session was stopped or went into recovery during the wait, its state stays as it is.
    if (self->state().isLive()) {
        self->presentSafeOutput();
        self->setState(CaptureSessionState::waitingForSource());
    }
}

// Callers with a stream running must ask the engine to stop or switch before this, or a late frame
// could be drawn over the placeholder. Emptying activeSource_ also keeps switchTo() from skipping
// the engine when the same source is chosen next.
void AppController::presentSafeOutput() {
    renderer_->flush();
    outputContainer_->setContent(nullptr);
    activeSource_.set(std::nullopt);
    activeOverlay_->hide();
}

std::unordered_set<std::uint32_t> AppController::selfCaptureWindowIDs() {
    std::unordered_set<std::uint32_t> ids;
    auto add = [&ids](std::int64_t number) {
        // Window numbers are signed 64-bit, the capture set is unsigned 32-bit. Without the range
        // check the cast would wrap, turning 4294967297 into 1 and excluding an unrelated window;
        // 0, a window not yet known to the server, is dropped as well.
        if (number >= 1 && number <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) ids.insert(static_cast<std::uint32_t>(number));
    };
    if (auto* window = outputWindow_->window()) add(window->windowNumber());
    if (auto* window = activeOverlay_->window()) add(window->windowNumber());
    // Every other window of ours too: a picker or settings window over the shared screen would
    // otherwise show up in the share, and in the picker's own display thumbnails.
    if (pickerController_) add(pickerController_->windowNumber());
    if (otherOwnWindowNumbers_)
        for (std::int64_t number : otherOwnWindowNumbers_()) add(number);
    // Being a set, it holds a window once even if two of the sources above report it.
    return ids;
}

void AppController::updateSelfCaptureExclusion() {
    auto ids = selfCaptureWindowIDs();
    // Set comparison ignores order, so the engine is called only when a window has really come or
    // gone.
    if (ids != lastSelfCaptureWindowIDs_) {
        // Copied here before the next line moves the set away.
        lastSelfCaptureWindowIDs_ = ids;
        captureEngine_->setExcludedWindowIDs(std::move(ids));
    }
}

// ---- windows and shortcuts ----

void AppController::showSourcePicker() {
    // The picker is made once and reused. Without a factory it stays null and the call does
    // nothing.
    if (!pickerController_ && makeSourcePicker_) {
        Weak weak = weak_from_this();
        // The picker asks through this function each time, so it gets the windows existing at that
        // moment. The reference is weak because the controller owns the picker.
        pickerController_ = makeSourcePicker_(*settings_, weak, [weak] {
            auto self = weak.lock();
            return self ? self->selfCaptureWindowIDs() : std::unordered_set<std::uint32_t>{};
        });
    }
    if (pickerController_) {
        pickerController_->show();
        // The picker's window exists once shown; a share under way leaves it out from now on.
        updateSelfCaptureExclusion();
    }
}

void AppController::showOutputWindow() {
    // Changing the setting reaches the window through the subscription, which calls
    // setHidden(false).
    if (settings_->hideOutputWindow().value()) settings_->setHideOutputWindow(false);
    outputWindow_->show();
}

GlobalShortcutHandlers AppController::globalShortcutHandlers() {
    Weak weak = weak_from_this();
    return {
        {ShortcutAction::startStop,
         [weak] {
             auto self = weak.lock();
             if (!self) return;
             // One shortcut serves both directions: it stops a session under way and starts one
             // otherwise.
             if (self->state().isBusy()) {
                 self->stop();
             } else {
                 self->start();
             }
         }},
        {ShortcutAction::showPicker,
         [weak] {
             if (auto self = weak.lock()) self->showSourcePicker();
         }},
        {ShortcutAction::showWindow,
         [weak] {
             if (auto self = weak.lock()) self->showOutputWindow();
         }},
        {ShortcutAction::hideToggle,
         [weak] {
             auto self = weak.lock();
             if (!self) return;
             // Hiding is done by the settings subscription alone; coming back also needs show().
             // With the setting at true, hidden becomes false and the window is shown.
             bool hidden = !self->settings_->hideOutputWindow().value();
             self->settings_->setHideOutputWindow(hidden);
             if (!hidden) self->outputWindow_->show();
         }},
    };
}

std::optional<std::string> AppController::recoveryGuidance() const {
    // The platform's own text for the missing permission comes first. If there is no guidance
    // function, or it has no text, the general text for the state is used.
    if (auto p = state().permission(); p && permissionAccess_.guidance) {
        if (auto text = permissionAccess_.guidance(*p)) return text;
    }
    // The qualification is needed: inside the class the plain name finds this member function,
    // which takes no argument.
    return panecast::recoveryGuidance(state());
}

}  // namespace panecast
