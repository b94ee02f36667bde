#pragma once
// A monitor as the logic sees it. Rectangles are in screen space: the origin at the bottom left
// of the primary monitor, y growing upwards.

#include <cstdint>
#include <optional>
#include <string>

#include "support/Geometry.h"

namespace panecast {

struct Screen {
    Rect frame;
    Rect visibleFrame;  // the frame without panels, docks and other reserved areas
    std::string localizedName;
    double backingScaleFactor = 1.0;
    std::optional<std::uint32_t> displayNumber;  // stable, non-zero; absent when unknown

    friend bool operator==(const Screen&, const Screen&) = default;
};

}  // namespace panecast
