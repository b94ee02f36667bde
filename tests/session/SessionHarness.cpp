/*
 * Builds the fake desktop and the controller on top of it, and supplies the shared checks for what
 * a session shows. The constructor sets up screens, applications and windows; makeController()
 * then wires the fakes into the controller, mostly through lambdas that read the harness's fields
 * when called, so a test can change those fields while a session runs. Work posted to the queue
 * moves only when a test drains or advances it. The lambdas hold a pointer to the harness, so the
 * controller has to go before the harness's fields do.
 */
#include "SessionHarness.h"

namespace panecast::testing {

namespace {

// Holds pointers into the harness, so the show count outlives the picker and a changed window
// number is answered at the next call.
class RecordingPicker final : public SourcePickerPresenting {
public:
    RecordingPicker(int* shows, const std::int64_t* windowNumber) : shows_(shows), windowNumber_(windowNumber) {}
    void show() override { ++*shows_; }
    std::int64_t windowNumber() const override { return *windowNumber_; }

private:
    int* shows_;
    const std::int64_t* windowNumber_;
};

Point centreOf(const Screen& screen) { return {screen.frame.midX(), screen.frame.midY()}; }

}  // namespace

PlatformError engineError(CaptureEngine::EngineError error) { return CaptureEngine::makeError(error); }

// The process IDs must match those in kEditor and kBrowser, and each window lies wholly on one
// display: window 9 covers x from 2000 to 2900, inside display 2's 1920 to 3200.
SessionHarness::SessionHarness() {
    setLogSink(logs);
    windowServer->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
    windowServer->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024), .name = "Right"});
    windowServer->addApplication({.processID = 42, .bundleIdentifier = kEditor.bundleIdentifier, .name = "Editor"});
    windowServer->addApplication({.processID = 43, .bundleIdentifier = kBrowser.bundleIdentifier, .name = "Browser"});
    windowServer->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes"});
    windowServer->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(2000, 100, 900, 700), .name = "page"});
    windowServer->setMouseLocation({500, 500});
    // Filters only the capture listing. The window server keeps the screen, so the pointer can be
    // over a display that cannot be captured. The set is read at each listing.
    captureService->contentSource = [this](bool excludingDesktopWindows, bool onScreenWindowsOnly) {
        auto content = windowServer->shareableContent(excludingDesktopWindows, onScreenWindowsOnly);
        std::erase_if(content.displays,
                      [this](const ShareableDisplay& d) { return displaysMissingFromCapture.contains(d.displayID); });
        return content;
    };
}

// The order matters: the controller is released while the fakes still exist, then work left in the
// queue is dropped unrun, and the log sink goes last so that lines written meanwhile still have a
// place to go.
SessionHarness::~SessionHarness() {
    controller.reset();
    queue.dropAll();
    setLogSink(nullptr);
}

AppController& SessionHarness::makeController() {
    // Settings already present are kept, so a second call builds a controller over the same
    // object, while the three output fakes below are made anew.
    if (!settings) settings = std::make_shared<AppSettings>(defaults);
    container = std::make_shared<FakeOutputContainer>(journal);
    outputWindow = std::make_shared<FakeOutputWindow>(outputWindowNumber, journal);
    overlay = std::make_shared<FakeOverlay>(kOverlayWindowNumber, journal);

    ControllerDependencies deps;
    deps.permissionAccess = permissionAccess.value_or(ScreenRecordingPermissionAccess{
        .ensure = [this] { return permission; },
        .current = [this] { return permission; },
        .presentAlert = [this](ScreenRecordingPermission p) { alertsShown.push_back(p); },
        .openPreferences = [] {},
    });
    deps.outputContainer = container;
    deps.outputWindow = outputWindow;
    deps.activeOverlay = overlay;

    SessionServices services;
    services.desktop = Desktop{windowServer, workspace, captureService};
    services.makeRenderer = [this] { return renderer; };
    // Keeps the handlers so that a test can call them directly, and returns an empty pointer
    // because no coordinator is needed.
    services.makeShortcutSettingsCoordinator = [this](AppSettings&, GlobalShortcutHandlers handlers) {
        registeredHandlers = std::move(handlers);
        return std::shared_ptr<void>();
    };
    services.makeSourcePicker = [this](AppSettings&, std::weak_ptr<AppController>,
                                       std::function<std::unordered_set<std::uint32_t>()>) {
        ++pickersMade;
        return std::make_unique<RecordingPicker>(&pickerShows, &pickerWindowNumber);
    };
    services.otherOwnWindowNumbers = [this] { return otherOwnWindowNumbers; };
    // Runs once everything is filled in, so an adjustment can replace any default, and before both
    // structures are moved into the controller.
    if (adjustDependencies) adjustDependencies(deps);
    if (adjustServices) adjustServices(services);
    controller = AppController::create(settings, std::move(deps), std::move(services));
    stateRecorder_ = controller->sessionState().subscribe(
        [this](const CaptureSessionState& s) { states.push_back(s); }, {.removeDuplicates = true});
    return *controller;
}

// Checks the condition before each item, so nothing runs if it already holds, and later items stay
// queued once it does. This lets a test stop halfway through a sequence that settle() would
// finish.
bool SessionHarness::runUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (!queue.runOne()) return done();
    }
    return true;
}

void SessionHarness::moveMouseTo(std::uint32_t displayID) {
    for (const auto& screen : windowServer->screens()) {
        if (screen.displayNumber == displayID) {
            workspace->moveMouse(centreOf(screen));
            return;
        }
    }
    // An ID without a screen puts the pointer outside both displays.
    workspace->moveMouse(Point{-10000, -10000});
}

void SessionHarness::reportDisplay(std::uint32_t displayID) {
    moveMouseTo(displayID);
    advance(0.2);
}

void SessionHarness::closeWindow(std::uint32_t windowID) {
    windowServer->removeWindow(windowID);
}

void SessionHarness::quitApplication(std::int32_t processID) {
    workspace->quitApplication(processID);
}

void SessionHarness::startAndSettle() {
    controller->start();
    settle();
}

// Callable in the middle of a stop: the output must already be clear, while the stream is checked
// only once no posted work is pending.
void SessionHarness::expectSafeOutput(const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_FALSE(renderer->layer.showsFrame()) << "a frame is still shown";
    EXPECT_TRUE(container->showsPlaceholder()) << "the placeholder is not shown";
    EXPECT_EQ(controller->activeSource().value(), std::nullopt) << "an active source is still named";
    // The message is evaluated only on failure, so an empty overlay source is not dereferenced
    // when the overlay is hidden.
    EXPECT_FALSE(overlay->isVisible()) << "the overlay still outlines " << *overlay->shown;
    if (queue.pendingPosts() == 0) {
        EXPECT_EQ(runningStream(), nullptr) << "a stream runs behind " << state();
        EXPECT_EQ(engine().currentSource(), std::nullopt);
    }
}

void SessionHarness::expectShowing(const CaptureSource& source, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(state(), CaptureSessionState::running());
    EXPECT_EQ(controller->activeSource().value(), source);
    EXPECT_EQ(engine().currentSource(), source);
    EXPECT_EQ(overlay->shown, source);
    EXPECT_EQ(container->content, renderer->view());
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_NE(runningStream(), nullptr);
}

}  // namespace panecast::testing
