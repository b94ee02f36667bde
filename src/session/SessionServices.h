#pragma once
// What the session controller is built from. ControllerDependencies are the services a caller
// may hand in ready-made; SessionServices say how the controller makes the ones it is not
// given: the desktop it runs on and factories for the services that live in the desktop layers
// (the renderer, the output container, window and overlay, the picker). The application passes
// the real desktop and widgets, the tests fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "capture/CaptureControlling.h"
#include "capture/FrameRendering.h"
#include "capture/OutputControlling.h"
#include "model/AppSettings.h"
#include "platform/Desktop.h"
#include "session/ScreenRecordingPermissionAccess.h"
#include "shortcuts/GlobalShortcuts.h"
#include "sources/SourceLister.h"
#include "sources/SourceVisibility.h"

namespace panecast {

class AppController;

using GlobalShortcutHandlers = GlobalShortcuts::Handlers;

// Makes the capture engine over a renderer.
using CaptureEngineFactory = std::function<std::shared_ptr<CaptureControlling>(std::shared_ptr<FrameRendering>)>;

// The source picker window as the controller drives it.
class SourcePickerPresenting {
public:
    virtual ~SourcePickerPresenting() = default;
    // Brings the picker forward and refreshes its lists.
    virtual void show() = 0;
    // The picker window's number once it has one on the window server, else 0.
    virtual std::int64_t windowNumber() const { return 0; }
};

// Makes the picker with the settings, the controller (held weakly by the picker, which the
// controller owns) and a function giving the windows to keep out of its lists and thumbnails.
using SourcePickerFactory = std::function<std::unique_ptr<SourcePickerPresenting>(
    AppSettings& settings, std::weak_ptr<AppController> controller,
    std::function<std::unordered_set<std::uint32_t>()> excludedWindowIDs)>;

// Makes the object that keeps the global shortcuts registered in line with the settings; the
// controller only keeps it alive.
using ShortcutSettingsCoordinatorFactory =
    std::function<std::shared_ptr<void>(AppSettings& settings, GlobalShortcutHandlers handlers)>;

struct ControllerDependencies {
    std::shared_ptr<SourceSnapshotListing> sourceLister;
    std::shared_ptr<WindowExistenceChecking> windowExistenceChecker;
    std::shared_ptr<SessionLockStateProviding> sessionLockState;
    std::shared_ptr<SourceRefreshScheduling> sourceRefreshScheduler;
    // Required (ensure and current at least): the application's is ScreenRecordingPermissionAccess::
    // live() or its desktop backend's own.
    ScreenRecordingPermissionAccess permissionAccess;
    // Absent: the display under the pointer on the desktop.
    std::function<std::optional<std::uint32_t>()> displayIDUnderMouse;
    std::shared_ptr<OutputContentControlling> outputContainer;
    std::shared_ptr<OutputWindowControlling> outputWindow;
    std::shared_ptr<ActiveSourceOverlayControlling> activeOverlay;
    // Used only together with captureEngineFactory.
    std::shared_ptr<FrameRendering> renderer;
    CaptureEngineFactory captureEngineFactory;
};

struct SessionServices {
    Desktop desktop;
    std::function<std::shared_ptr<FrameRendering>()> makeRenderer;
    std::function<std::shared_ptr<OutputContentControlling>()> makeOutputContainer;
    // Makes the output window holding the container as its content.
    std::function<std::shared_ptr<OutputWindowControlling>(std::shared_ptr<OutputContentControlling> container,
                                                           bool alwaysOnTop, bool hidden)>
        makeOutputWindow;
    std::function<std::shared_ptr<ActiveSourceOverlayControlling>()> makeActiveOverlay;
    // The registry the shortcut settings are installed into; required unless
    // makeShortcutSettingsCoordinator is given.
    std::shared_ptr<GlobalShortcuts> globalShortcuts;
    // Absent: a ShortcutSettingsCoordinator over globalShortcuts.
    ShortcutSettingsCoordinatorFactory makeShortcutSettingsCoordinator;
    // Absent: showSourcePicker() does nothing.
    SourcePickerFactory makeSourcePicker;
    // The window numbers of the application's other windows that exist now (the panel, the
    // settings window, dialogs), to keep out of every display capture with the output window, the
    // overlay and the picker. Absent: there are none.
    std::function<std::vector<std::int64_t>()> otherOwnWindowNumbers;
};

}  // namespace panecast
