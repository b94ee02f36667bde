/*
 * Keeps a copy of the server's cursor image and paints it into frames with the CPU. A cursor event
 * only marks the copy stale; the next overlaps() or draw() fetches it anew through image(). The
 * copy starts out stale, so a single picture needs no watch(), but later changes are noticed only
 * after it and when events are passed to handleEvent().
 */
#include "x11/X11CaptureCursor.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "capture/CursorBlending.h"

namespace panecast {

X11CaptureCursor::X11CaptureCursor(X11CaptureConnection& conn) : conn_(conn) {}

void X11CaptureCursor::watch() {
    xcb_xfixes_select_cursor_input(conn_.raw(), conn_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
}

bool X11CaptureCursor::handleEvent(const xcb_generic_event_t& event) {
    const auto& ext = conn_.extensions();
    // The mask drops the top bit, which X sets on events sent by another client.
    if ((event.response_type & 0x7f) != ext.xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) return false;
    dirty_ = true;
    return true;
}

std::optional<std::pair<int, int>> X11CaptureCursor::position() {
    auto r = conn_.reply(xcb_query_pointer_reply, xcb_query_pointer(conn_.raw(), conn_.root()));
    if (!r || !r->same_screen) return std::nullopt;
    return std::make_pair(static_cast<int>(r->root_x), static_cast<int>(r->root_y));
}

const X11CaptureCursor::Image& X11CaptureCursor::image() {
    if (!dirty_) return image_;
    // Cleared before the request, so a failed fetch leaves an empty image until the next cursor
    // event instead of a round trip per frame.
    dirty_ = false;
    auto r = conn_.reply(xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(conn_.raw()));
    image_ = Image{};
    if (!r) return image_;
    image_.width = r->width;
    image_.height = r->height;
    image_.xhot = r->xhot;
    image_.yhot = r->yhot;
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    image_.pixels.assign(px, px + std::max(0, n));
    // Fewer pixels than width x height would let the blend read past the end; draw() skips an
    // empty image.
    if (static_cast<int>(image_.pixels.size()) < image_.width * image_.height) image_ = Image{};
    return image_;
}

bool X11CaptureCursor::overlaps(std::pair<int, int> pointer, const PixelRect& source) {
    const Image& im = image();
    PixelRect r{pointer.first - im.xhot, pointer.second - im.yhot, std::max(1, im.width), std::max(1, im.height)};
    return r.intersects(source);
}

std::optional<PixelRect> X11CaptureCursor::draw(std::uint8_t* pixels, int width, int height, int bytesPerRow,
                            const FramePlacement& placement, std::pair<int, int> pointer,
                            std::vector<std::uint8_t>* under) {
    const Image& im = image();
    if (im.width <= 0 || im.height <= 0 || placement.source.isEmpty() || placement.target.isEmpty()) return std::nullopt;
    // Frame pixels per root pixel: a source 1920 wide in a target 960 wide gives 0.5, so a pointer
    // 300 into the source lands 150 into the target.
    double sx = static_cast<double>(placement.target.width) / placement.source.width;
    double sy = static_cast<double>(placement.target.height) / placement.source.height;
    // The hot spot lands where the pointer is in the frame; the image keeps its own size.
    int fx = placement.target.x + static_cast<int>((pointer.first - placement.source.x) * sx);
    int fy = placement.target.y + static_cast<int>((pointer.second - placement.source.y) * sy);
    const PixelRect covered =
        PixelRect{fx - im.xhot, fy - im.yhot, im.width, im.height}.intersected(PixelRect{0, 0, width, height});
    // A cursor lying wholly on the black bars is not drawn, and `under` stays untouched.
    if (!covered.intersects(placement.target)) return std::nullopt;
    if (under) {
        const auto row = static_cast<std::size_t>(covered.width) * 4;
        under->resize(row * static_cast<std::size_t>(covered.height));
        for (int y = 0; y < covered.height; ++y)
            std::memcpy(under->data() + row * static_cast<std::size_t>(y),
                        pixels + static_cast<std::ptrdiff_t>(covered.y + y) * bytesPerRow + covered.x * 4, row);
    }
    // The corner is passed unclipped and may be negative: fx 2 with xhot 5 gives -3.
    blendPremultiplied(im.pixels.data(), im.width, im.height, pixels, width, height, bytesPerRow, fx - im.xhot,
                       fy - im.yhot);
    return covered;
}

}  // namespace panecast
