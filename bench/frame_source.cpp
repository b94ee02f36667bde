// bench_frame_source: an animated picture for the frame-path benchmark. An override-redirect
// window covers the rectangle and changes at the rate given: a white bar moves across it over a
// band whose colour changes every frame (little X server time, the same for every peer, so the
// single-threaded server is left to the peers measured). --full repaints the whole window in the
// changing colour every frame instead (a fill of every pixel per frame). --title T makes it an
// ordinary managed window of that title instead, which a screen-sharing client can pick.
//
//   bench_frame_source --geometry WxH+X+Y [--fps N] [--full] [--title T]
// Runs until killed.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    int w = 1920, h = 1080, x = 1920, y = 0, fps = 60;
    bool full = false;
    std::string title;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--full") {
            full = true;
            --i;
        } else if (i + 1 >= argc) {
            return 64;
        } else if (a == "--geometry") {
            if (std::sscanf(argv[i + 1], "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return 64;
        } else if (a == "--fps") {
            fps = std::atoi(argv[i + 1]);
        } else if (a == "--title") {
            title = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: bench_frame_source --geometry WxH+X+Y [--fps N]\n");
            return 64;
        }
    }
    if (fps < 1 || w < 1 || h < 1) return 64;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, title.empty() ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    if (!title.empty()) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
        // WM_NORMAL_HINTS with USPosition and USSize: the window manager keeps the place given.
        std::uint32_t hints[18] = {1 | 2, std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h)};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
    }
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t frame = 0;; ++frame) {
        const std::uint32_t colour = ((frame * 7) & 0xff) << 16 | ((frame * 3) & 0xff) << 8 | ((255 - frame * 5) & 0xff);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const std::uint16_t bandHeight = static_cast<std::uint16_t>(full ? h : std::max(1, h / 16));
        const std::int16_t bandTop = static_cast<std::int16_t>(full ? 0 : (frame * 4) % static_cast<std::uint32_t>(h));
        const xcb_rectangle_t band{0, bandTop, static_cast<std::uint16_t>(w), bandHeight};
        xcb_poly_fill_rectangle(c, window, gc, 1, &band);
        const std::uint32_t white = 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
        const xcb_rectangle_t bar{static_cast<std::int16_t>((frame * 16) % static_cast<std::uint32_t>(w)), 0, 40,
                                  static_cast<std::uint16_t>(h)};
        xcb_poly_fill_rectangle(c, window, gc, 1, &bar);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 1;
        next += period;
        std::this_thread::sleep_until(next);
    }
}
