#pragma once
// The window server and workspace of a Wayland session, as far as a Wayland client may know
// them.
//
// WaylandWindowServer:
// - Screens: the toolkit's screens (logical pixels, the compositor's layout; scale is each
//   screen's device pixel ratio), numbered from their names as the portal session's monitors
//   are, so a display source and its screen agree; without a GUI application (the command-line
//   tools) the portal session's monitors stand in.
// - Windows: only those the user granted through the portal; other clients' windows are not
//   known on Wayland. There is no focused application to name.
// - The pointer: from the monitors' cursor metadata.
//
// WaylandWorkspace: lock, unlock, sleep and wake from D-Bus; pointer movement from the cursor
// metadata; no activation or termination notices (nothing tells them).

#include <memory>

#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "wayland/ScreenCastSession.h"

namespace panecast {
class DBusSessionWatcher;
}

namespace panecast::wayland {

// The toolkit's screens by name and area (compositor space); empty without a GUI application.
std::vector<NamedScreenArea> toolkitScreenAreas();

class WaylandWindowServer final : public WindowServer {
public:
    explicit WaylandWindowServer(std::shared_ptr<ScreenCastSession> session);

    std::optional<WindowList> windowList(std::uint32_t options) override;
    std::optional<std::int32_t> frontmostApplicationPID() override { return std::nullopt; }
    std::optional<RunningApplication> runningApplication(std::int32_t processID) override;
    std::int32_t currentProcessID() override;
    std::optional<std::string> mainBundleIdentifier() override;
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;
    Point mouseLocation() override;

private:
    double primaryHeight();
    std::shared_ptr<ScreenCastSession> session_;
};

class WaylandWorkspace final : public Workspace {
public:
    explicit WaylandWorkspace(std::shared_ptr<ScreenCastSession> session);
    ~WaylandWorkspace() override;

    Subscription observeApplicationActivation(std::function<void()> handler) override;
    Subscription observeApplicationTermination(std::function<void(const RunningApplication&)> handler) override;
    Subscription observeSessionEvents(std::function<void(SessionEvent)> handler) override;
    InitialSessionState initialSessionState() override;
    Subscription addMouseMovedMonitor(std::function<void()> handler) override;

private:
    std::shared_ptr<ScreenCastSession> session_;
    std::unique_ptr<DBusSessionWatcher> dbus_;
    std::vector<std::pair<std::uint64_t, std::function<void(SessionEvent)>>> sessionHandlers_;
    std::uint64_t next_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace panecast::wayland
