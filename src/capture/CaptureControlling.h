#pragma once
// The session's view of the capture engine.

#include <functional>
#include <optional>
#include <unordered_set>

#include "model/CaptureSource.h"
#include "support/Geometry.h"
#include "support/PlatformError.h"
#include "support/Task.h"

namespace panecast {

class CaptureControlling {
public:
    virtual ~CaptureControlling() = default;
    virtual std::optional<CaptureSource> currentSource() const = 0;
    // Called on the main thread when the running stream stops without being asked to.
    virtual void setOnUnexpectedStop(std::function<void()> callback) = 0;
    virtual void setFrameRate(int fps) = 0;  // clamped to 1...60; applies at the next start or retarget
    virtual void setExcludedWindowIDs(std::unordered_set<std::uint32_t> windowIDs) = 0;
    // From the call on, before the task runs, no frame of what was shown reaches the renderer,
    // not even one already on its way: ask before clearing the output.
    // Start and switchSource give the configured pixel size; stop never fails.
    virtual Task<Result<Size>> start(CaptureSource source) = 0;
    virtual Task<Result<Size>> switchSource(CaptureSource source) = 0;
    virtual Task<void> stop() = 0;
};

}  // namespace panecast
