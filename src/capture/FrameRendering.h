#pragma once
// Where frames go: the display layer that shows them, the renderer that owns it and its view, and
// the output container that shows either that view or the placeholder.

#include "platform/CaptureService.h"
#include "platform/PlatformWindow.h"

namespace panecast {

// Shows enqueued frames in order, fitted with the aspect kept on black. Safe on any thread: the
// capture engine enqueues on its sample queue and flushes on the main thread.
class DisplayLayer {
public:
    virtual ~DisplayLayer() = default;
    virtual void enqueue(const SampleBuffer& buffer) = 0;
    // Removes the frame shown (and any not yet shown).
    virtual void flush() = 0;
    virtual bool isFailed() const = 0;
};

class FrameRendering {
public:
    virtual ~FrameRendering() = default;
    virtual PlatformView* view() = 0;
    virtual DisplayLayer& displayLayer() = 0;
    virtual void flush() = 0;
};

class OutputContentControlling {
public:
    virtual ~OutputContentControlling() = default;
    // A view is shown filling the container; null shows the placeholder.
    virtual void setContent(PlatformView* view) = 0;
};

}  // namespace panecast
