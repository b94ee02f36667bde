/*
 * Finds a program's windows on the X server and turns what they show into plain pixel arrays that
 * a test can judge. Server traffic goes through the one probe_ connection, some of it as raw xcb
 * requests. Both ways of reading pixels, from one window or from a rectangle of the screen, yield
 * rows without padding and with the top byte cleared. The judging functions sort or match those
 * pixels inside a margin and need no connection.
 */
#include "support/Screen.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "desktop/XProbe.h"

namespace panecast::e2e {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

int channel(std::uint32_t rgb, int shift) { return int((rgb >> shift) & 0xff); }

// Each channel has to pass by itself, so differences do not add up: with tolerance 12, 0xff8000
// matches 0xf58a0a, which is off by 10 in all three channels.
bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return false;
    return true;
}

struct Counts {
    std::size_t black = 0, grey = 0, colour = 0, total = 0;
};

Counts count(const Image& image, double margin) {
    Counts c;
    // The margin is cut to whole pixels and taken from both sides: width 1280 with margin 0.02
    // gives x0 = 25 and x1 = 1255. An empty image leaves total at 0, which callers check before
    // dividing.
    const int x0 = int(image.width * margin), x1 = image.width - x0;
    const int y0 = int(image.height * margin), y1 = image.height - y0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t p = image.pixels[std::size_t(y) * image.width + x];
            const int r = channel(p, 16), g = channel(p, 8), b = channel(p, 0);
            const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            ++c.total;
            // Blackness is tested first and on the brightest channel, so a faint tint such as
            // 0x000009 is black although its spread is 9. The desktop colour 0x203050 has a spread
            // of 80 - 32 = 48 and counts as colour.
            if (hi < 10) ++c.black;
            else if (hi - lo <= 8) ++c.grey;
            else ++c.colour;
        }
    }
    return c;
}

}  // namespace

double Image::fraction(std::uint32_t rgb, int tolerance, double margin) const {
    const int x0 = int(width * margin), x1 = width - x0;
    const int y0 = int(height * margin), y1 = height - y0;
    std::size_t hits = 0, total = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            ++total;
            if (near(pixels[std::size_t(y) * width + x], rgb, tolerance)) ++hits;
        }
    return total ? double(hits) / double(total) : 0.0;
}

double Image::nonBlackFraction(double margin) const {
    const Counts c = count(*this, margin);
    return c.total ? double(c.grey + c.colour) / double(c.total) : 0.0;
}

std::size_t Image::greyPixels(double margin) const { return count(*this, margin).grey; }

bool Image::save(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (std::uint32_t p : pixels) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, f);
    }
    return std::fclose(f) == 0;
}

bool looksLikePlaceholder(const Image& image) {
    // For a 640x360 image the margin leaves 616x346 = 213136 pixels, so at most 426 may be
    // coloured and at least 191823 must be black. An all-black image fails for want of grey
    // pixels.
    const Counts c = count(image, 0.02);
    if (c.total == 0) return false;
    // Two lines of 14-pixel text leave hundreds of antialiased grey pixels; a frame of any of the
    // test desktop's coloured sources leaves colour.
    return c.grey >= 150 && double(c.colour) / double(c.total) < 0.002 && double(c.black) / double(c.total) > 0.9;
}

std::string summarize(const Image& image) {
    const Counts c = count(image, 0.02);
    std::ostringstream s;
    s << image.width << "x" << image.height << " black=" << c.black << " grey=" << c.grey << " colour=" << c.colour;
    if (!image.pixels.empty()) {
        char centre[16];
        std::snprintf(centre, sizeof centre, "%06x",
                      image.pixels[std::size_t(image.height / 2) * image.width + image.width / 2] & 0xffffff);
        s << " centre=" << centre;
    }
    return s.str();
}

Screen::Screen(const std::string& display) : probe_(std::make_unique<testing::XProbe>(display)) {}

// Defined here, where XProbe is a complete type, because the header just forward-declares it and
// unique_ptr needs the full type to delete it.
Screen::~Screen() = default;

bool Screen::connected() const { return probe_->connected() && !xcb_connection_has_error(probe_->raw()); }

