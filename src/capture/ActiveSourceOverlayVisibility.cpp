/*
 * Decides whether a window shows by cutting away what covers it. visibleTarget() starts with the
 * target's whole bounds and passes each remaining piece through remainingRegions() for every
 * occluder in front, until the target is reached or nothing is left.
 */
#include "capture/ActiveSourceOverlayVisibility.h"

#include <algorithm>

namespace panecast {

namespace ActiveSourceOverlayVisibility {

namespace {

bool hasArea(const Rect& r) { return r.width > 0 && r.height > 0; }

}  // namespace

std::vector<Rect> remainingRegions(const Rect& rect, const Rect& excluding) {
    Rect i = rect.intersection(excluding);
    if (i.isNull() || i.isEmpty()) return {rect};

    std::vector<Rect> parts;
    // The bands take the full width and the sides only the overlap's height, so the parts never
    // overlap. Cutting (50,50,100x100) from (0,0,100x100) leaves a 100x50 band and a 50x50 left
    // part; the other two have no area.
    const Rect below(rect.minX(), rect.minY(), rect.width, i.minY() - rect.minY());
    const Rect above(rect.minX(), i.maxY(), rect.width, rect.maxY() - i.maxY());
    const Rect left(rect.minX(), i.minY(), i.minX() - rect.minX(), i.height);
    const Rect right(i.maxX(), i.minY(), rect.maxX() - i.maxX(), i.height);
    for (const Rect& part : {below, above, left, right}) {
        if (hasArea(part)) parts.push_back(part);
    }
    return parts;
}

std::optional<OverlayWindowSnapshot> visibleTarget(std::uint32_t windowID, std::int32_t currentProcessID,
                                                   const std::vector<OverlayWindowSnapshot>& windows) {
    auto target = std::find_if(windows.begin(), windows.end(),
                               [&](const OverlayWindowSnapshot& w) { return w.windowID == windowID; });
    if (target == windows.end()) return std::nullopt;
    if (target->ownerProcessID == currentProcessID || target->layer != 0 || !(target->alpha > 0) ||
        !hasArea(target->bounds)) {
        return std::nullopt;
    }

    std::vector<Rect> remaining{target->bounds};
    // Stopping at the target ignores windows behind it, which is why the list must run front to
    // back.
    for (auto it = windows.begin(); it != target && !remaining.empty(); ++it) {
        // Even slight translucency, such as alpha 0.99, means a window covers nothing.
        const bool occludes =
            it->ownerProcessID != currentProcessID && it->layer == 0 && it->alpha >= 1.0 && hasArea(it->bounds);
        if (!occludes) continue;
        std::vector<Rect> next;
        for (const Rect& region : remaining) {
            auto parts = remainingRegions(region, it->bounds);
            next.insert(next.end(), parts.begin(), parts.end());
        }
        remaining = std::move(next);
    }
    if (remaining.empty()) return std::nullopt;
    // Returns the full entry, not just the visible pieces, so a partly covered window keeps its
    // whole bounds.
    return *target;
}

}  // namespace ActiveSourceOverlayVisibility

}  // namespace panecast
