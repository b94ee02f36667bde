#pragma once
// AppController: the one owner of a sharing session. It decides which source is shown, starts,
// retargets and stops the capture stream, keeps the output window showing either a valid frame
// or the placeholder, recovers from failures into a named state, and publishes the session to
// the views. Main thread only; made once with create() and kept for the life of the program.
//
// Every asynchronous operation is a main-thread task that holds the controller weakly and
// re-checks the session state after each wait: that re-check is the only protection against
// races between user actions, trackers, the refresh timer and stream callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "capture/CaptureControlling.h"
#include "capture/FrameRendering.h"
#include "capture/OutputControlling.h"
#include "model/AppSettings.h"
#include "session/CaptureSessionState.h"
#include "session/ScreenRecordingPermissionAccess.h"
#include "session/SessionServices.h"
#include "sources/SourceLister.h"
#include "sources/SourceVisibility.h"
#include "support/Log.h"
#include "support/Published.h"
#include "support/Task.h"

namespace panecast {

class ActiveDisplayTracker;
class ActiveSourceResolver;
class SourceVisibilityCoordinator;

class AppController final : public SourceSessionControlling, public std::enable_shared_from_this<AppController> {
    struct Token {};

public:
    // Builds every service not given, applies the stored settings and registers the global
    // shortcuts; then, one main-queue turn later, checks the permission while idle.
    static std::shared_ptr<AppController> create(std::shared_ptr<AppSettings> settings,
                                                 ControllerDependencies dependencies, SessionServices services);

    AppController(Token, std::shared_ptr<AppSettings> settings);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    static const Logger& sourceLogger();

    // ---- published, read-only to others ----
    const Published<CaptureSessionState>& sessionState() const { return sessionState_; }
    const Published<ScreenRecordingPermission>& permissionStatus() const { return permissionStatus_; }
    const Published<SourceLister::Lists>& availableSources() const { return availableSources_; }
    const Published<std::unordered_set<CaptureSource>>& unavailableManualSources() const {
        return unavailableManualSources_;
    }
    const Published<std::optional<CaptureSource>>& activeSource() const { return activeSource_; }
    // How many refreshes of the source lists have completed (for the diagnostics trace).
    std::uint64_t completedSourceRefreshes() const { return completedSourceRefreshes_; }

    // ---- operations ----
    // Starts sharing unless a session is under way; returns at once.
    void start();
    // Stops a session under way; returns at once.
    void stop();
    void showSourcePicker();
    // Brings the output window back on screen, leaving the hidden mode first.
    void showOutputWindow();
    // Ticks or unticks one source; ticking while following automatically starts a new manual
    // set holding only that source.
    void toggleSource(const CaptureSource& source, const std::optional<WindowOwnerIdentity>& windowOwner);
    // Relists the sources and updates the lists, the known displays and the unavailable manual
    // sources. Never fails.
    Task<void> refreshAvailableSources();
    // What the panel tells the user to do in the current state.
    std::optional<std::string> recoveryGuidance() const;
    const ScreenRecordingPermissionAccess& permissionAccess() const { return permissionAccess_; }
    // One function per shortcut action, each holding the controller weakly.
    GlobalShortcutHandlers globalShortcutHandlers();

    // ---- SourceSessionControlling ----
    void safelyStopAfterStreamInterruption(const CaptureSource& source) override;
    Task<void> safelyStopIfActiveSourceTerminated(std::unordered_set<CaptureSource> terminated) override;
    Task<bool> resumeInterruptedSource(CaptureSource source) override;
    void cancelSourceRefresh() override;

    // The engine reports a stream that stopped by itself here (on the main thread).
    void captureStreamDidStop();
    // Shows permissionRequired instead of stopped when the permission is missing; only while stopped.
    void refreshIdlePermissionState();

    // ---- inspection, for the views and the tests ----
    AppSettings& settings() { return *settings_; }
    FrameRendering& renderer() { return *renderer_; }
    CaptureControlling& captureEngine() { return *captureEngine_; }
    ActiveDisplayTracker& displayTracker() { return *displayTracker_; }
    ActiveSourceResolver& sourceResolver() { return *sourceResolver_; }
    SourceRefreshScheduling& sourceRefreshScheduler() { return *sourceRefreshScheduler_; }
    SourceVisibilityCoordinator& sourceVisibilityCoordinator();
    const std::vector<std::uint32_t>& latestAvailableDisplayIDs() const { return latestAvailableDisplayIDs_; }
    bool isHandlingSourceFailure() const { return failureHandler_ != 0; }
    bool needsDiscardedManualWindowRecovery() const { return needsDiscardedManualWindowRecovery_; }
    // The window numbers of all our windows that exist (output window, overlay, picker and the
    // application's others), to keep out of every display capture and display thumbnail.
    std::unordered_set<std::uint32_t> selfCaptureWindowIDs();
    // Hands the capture engine our windows again when one has come or gone since it last heard;
    // a display share under way leaves out the new set at once. The application calls it when it
    // opens one of its windows.
    void updateSelfCaptureExclusion();
    // The display to show for a preferred display: that one when it was listed, else the first
    // listed one; none when no display is known.
    std::optional<CaptureSource> autoDisplaySource(std::optional<std::uint32_t> preferredDisplayID);
    std::optional<CaptureSource> initialSource();

private:
    using Weak = std::weak_ptr<AppController>;