// Of several matches the first in the client list wins. An unmapped window is passed over even if
// its owner and title fit.
std::optional<std::uint32_t> Screen::findWindow(pid_t pid, const std::string& title) {
    if (!connected()) return std::nullopt;
    for (const xcb_window_t w : probe_->clientList()) {
        if (probe_->cardinalProperty(w, "_NET_WM_PID") != std::uint32_t(pid)) continue;
        if (probe_->title(w) == title && isViewable(w)) return w;
    }
    return std::nullopt;
}

bool Screen::isActive(pid_t pid, const std::string& title) {
    const auto window = findWindow(pid, title);
    return window && probe_->activeWindow() == *window;
}

bool Screen::isViewable(std::uint32_t window) { return probe_->isViewable(window); }

std::optional<Rect> Screen::geometry(std::uint32_t window) {
    auto g = probe_->rootGeometry(window);
    if (!g) return std::nullopt;
    return Rect{g->x(), g->y(), g->width(), g->height()};
}

std::optional<Image> Screen::grab(std::uint32_t window, std::optional<Rect> part) {
    xcb_connection_t* c = probe_->raw();
    auto g = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!g || g->width == 0 || g->height == 0) return std::nullopt;
    Rect r0 = part.value_or(Rect{0, 0, g->width, g->height});
    // A part reaching past the right or bottom edge is clipped: x = 1200 and width = 200 in a
    // 1280-wide window leave 80. One starting beyond the edge ends up without width and is
    // refused, as is a negative origin, which is not clipped.
    r0.width = std::min(r0.width, int(g->width) - r0.x);
    r0.height = std::min(r0.height, int(g->height) - r0.y);
    if (r0.x < 0 || r0.y < 0 || r0.width <= 0 || r0.height <= 0) return std::nullopt;
    auto r = reply(xcb_get_image_reply(c,
                                       xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, std::int16_t(r0.x),
                                                     std::int16_t(r0.y), std::uint16_t(r0.width),
                                                     std::uint16_t(r0.height), ~0u),
                                       nullptr));
    if (!r) return std::nullopt;
    // Four bytes per pixel: a part of 80x50 needs 16000 bytes. A 16-bit window would deliver about
    // half of that, and reading it as 32-bit words would run past the reply.
    const std::size_t expected = std::size_t(r0.width) * r0.height * 4;
    if (std::size_t(xcb_get_image_data_length(r.get())) < expected) return std::nullopt;  // 24/32-bit visuals only
    Image image;
    image.width = r0.width;
    image.height = r0.height;
    image.pixels.resize(std::size_t(r0.width) * r0.height);
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r.get()));
    // The top byte is alpha in a 32-bit window and padding in a 24-bit one; clearing it lets
    // pixels compare equal to plain 0xRRGGBB values.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = data[i] & 0xffffff;
    return image;
}

std::optional<Image> Screen::grabScreen(const Rect& rect) {
    if (!connected() || rect.width <= 0 || rect.height <= 0) return std::nullopt;
    const QImage shot = probe_->screenImage(QRect(rect.x, rect.y, rect.width, rect.height));
    if (shot.isNull()) return std::nullopt;
    Image image;
    image.width = rect.width;
    image.height = rect.height;
    image.pixels.resize(std::size_t(rect.width) * rect.height);
    for (int y = 0; y < rect.height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < rect.width; ++x) image.pixels[std::size_t(y) * rect.width + x] = line[x] & 0xffffff;
    }
    return image;
}

void Screen::unmaximize(std::uint32_t window) {
    // Remove (0) both maximised states, from a pager (2): on the user's behalf.
    probe_->requestOfWindowManager(window, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
                                   0, 2);
}

// The request goes to the server without asking the window's program. xcb buffers requests, so
// without the flush it could sit unsent; a caller that must see it done follows with sync().
void Screen::destroyWindow(std::uint32_t window) {
    xcb_destroy_window(probe_->raw(), window);
    xcb_flush(probe_->raw());
}

void Screen::sync() { probe_->sync(); }

bool Screen::windowManagerRoundTrip(double seconds) { return probe_->windowManagerRoundTrip(seconds); }

}  // namespace panecast::e2e
