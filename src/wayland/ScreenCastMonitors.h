#pragma once
// The monitors of a ScreenCast session as the logic's displays. The portal names a stream only
// by its PipeWire node (new in every session) with the monitor's position and size, so the
// display number is derived from the matching screen's name (the connector, "Meta-0", "DP-1"),
// which survives a restart of the session and of the compositor, like the X11 backend's.
//
// Rectangles here are in compositor space: logical pixels, origin at the top left.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Geometry.h"
#include "support/StableNumber.h"

namespace panecast::wayland {

// One stream as Start described it.
struct PortalStreamInfo {
    std::uint32_t nodeID = 0;
    std::optional<Rect> area;  // "position" and "size"; absent where the portal gave none
    std::uint32_t sourceType = 1;  // 1 monitor, 2 window, 4 virtual
    friend bool operator==(const PortalStreamInfo&, const PortalStreamInfo&) = default;
};

// A screen the toolkit knows, by name and area.
struct NamedScreenArea {
    std::string name;
    Rect area;
};

struct NumberedMonitor {
    std::uint32_t nodeID = 0;
    std::uint32_t displayNumber = 0;  // stable, never 0, unique in the session
    std::string name;                 // the matching screen's name; empty when none matched
    Rect area;
    friend bool operator==(const NumberedMonitor&, const NumberedMonitor&) = default;
};

// Numbers the monitor streams (window streams are left out), left to right. A stream
// matches the screen with exactly its area, else the one whose area holds the stream's origin;
// without a match the number comes from the stream's area, without an area from its node.
// Two streams never get the same number.
std::vector<NumberedMonitor> numberMonitors(const std::vector<PortalStreamInfo>& streams,
                                            const std::vector<NamedScreenArea>& screens);

// Compositor space to the logic's screen space (origin at the bottom left of the primary
// monitor, y up), given the primary monitor's height.
Rect screenSpaceFromCompositor(const Rect& area, double primaryHeight);
Point screenSpaceFromCompositor(const Point& point, double primaryHeight);

// The pointer as the monitors' cursor metadata tells it. Each monitor's stream reports the
// pointer relative to itself while it is on that monitor and "no cursor" on the others.
class PointerLocator {
public:
    // One stream's report: the position on its monitor, or absent for "not on this monitor".
    // True when the pointer's position or monitor changed.
    bool report(std::uint32_t nodeID, std::optional<Point> positionOnMonitor,
                const std::vector<NumberedMonitor>& monitors);
    // Forgets a stream that ended.
    void forget(std::uint32_t nodeID);

    // Compositor space; absent until a monitor has reported the pointer.
    std::optional<Point> pointer() const { return pointer_; }
    std::optional<std::uint32_t> monitorNode() const { return node_; }

private:
    std::optional<Point> pointer_;
    std::optional<std::uint32_t> node_;
};

}  // namespace panecast::wayland
