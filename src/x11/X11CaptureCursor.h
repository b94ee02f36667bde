#pragma once
// X11CaptureCursor: the pointer drawn into frames. The server never puts the cursor into what a
// capture reads, so we blend it in ourselves: its image is fetched through XFixes only when the
// cursor changes, its position is read for every frame.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/FrameGeometry.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureContent.h"

namespace panecast {

class X11CaptureCursor {
public:
    explicit X11CaptureCursor(X11CaptureConnection& conn);

    // Asks for cursor-change events on the root.
    void watch();
    // True when the event says the cursor's image changed.
    bool handleEvent(const xcb_generic_event_t& event);

    // The pointer on the root now (one round trip); absent when it is on another screen.
    std::optional<std::pair<int, int>> position();
    // Whether the cursor at `pointer` shows on a frame taken from `source`.
    bool overlaps(std::pair<int, int> pointer, const PixelRect& source);

    // Blends the cursor at `pointer` (root coordinates) into a BGRA frame placed by `placement`;
    // returns the part of the frame it covers, absent when none. `under`, when given, is set to
    // what the frame showed in that part before, row after row.
    std::optional<PixelRect> draw(std::uint8_t* pixels, int width, int height, int bytesPerRow, const FramePlacement& placement,
              std::pair<int, int> pointer, std::vector<std::uint8_t>* under = nullptr);

    // The current image (fetched if it changed), ARGB premultiplied, for tests.
    struct Image {
        int width = 0;
        int height = 0;
        int xhot = 0;
        int yhot = 0;
        std::vector<std::uint32_t> pixels;
    };
    const Image& image();

private:
    X11CaptureConnection& conn_;
    bool dirty_ = true;
    Image image_;
};

}  // namespace panecast
