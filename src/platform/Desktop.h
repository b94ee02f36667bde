#pragma once
// The desktop services a component needs, handed over together.

#include <memory>

#include "platform/CaptureService.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace panecast {

struct Desktop {
    std::shared_ptr<WindowServer> windowServer;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<CaptureService> captureService;
};

}  // namespace panecast
