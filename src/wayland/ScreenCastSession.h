#pragma once
// The portal sessions the Wayland backend captures through, shared by its window server,
// workspace and capture service. Main thread only.
//
// - Monitors: one session of every monitor the user picks (multiple, cursor metadata where
//   offered, persisted: the restore token is kept in the settings store, so later starts ask
//   nothing). Its streams are numbered stably (ScreenCastMonitors.h) and read for the session's
//   life: their cursor metadata tells where the pointer is.
// - Windows: each requestWindows() opens one more session of window sources, chosen by the user
//   in the portal's dialog every time.
//
// Asking: a start with no stored token shows the portal's chooser only once asking is allowed
// (the user started or retried); a refused chooser (cancelled) or a session the desktop closed
// is not asked again until allowAsking(). Otherwise a stored token is tried silently.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/DefaultsStore.h"
#include "support/Subscription.h"
#include "support/Task.h"
#include "wayland/PipeWireRemote.h"
#include "wayland/ScreenCastMonitors.h"
#include "wayland/ScreenCastPortal.h"

namespace panecast::wayland {

struct GrantedWindow {
    std::uint32_t windowID = 0;  // unique across sessions and runs
    std::uint32_t nodeID = 0;
    std::string title;
    std::optional<Rect> area;
    std::shared_ptr<PipeWireNode> node;
    QString nodeSession;  // the portal session that granted it
};

// Who owns a granted window as far as the source lists know: no process of the other client may
// be known on Wayland, and a grant lasts as long as this process's window sessions, so the owner
// is this process under an identifier of its own. A selection remembered from an earlier run is
// then judged gone, as its grant is.
struct GrantedWindowOwner {
    static constexpr const char* bundleIdentifier = "portal.window";
    static std::int32_t processID();
};

class ScreenCastSession : public std::enable_shared_from_this<ScreenCastSession> {
public:
    // `screens` gives the toolkit's screens by name and area (compositor space).
    ScreenCastSession(std::shared_ptr<DefaultsStore> store, PortalCapabilities capabilities,
                      std::function<std::vector<NamedScreenArea>()> screens);
    ~ScreenCastSession();

    // The monitors' session, opened (or joined while it opens) when there is none.
    Task<Status> ensureMonitors();
    // Lets the next ensureMonitors() show the chooser again.
    void allowAsking() { askingAllowed_ = true; }
    // The user refused the chooser the last time it was shown, and has not asked again since.
    bool isRefused() const { return refused_; }

    const std::vector<NumberedMonitor>& monitors() const { return monitors_; }
    std::shared_ptr<PipeWireNode> monitorNode(std::uint32_t displayNumber) const;
    std::optional<NumberedMonitor> monitor(std::uint32_t displayNumber) const;

    // One more session of windows the user grants in the portal's dialog.
    Task<Status> requestWindows();
    const std::vector<GrantedWindow>& windows() const { return windows_; }
    const GrantedWindow* window(std::uint32_t windowID) const;

    // The pointer (compositor space) from the monitors' cursor metadata; absent until known.
    std::optional<Point> pointer() const { return locator_.pointer(); }
    // Called on the main thread whenever the pointer moved.
    Subscription observePointer(std::function<void()> handler);
    // Called when monitors or windows came or went.
    Subscription observeSources(std::function<void()> handler);

    const PortalCapabilities& capabilities() const { return capabilities_; }

private:
    struct Waiters;
    struct Session {
        QString handle;
        std::shared_ptr<PipeWireRemote> remote;
    };
    static Task<Status> await(std::shared_ptr<Waiters> waiters);
    void openMonitors(std::optional<std::string> token);
    void monitorsOpened(Result<ScreenCastGrant> grant, bool passedToken);
    void finishOpening(Status status);
    void monitorsClosed();
    void nodeEnded(std::uint32_t nodeID);
    void announceSources();

    std::shared_ptr<DefaultsStore> store_;
    PortalCapabilities capabilities_;
    std::function<std::vector<NamedScreenArea>()> screens_;
    ScreenCastPortal portal_;

    bool askingAllowed_ = false;
    bool refused_ = false;
    bool closed_ = false;  // closed by the desktop since the last opening
    std::shared_ptr<Waiters> opening_;
    std::optional<Session> monitorSession_;
    std::vector<NumberedMonitor> monitors_;
    std::vector<std::shared_ptr<PipeWireNode>> monitorNodes_;
    std::vector<Session> windowSessions_;
    std::vector<GrantedWindow> windows_;
    PointerLocator locator_;

    std::vector<std::pair<std::uint64_t, std::function<void()>>> pointerHandlers_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> sourceHandlers_;
    std::uint64_t nextHandler_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace panecast::wayland
