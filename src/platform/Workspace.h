#pragma once
// Workspace notifications: application activation and termination, session events, and mouse
// movement. Callbacks run on the main thread; the returned token ends the observation.

#include <functional>

#include "platform/WindowServer.h"
#include "support/Subscription.h"

namespace panecast {

enum class SessionEvent {
    sessionResignedActive,    // locked, or switched away
    sessionBecameActive,      // unlocked
    screensDidSleep,          // going to sleep
    screensDidWake,           // woken, lock state not yet known
    applicationBecameActive,  // one of our own windows became active
};

// What is known of the session when the program starts.
enum class InitialSessionState { active, locked, unknown };

class Workspace {
public:
    virtual ~Workspace() = default;

    virtual Subscription observeApplicationActivation(std::function<void()> handler) = 0;
    virtual Subscription observeApplicationTermination(std::function<void(const RunningApplication&)> handler) = 0;
    virtual Subscription observeSessionEvents(std::function<void(SessionEvent)> handler) = 0;
    virtual InitialSessionState initialSessionState() = 0;

    // Every movement of the pointer, anywhere on the desktop.
    virtual Subscription addMouseMovedMonitor(std::function<void()> handler) = 0;
};

}  // namespace panecast
