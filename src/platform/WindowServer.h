#pragma once
// What the logic asks of the window server: window lists, applications, screens and the pointer.
// All calls are synchronous and main-thread only; a list query costs about one round trip.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Screen.h"
#include "support/Geometry.h"

namespace panecast {

// One entry of a window list. A field the server could not read is absent.
struct WindowInfo {
    std::optional<std::uint32_t> number;
    std::optional<std::int32_t> ownerPID;
    std::optional<std::int64_t> layer;  // 0 for ordinary windows
    std::optional<double> alpha;        // 0...1
    std::optional<Rect> bounds;         // window-server space (top-left origin), frame included
    std::optional<std::string> name;
    std::optional<std::string> ownerName;
    bool isOnScreen = false;

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

using WindowList = std::vector<WindowInfo>;

// Window-list options; combine with |.
namespace WindowListOption {
inline constexpr std::uint32_t all = 0;
inline constexpr std::uint32_t onScreenOnly = 1;
inline constexpr std::uint32_t excludeDesktopElements = 16;
}  // namespace WindowListOption

struct RunningApplication {
    std::int32_t processID = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class WindowServer {
public:
    virtual ~WindowServer() = default;

    // Windows front to back; absent when the list could not be read at all.
    virtual std::optional<WindowList> windowList(std::uint32_t options) = 0;

    // The process of the active window; absent when there is none.
    virtual std::optional<std::int32_t> frontmostApplicationPID() = 0;
    // The running application with this process id; absent when the process is gone.
    virtual std::optional<RunningApplication> runningApplication(std::int32_t processID) = 0;
    virtual std::int32_t currentProcessID() = 0;
    // This program's own bundle identifier, as runningApplication() reports it for our pid.
    virtual std::optional<std::string> mainBundleIdentifier() = 0;

    // Monitors, primary first.
    virtual std::vector<Screen> screens() = 0;
    // The main screen (the primary monitor); absent without screens.
    virtual std::optional<Screen> mainScreen() = 0;
    // The pointer, in screen space.
    virtual Point mouseLocation() = 0;
};

}  // namespace panecast
