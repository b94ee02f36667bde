#pragma once
// X11WindowServer: the window server on an X11 desktop with an EWMH window manager.
//
// - Window lists, front to back: the managed windows (_NET_CLIENT_LIST_STACKING reversed), and
//   for the lists that include off-screen windows (options without onScreenOnly) also the
//   visible override-redirect top levels (menus, tooltips, overlays; put in front, as they stack
//   above managed windows) and managed windows seen before that are withdrawn now but still
//   exist. Without a window manager the root's top-level windows stand in for managed ones.
//   A window's number is its client XID; its bounds include the frame (_NET_FRAME_EXTENTS);
//   its owner is the X client's process (X-Resource), else _NET_WM_PID.
// - Screens: RandR 1.5 monitors, primary first (see X11Monitors.h), cached until RandR, the
//   root's geometry or the work area change.
// - An application is a process; its identity (bundle identifier) is the resolved path of its
//   executable.
//
// Main thread only, on the main thread's XConnection. Each query sends all of its requests
// before it reads any reply; every reply may be missing (a window can vanish at any moment).

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/WindowServer.h"
#include "support/Subscription.h"
#include "x11/X11Monitors.h"
#include "x11/XConnection.h"

namespace panecast {

class X11WindowServer final : public WindowServer {
public:
    explicit X11WindowServer(std::shared_ptr<XConnection> connection);
    ~X11WindowServer() override;

    std::optional<WindowList> windowList(std::uint32_t options) override;
    std::optional<std::int32_t> frontmostApplicationPID() override;
    std::optional<RunningApplication> runningApplication(std::int32_t processID) override;
    std::int32_t currentProcessID() override;
    std::optional<std::string> mainBundleIdentifier() override;
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;
    Point mouseLocation() override;

    // Called after every window list with the owner process ids it found (each once), so that
    // the workspace can watch them for termination.
    [[nodiscard]] Subscription observeWindowOwners(std::function<void(std::span<const std::int32_t>)> handler);
    // Called when the screens may have changed (monitors, their geometry, panels); screens()
    // reads them again afterwards.
    [[nodiscard]] Subscription observeScreenChanges(std::function<void()> handler);

    // The application name of a process from what earlier lists saw (its windows' WM_CLASS
    // class), else its executable's name; asks the X server nothing.
    std::optional<std::string> knownApplicationName(std::int32_t pid);

    // The process of one window (X-Resource, else _NET_WM_PID); absent when it is gone.
    std::optional<std::int32_t> windowOwnerPID(xcb_window_t window);

    const std::shared_ptr<XConnection>& connection() const { return x_; }

private:
    struct Candidate;
    // The desktop the manager names current, and where each desktop lies (_NET_DESKTOP_VIEWPORT).
    struct Desktops {
        std::optional<std::uint32_t> current;
        std::vector<std::uint32_t> viewports;  // x, y of each desktop in turn
        // Whether the manager shows `desktop` now: the current one, or one that lies elsewhere
        // than the current one (a manager with desktops of their own on each monitor, i3, shows
        // one on each at once and names only the focused one current).
        bool shown(std::uint32_t desktop) const;
    };
    // The windows a list considers, in order: override-redirect top levels (top first), managed
    // windows, then withdrawn ones; false when the root does not answer.
    bool collectCandidates(bool onScreenOnly, std::vector<Candidate>& candidates,
                           Desktops& desktops);
    // Sends every request about every candidate, unanswered yet.
    void requestDetails(std::vector<Candidate>& candidates);
    // One candidate's entry from its replies; absent when it is not listed (`vanished` when the
    // window is gone).
    std::optional<WindowInfo> decode(Candidate& candidate, bool onScreenOnly, bool excludeDesktop,
                                     const Desktops& desktops, bool& vanished);
    void invalidateScreens();
    void rememberClients(const std::vector<xcb_window_t>& clients);
    std::optional<std::string> applicationName(std::int32_t pid);

    std::shared_ptr<XConnection> x_;
    bool hasXRes_ = false;
    bool hasRandr15_ = false;
    SubscriptionBag eventTokens_;

    std::optional<std::vector<Screen>> screens_;
    std::optional<X11ReservedAreas> reserved_;  // what screens_ was made from
    bool reservedCheckQueued_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for checks queued on the event loop
    std::unordered_map<std::uint32_t, std::optional<std::string>> edidNames_;

    // Managed windows seen in earlier client lists, oldest first, kept while they exist so that
    // the off-screen lists still name a window its application withdrew.
    std::vector<xcb_window_t> knownClients_;

    // WM_CLASS class by process, with the process's start time to notice a reused id.
    struct ClassName {
        std::uint64_t startTime = 0;
        std::string name;
    };
    std::unordered_map<std::int32_t, ClassName> classNames_;

    struct Observers;
    std::shared_ptr<Observers> observers_;
};

}  // namespace panecast
