#pragma once
// The session's view of the output window and the active-source overlay.

#include "model/CaptureSource.h"
#include "platform/PlatformWindow.h"
#include "support/Geometry.h"

namespace panecast {

class OutputWindowControlling {
public:
    virtual ~OutputWindowControlling() = default;
    virtual PlatformWindow* window() = 0;  // null without a window
    virtual void show() = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual void matchContentAspectRatio(Size pixelSize) = 0;
    // Sharing has started with `source`: the window keeps off the monitor it shows, where it can.
    virtual void placeAwayFrom(const CaptureSource& source) = 0;
};

class ActiveSourceOverlayControlling {
public:
    virtual ~ActiveSourceOverlayControlling() = default;
    virtual PlatformWindow* window() = 0;
    virtual void show(const CaptureSource& source) = 0;
    virtual void hide() = 0;
};

}  // namespace panecast
