/*
 * Turns the streams of a ScreenCast session into numbered monitors and follows the pointer across
 * them. numberMonitors() sorts the streams, finds a screen for each and hashes a text key into the
 * display number, so the number depends on the key and not on the PipeWire node when an area is
 * known. PointerLocator looks up a reporting stream in that list and shifts its local position by
 * the monitor's origin. The two conversions flip the y axis for callers that count upwards.
 */
#include "wayland/ScreenCastMonitors.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace panecast::wayland {

namespace {

// The right and bottom edges are excluded, so with monitors 1920 wide side by side, x = 1920
// belongs to the second one only.
bool holds(const Rect& area, Point p) {
    return p.x >= area.x && p.y >= area.y && p.x < area.x + area.width && p.y < area.y + area.height;
}

// Exact matches are tried over the whole list first, so an overlapping screen listed earlier
// cannot win by merely holding the origin. The result points into screens and is valid only as
// long as that vector is unchanged.
const NamedScreenArea* matchingScreen(const Rect& area, const std::vector<NamedScreenArea>& screens) {
    for (const auto& s : screens)
        if (s.area == area) return &s;
    for (const auto& s : screens)
        if (holds(s.area, area.origin())) return &s;
    return nullptr;
}

std::string areaKey(const Rect& r) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "monitor@%g,%g %gx%g", r.x, r.y, r.width, r.height);
    return buffer;
}

}  // namespace

std::vector<NumberedMonitor> numberMonitors(const std::vector<PortalStreamInfo>& streams,
                                            const std::vector<NamedScreenArea>& screens) {
    std::vector<NumberedMonitor> monitors;
    std::unordered_set<std::uint32_t> used;
    // Left to right, then top to bottom, whatever order the user picked them in; streams
    // without an area last.
    std::vector<PortalStreamInfo> ordered = streams;
    std::stable_sort(ordered.begin(), ordered.end(), [](const PortalStreamInfo& a, const PortalStreamInfo& b) {
        // Two streams without an area compare as equal, and the stable sort keeps them in the
        // order given.
        if (!a.area || !b.area) return a.area.has_value() && !b.area.has_value();
        return a.area->x != b.area->x ? a.area->x < b.area->x : a.area->y < b.area->y;
    });
    for (const auto& stream : ordered) {
        if (stream.sourceType == 2) continue;
        NumberedMonitor m;
        m.nodeID = stream.nodeID;
        std::string key;
        if (stream.area) {
            m.area = *stream.area;
            if (const NamedScreenArea* screen = matchingScreen(*stream.area, screens)) {
                m.name = screen->name;
                key = screen->name;
            } else {
                key = areaKey(*stream.area);
            }
        } else {
            key = "node " + std::to_string(stream.nodeID);
        }
        // A second stream of the same screen (the user picked it twice) keeps the first's
        // number and gets a derived one.
        std::uint32_t number = stableNumber(key);
        // Also settles two different keys that hash alike. A second "DP-1" tries "DP-1#", then
        // "DP-1##"; the sort above decides which stream counts as the first.
        while (used.contains(number)) {
            key += "#";
            number = stableNumber(key);
        }
        used.insert(number);
        m.displayNumber = number;
        monitors.push_back(std::move(m));
    }
    return monitors;
}

// The result's y is the rectangle's bottom edge, so its height is subtracted too: with a primary
// height of 1080, y = 100 and height 800 give 180.
Rect screenSpaceFromCompositor(const Rect& area, double primaryHeight) {
    return Rect(area.x, primaryHeight - area.y - area.height, area.width, area.height);
}

Point screenSpaceFromCompositor(const Point& point, double primaryHeight) { return {point.x, primaryHeight - point.y}; }

bool PointerLocator::report(std::uint32_t nodeID, std::optional<Point> positionOnMonitor,
                            const std::vector<NumberedMonitor>& monitors) {
    auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                [&](const NumberedMonitor& m) { return m.nodeID == nodeID; });
    if (monitor == monitors.end()) return false;
    // "Not here" only says the pointer left this monitor; where it went, the monitor it entered
    // tells. Until then the last known position stands.
    if (!positionOnMonitor) return false;
    const Point p = *positionOnMonitor;
    // Positions outside the monitor are dropped, keeping the last known one. Inside, (10, 20) on a
    // monitor at (1920, 0) becomes (1930, 20).
    if (p.x < 0 || p.y < 0 || p.x >= monitor->area.width || p.y >= monitor->area.height) return false;
    const Point global{monitor->area.x + p.x, monitor->area.y + p.y};
    if (pointer_ == global && node_ == nodeID) return false;
    pointer_ = global;
    node_ = nodeID;
    return true;
}

void PointerLocator::forget(std::uint32_t nodeID) {
    // Only the monitor is dropped, the position stays. The next valid report therefore counts as a
    // change, even at the same place.
    if (node_ == nodeID) node_.reset();
}

}  // namespace panecast::wayland
