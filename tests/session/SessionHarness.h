#pragma once
// A session controller on a fake desktop, with the real trackers, lister, visibility services,
// refresh timer and capture engine, and recording fakes on the output side. Time is virtual.
//
// The desktop: display 1 (1920 x 1080, left) and display 2 (1280 x 1024, right of it); the
// editor (pid 42) with window 7 on display 1 and the browser (pid 43) with window 9 on display 2.
// The pointer starts over display 1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureEngine.h"
#include "fakes/FakeCaptureService.h"
#include "fakes/FakeOutput.h"
#include "fakes/FakeRenderer.h"
#include "fakes/FakeWindowServer.h"
#include "fakes/FakeWorkspace.h"
#include "model/AppSettings.h"
#include "model/DefaultsStore.h"
#include "session/AppController.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast::testing {

inline const CaptureSource kDisplay1 = CaptureSource::display(1);
inline const CaptureSource kDisplay2 = CaptureSource::display(2);
inline const CaptureSource kWindow7 = CaptureSource::window(7);
inline const CaptureSource kWindow9 = CaptureSource::window(9);
inline const WindowOwnerIdentity kEditor{42, "/usr/bin/editor"};
inline const WindowOwnerIdentity kBrowser{43, "/usr/bin/browser"};
inline constexpr std::int64_t kOutputWindowNumber = 101;
inline constexpr std::int64_t kOverlayWindowNumber = 202;

// The engine's error for a source that is not listed.
PlatformError engineError(CaptureEngine::EngineError error);
// A failure of the capture service that is none of the engine's own errors.
inline PlatformError serviceError(std::int64_t code = -3801) { return PlatformError{"fake.capture", code, ""}; }

class SessionHarness {
public:
    SessionHarness();
    virtual ~SessionHarness();

    // ---- before the controller is made ----
    std::shared_ptr<InMemoryDefaultsStore> defaults = std::make_shared<InMemoryDefaultsStore>();
    // Builds the controller over the settings stored in `defaults` (or `settings` when set).
    AppController& makeController();
    // Last changes to what the controller is handed.
    std::function<void(ControllerDependencies&)> adjustDependencies;
    std::function<void(SessionServices&)> adjustServices;
    // An output window that has no window number yet.
    std::optional<std::int64_t> outputWindowNumber = kOutputWindowNumber;

    // ---- the permission service, as the access functions report it ----
    ScreenRecordingPermission permission = ScreenRecordingPermission::granted;
    std::vector<ScreenRecordingPermission> alertsShown;
    // Replaces the scripted access above.
    std::optional<ScreenRecordingPermissionAccess> permissionAccess;

    // ---- the desktop ----
    // The capture service lists what the window server shows, except these displays.
    std::unordered_set<std::uint32_t> displaysMissingFromCapture;
    void moveMouseTo(std::uint32_t displayID);
    // The pointer moves over the display and the trackers' quiet period passes.
    void reportDisplay(std::uint32_t displayID);
    void closeWindow(std::uint32_t windowID);
    void quitApplication(std::int32_t processID);

    // ---- time ----
    void settle() { queue.runUntilIdle(); }
    // Runs posted work one item at a time until `done` holds; false when the queue ran dry first.
    bool runUntil(const std::function<bool()>& done);
    void advance(double seconds) { queue.advance(seconds); }

    // ---- observation ----
    AppController& c() { return *controller; }
    const CaptureSessionState& state() const { return controller->sessionState().value(); }
    CaptureEngine& engine() { return dynamic_cast<CaptureEngine&>(controller->captureEngine()); }
    std::shared_ptr<FakeCaptureStream> runningStream() const { return captureService->runningStream(); }
    std::size_t engineCalls() const { return captureService->calls().size(); }
    std::vector<std::string> resolutionLines() const { return logs->texts("source-resolution"); }
    std::vector<std::string> plainLines() const { return logs->plainLines(); }
    // The system-log record with exactly this text; absent when there is none.
    std::optional<LogRecord> logRecord(const std::string& text) const {
        for (const auto& r : logs->records())
            if (r.text == text) return r;
        return std::nullopt;
    }

    // Every state the session went through since the controller was made, in order.
    std::vector<CaptureSessionState> states;

    // Starts and lets the start sequence finish.
    void startAndSettle();

    // What every stop and failure path leaves: the renderer flushed, the placeholder shown, no
    // active source, the overlay hidden, and (once the queue is drained) no stream running.
    void expectSafeOutput(const std::string& context);
    // A running session shows `source` everywhere: engine, active source, overlay, content view.
    void expectShowing(const CaptureSource& source, const std::string& context);

    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeWindowServer> windowServer = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(windowServer);
    std::shared_ptr<FakeCaptureService> captureService = std::make_shared<FakeCaptureService>();
    std::shared_ptr<AppSettings> settings;
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<OutputJournal> journal = std::make_shared<OutputJournal>();
    std::shared_ptr<FakeOutputContainer> container;
    std::shared_ptr<FakeOutputWindow> outputWindow;
    std::shared_ptr<FakeOverlay> overlay;
    std::optional<GlobalShortcutHandlers> registeredHandlers;
    int pickersMade = 0;
    int pickerShows = 0;
    std::int64_t pickerWindowNumber = 0;  // what the picker answers for its window
    std::vector<std::int64_t> otherOwnWindowNumbers;  // the application's other windows
    std::shared_ptr<AppController> controller;

private:
    Subscription stateRecorder_;
};

}  // namespace panecast::testing
