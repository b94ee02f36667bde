#pragma once
// The desktop services a component needs, handed over together.

#include <memory>
#include <optional>
#include <string>

#include "platform/CaptureService.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace panecast {

// What a desktop cannot do, each with the short reason the views show in place of the control;
// absent: it can.
struct DesktopLimits {
    std::optional<std::string> focusedApplication;  // following the focused application
    std::optional<std::string> hiddenMode;          // parking the output window off every monitor
    std::optional<std::string> alwaysOnTop;
    std::optional<std::string> borderOverlay;       // the ring around the shared source
    std::optional<std::string> globalShortcuts;
    // Where nothing leaves our own windows out of a display capture: the note shown while the
    // output window is on the display being shared (the picture would show itself).
    std::optional<std::string> outputWindowOnSharedDisplay;
};

struct Desktop {
    std::shared_ptr<WindowServer> windowServer;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<CaptureService> captureService;
};

}  // namespace panecast