    // Marks a start refresh or a switch-failure recovery as under way. The newest one holds the
    // mark: an older one that ends (say, of a session stopped and started again) leaves a newer
    // one's mark alone, but each clears its own on every way out, also when its task is torn down.
    class FailureHandling {
    public:
        explicit FailureHandling(const Weak& weak);
        FailureHandling(const FailureHandling&) = delete;
        FailureHandling& operator=(const FailureHandling&) = delete;
        ~FailureHandling() { end(); }
        void end();

    private:
        Weak weak_;
        std::uint64_t token_ = 0;
    };

    void setUp(ControllerDependencies dependencies, SessionServices services);
    void subscribe();

    // ---- core ----
    static Task<void> startSequence(Weak weak, std::uint64_t generation);
    static Task<void> stopSequence(Weak weak, Task<void> stopping);
    static Task<void> switchTo(Weak weak, CaptureSource source, bool allowsFallback);
    static Task<void> waitForSource(Weak weak);
    static Task<void> stopEngine(Weak weak);
    // Ends the tracking and the refreshes, asks the engine to stop and clears the output; the
    // stop itself is the task returned.
    Task<void> haltCapture();
    void presentSafeOutput();
    void scheduleSourceRefresh();
    void setState(CaptureSessionState state) { sessionState_.set(state); }
    const CaptureSessionState& state() const { return sessionState_.value(); }

    // ---- source selection ----
    // The follow mode in force. While a change of the setting is announced the setting still
    // holds the old mode, but the trackers started for the new one already report.
    FollowMode followMode() const;
    void handleFollowModeChange(FollowMode mode);
    void applyManualSources(const std::vector<CaptureSource>& sources);
    void startSourceTracking();
    void logSourceResolution(const std::string& reason);
    void stopTrackers();

    // ---- refresh and manual-source upkeep ----
    static Task<void> refresh(Weak weak);
    SourceLister::Lists lists(const SourceLister::Lists& fresh, const std::unordered_set<CaptureSource>& retaining) const;
    void pruneTerminatedManualSources(const std::unordered_set<CaptureSource>& terminated);
    void recoverManualModeAfterWindowDiscardIfNeeded();

    // ---- recovery and permission ----
    static Task<void> recoverFromSwitchFailure(Weak weak, PlatformError error, CaptureSource failedSource,
                                               bool allowsFallback);
    static Task<void> stopForRecovery(Weak weak, CaptureRecoveryReason reason);
    static Task<void> stopForPermissionLoss(Weak weak, ScreenRecordingPermission permission);
    static Task<void> stopActiveSourceIfTerminated(Weak weak, std::unordered_set<CaptureSource> terminated);
    // Resumes a session waiting in recoveryRequired(waitingIn) on `source`; on failure it waits
    // there again.
    static Task<bool> resume(Weak weak, CaptureSource source, CaptureRecoveryReason waitingIn);
    // In manual mode, while no ticked source could be found: the one to resume on, when this
    // listing found one.
    std::optional<CaptureSource> tickedSourceBack(const SourceVisibilityRefresh& refresh);

    Published<CaptureSessionState> sessionState_{CaptureSessionState::stopped()};
    Published<ScreenRecordingPermission> permissionStatus_{ScreenRecordingPermission::notDetermined};
    Published<SourceLister::Lists> availableSources_{SourceLister::Lists{}};
    Published<std::unordered_set<CaptureSource>> unavailableManualSources_{std::unordered_set<CaptureSource>{}};
    Published<std::optional<CaptureSource>> activeSource_{std::nullopt};
    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<FrameRendering> renderer_;
    std::shared_ptr<CaptureControlling> captureEngine_;
    std::shared_ptr<ActiveDisplayTracker> displayTracker_;
    std::shared_ptr<ActiveSourceResolver> sourceResolver_;
    std::shared_ptr<OutputContentControlling> outputContainer_;
    std::shared_ptr<OutputWindowControlling> outputWindow_;
    std::shared_ptr<ActiveSourceOverlayControlling> activeOverlay_;
    std::shared_ptr<SourceSnapshotListing> sourceLister_;
    std::shared_ptr<WindowExistenceChecking> windowExistenceChecker_;
    std::shared_ptr<SessionLockStateProviding> sessionLockState_;
    std::shared_ptr<SourceRefreshScheduling> sourceRefreshScheduler_;
    std::uint64_t completedSourceRefreshes_ = 0;
    ScreenRecordingPermissionAccess permissionAccess_;
    std::function<std::optional<std::uint32_t>()> displayIDUnderMouse_;
    std::unique_ptr<SourcePickerPresenting> pickerController_;
    std::shared_ptr<void> shortcutSettingsCoordinator_;
    SubscriptionBag cancellables_;
    std::optional<FollowMode> followModeBeingApplied_;
    // Counts the sessions begun (by start() or a resume). A task of an earlier session that wakes
    // after the user stopped and started again must not act on the new one.
    std::uint64_t sessionGeneration_ = 0;
    // Set by each start: the first source shown places the output window away from it.
    bool placesOutputWindow_ = false;
    std::uint64_t failureHandler_ = 0;  // the FailureHandling holding the mark; 0 for none
    std::uint64_t failureHandlersBegun_ = 0;
    bool needsDiscardedManualWindowRecovery_ = false;
    std::vector<std::uint32_t> latestAvailableDisplayIDs_;
    std::shared_ptr<SourceVisibilityCoordinator> sourceVisibilityCoordinator_;

    SourcePickerFactory makeSourcePicker_;
    std::function<std::vector<std::int64_t>()> otherOwnWindowNumbers_;
    std::unordered_set<std::uint32_t> lastSelfCaptureWindowIDs_;
};

}  // namespace panecast
