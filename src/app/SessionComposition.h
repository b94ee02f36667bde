#pragma once
// What the real session controller is built from: the desktop's services and the views the
// controller asks for. The application and the benchmarks that run the real session compose it
// with this one function, on X11 and on Wayland alike.

#include <memory>

#include "platform/Desktop.h"
#include "platform/FramePresenter.h"
#include "platform/NativeWindowOperations.h"
#include "session/SessionServices.h"
#include "ui/FrameView.h"
#include "ui/SourcePickerWindowController.h"

namespace panecast {

class FrameRenderer;
class OutputContainer;
class OutputWindow;
class OutputWindowController;
class OverlayWindow;

// The views of a composed session. The renderer and the output container exist from the start,
// so that the first session already leaves them out of every capture; the output window (with
// its controller) and the overlay once the controller has asked for them.
struct SessionViews {
    FrameView::Backend backend = FrameView::Backend::automatic;
    std::shared_ptr<FrameRenderer> renderer;
    OutputContainer* container = nullptr;  // owned by Qt, through the output window once it has one
    std::shared_ptr<OutputWindow> outputWindow;
    std::shared_ptr<OutputWindowController> outputWindowController;
    std::shared_ptr<OverlayWindow> overlay;
};

struct SessionComposition {
    SessionServices services;
    std::shared_ptr<SessionViews> views;
};

// The services over `desktop`: frames drawn by the views, or by `presenters` where it makes one
// (the X server on X11); the views' native windows handled through `windowOperations`; the
// border overlay where `withOverlay`, else one that never appears; the
// source picker window, offering `requestWindows` where the desktop grants windows through a
// chooser of its own. The caller adds the global shortcut registry (or a coordinator factory) and
// the application's other windows.
SessionComposition composeSessionServices(const Desktop& desktop, const FramePresenterFactory& presenters,
                                          std::shared_ptr<NativeWindowOperations> windowOperations, bool withOverlay,
                                          SourcePickerWindowController::RequestWindows requestWindows = {});

}  // namespace panecast
