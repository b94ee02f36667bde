#include "support/Screen.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace panecast::e2e {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

int channel(std::uint32_t rgb, int shift) { return int((rgb >> shift) & 0xff); }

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
    const int x0 = int(image.width * margin), x1 = image.width - x0;
    const int y0 = int(image.height * margin), y1 = image.height - y0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t p = image.pixels[std::size_t(y) * image.width + x];
            const int r = channel(p, 16), g = channel(p, 8), b = channel(p, 0);
            const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            ++c.total;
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

Screen::Screen(const std::string& display) {
    int screenNumber = 0;
    c_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
}

Screen::~Screen() {
    if (c_) xcb_disconnect(c_);
}

bool Screen::connected() const { return c_ && !xcb_connection_has_error(c_); }

std::uint32_t Screen::atom(const char* name) {
    auto r = reply(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : 0;
}

std::optional<std::string> Screen::textProperty(std::uint32_t window, std::uint32_t property) {
    auto r = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!r || r->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
}

std::optional<std::uint32_t> Screen::cardinalProperty(std::uint32_t window, std::uint32_t property) {
    auto r = reply(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
}

std::optional<std::uint32_t> Screen::findWindow(pid_t pid, const std::string& title) {
    if (!connected()) return std::nullopt;
    auto list = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!list) return std::nullopt;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    const int n = xcb_get_property_value_length(list.get()) / 4;
    const std::uint32_t netWmPid = atom("_NET_WM_PID"), netWmName = atom("_NET_WM_NAME");
    for (int i = 0; i < n; ++i) {
        const xcb_window_t w = windows[i];
        if (cardinalProperty(w, netWmPid) != std::uint32_t(pid)) continue;
        auto name = textProperty(w, netWmName);
        if (!name) name = textProperty(w, XCB_ATOM_WM_NAME);
        if (name == title && isViewable(w)) return w;
    }
    return std::nullopt;
}

bool Screen::isViewable(std::uint32_t window) {
    auto a = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<Rect> Screen::geometry(std::uint32_t window) {
    auto g = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!g) return std::nullopt;
    auto t = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return Rect{t->dst_x, t->dst_y, g->width, g->height};
}

std::optional<Image> Screen::grab(std::uint32_t window) {
    auto g = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!g || g->width == 0 || g->height == 0) return std::nullopt;
    auto r = reply(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, g->width, g->height, ~0u), nullptr));
    if (!r) return std::nullopt;
    const std::size_t expected = std::size_t(g->width) * g->height * 4;
    if (std::size_t(xcb_get_image_data_length(r.get())) < expected) return std::nullopt;  // 24/32-bit visuals only
    Image image;
    image.width = g->width;
    image.height = g->height;
    image.pixels.resize(std::size_t(g->width) * g->height);
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r.get()));
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = data[i] & 0xffffff;
    return image;
}

std::optional<Image> Screen::grabScreen(const Rect& rect) {
    if (!connected() || rect.width <= 0 || rect.height <= 0) return std::nullopt;
    auto r = reply(xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(rect.x), std::int16_t(rect.y),
                      std::uint16_t(rect.width), std::uint16_t(rect.height), ~0u),
        nullptr));
    if (!r) return std::nullopt;
    Image image;
    image.width = rect.width;
    image.height = rect.height;
    image.pixels.resize(std::size_t(rect.width) * rect.height);
    if (std::size_t(xcb_get_image_data_length(r.get())) < image.pixels.size() * 4) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r.get()));
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = data[i] & 0xffffff;
    return image;
}

void Screen::unmaximize(std::uint32_t window) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = atom("_NET_WM_STATE");
    e.data.data32[0] = 0;  // remove
    e.data.data32[1] = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    e.data.data32[2] = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    e.data.data32[3] = 2;  // from a pager: on the user's behalf
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
}

void Screen::destroyWindow(std::uint32_t window) {
    xcb_destroy_window(c_, window);
    xcb_flush(c_);
}

void Screen::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace panecast::e2e
