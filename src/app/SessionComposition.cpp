/*
 * Builds the factories a session controller calls for its services, and the record of views those
 * factories fill in. The factories for the renderer, container, output window and overlay capture
 * the same SessionViews, so what they make later is visible to whoever holds the returned record.
 * The renderer and container are made at once, the window and overlay on request.
 */
#include "app/SessionComposition.h"

#include "capture/ActiveSourceOverlay.h"
#include "capture/OutputWindowController.h"
#include "ui/FrameRenderer.h"
#include "ui/OutputContainer.h"
#include "ui/OutputWindow.h"
#include "ui/OverlayWindow.h"
#include "ui/SourcePickerWindowController.h"

namespace panecast {

namespace {

// The border overlay where the desktop cannot show one: it never appears.
class AbsentOverlay final : public ActiveSourceOverlayControlling {
public:
    PlatformWindow* window() override { return nullptr; }
    void show(const CaptureSource&) override {}
    void hide() override {}
};

// Qt owns the widgets it parents; the shared pointers the logic holds must not delete them.
template <class T>
std::shared_ptr<T> unowned(T* p) {
    // The deleter does nothing, so these pointers never keep the widget alive: once Qt deletes it,
    // remaining copies dangle.
    return std::shared_ptr<T>(p, [](T*) {});
}

}  // namespace

SessionComposition composeSessionServices(const Desktop& desktop, const FramePresenterFactory& presenters,
                                          std::shared_ptr<NativeWindowOperations> windowOperations, bool withOverlay,
                                          SourcePickerWindowController::RequestWindows requestWindows) {
    auto views = std::make_shared<SessionViews>();
    views->backend = FrameView::automaticBackend(presenters);
    views->renderer = std::make_shared<FrameRenderer>(views->backend, presenters);
    views->container = new OutputContainer();

    SessionServices services;
    services.desktop = desktop;
    services.makeRenderer = [views] { return std::static_pointer_cast<FrameRendering>(views->renderer); };
    services.makeOutputContainer = [views] { return unowned<OutputContentControlling>(views->container); };
    // The container argument is ignored because the window is built on views->container, the
    // widget makeOutputContainer hands out. Another call replaces the window and controller in the
    // record.
    services.makeOutputWindow = [views, windowServer = desktop.windowServer, windowOperations](
                                    std::shared_ptr<OutputContentControlling>, bool alwaysOnTop, bool hidden) {
        views->outputWindow = std::make_shared<OutputWindow>(windowOperations, views->container, views->backend);
        views->outputWindowController =
            OutputWindowController::create(views->outputWindow, windowServer, alwaysOnTop, hidden);
        return std::static_pointer_cast<OutputWindowControlling>(views->outputWindowController);
    };
    services.makeActiveOverlay = [views, windowServer = desktop.windowServer, withOverlay,
                                  windowOperations]() -> std::shared_ptr<ActiveSourceOverlayControlling> {
        // views->overlay stays null on this path, so readers of the record must allow for that.
        if (!withOverlay) return std::make_shared<AbsentOverlay>();
        views->overlay = std::make_shared<OverlayWindow>(windowOperations);
        return std::static_pointer_cast<ActiveSourceOverlayControlling>(
            ActiveSourceOverlay::create(views->overlay, windowServer));
    };
    // Moving windowOperations is right only here, after the lambdas above have taken their copies.
    services.makeSourcePicker =
        SourcePickerWindowController::factory(desktop, std::move(windowOperations), std::move(requestWindows));
    return {std::move(services), std::move(views)};
}

}  // namespace panecast
