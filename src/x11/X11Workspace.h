#pragma once
// X11Workspace: workspace notifications on an X11 desktop.
//
// - Activation: every change of _NET_ACTIVE_WINDOW on the root (PropertyNotify).
// - Termination: each process seen owning a window (every window list reports its owners) is
//   watched with a pidfd on the event loop; where pidfds are missing, /proc is checked once a
//   second. The notice carries the executable path remembered when the watch began, since the
//   process is gone when it arrives.
// - Session events: D-Bus, see DBusSessionWatcher; and applicationBecameActive when one of our
//   own windows becomes the active window after another's was.
// - Mouse movement: XInput2 raw motion on the root (relative and absolute devices alike), selected
//   only while a monitor is installed; without XInput2 the pointer is polled 60 times a second.
//
// Main thread only; every callback runs on the main thread. Needs a QCoreApplication.

#include <QDBusConnection>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Workspace.h"
#include "x11/CallbackList.h"
#include "x11/X11WindowServer.h"

class QSocketNotifier;
class QTimer;

namespace panecast {

class DBusSessionWatcher;

class X11Workspace final : public Workspace {
public:
    // Watches the session on the given buses (unconnected ones are skipped).
    X11Workspace(std::shared_ptr<X11WindowServer> windowServer, QDBusConnection sessionBus, QDBusConnection systemBus);
    // The user's own session and system buses.
    explicit X11Workspace(std::shared_ptr<X11WindowServer> windowServer);
    ~X11Workspace() override;

    Subscription observeApplicationActivation(std::function<void()> handler) override;
    Subscription observeApplicationTermination(std::function<void(const RunningApplication&)> handler) override;
    Subscription observeSessionEvents(std::function<void(SessionEvent)> handler) override;
    InitialSessionState initialSessionState() override;
    Subscription addMouseMovedMonitor(std::function<void()> handler) override;

    // Watches one process for its end (our own process is never watched). Cheap to repeat.
    void watchProcess(std::int32_t pid);
    std::size_t watchedProcessCount() const { return watches_.size(); }

private:
    struct Watch;
    void activeWindowChanged();
    void processEnded(std::int32_t pid);
    void pollProcesses();
    void updateMotionSelection();
    void deliverSession(SessionEvent event);

    std::shared_ptr<X11WindowServer> server_;
    std::shared_ptr<XConnection> x_;
    SubscriptionBag tokens_;
    CallbackList<> activation_;
    CallbackList<const RunningApplication&> termination_;
    CallbackList<SessionEvent> session_;
    CallbackList<> mouse_;
    std::unique_ptr<DBusSessionWatcher> dbus_;
    bool ourWindowActive_ = false;

    std::unordered_map<std::int32_t, std::unique_ptr<Watch>> watches_;
    std::unique_ptr<QTimer> procPoll_;

    bool hasXInput2_ = false;
    bool motionSelected_ = false;
    bool rawMotionSeen_ = false;
    std::unique_ptr<QTimer> pointerPoll_;
    std::optional<std::pair<int, int>> lastPointer_;
    std::shared_ptr<bool> alive_;
};

}  // namespace panecast
