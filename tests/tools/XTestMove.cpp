// panecast-xtest-move X Y: moves the pointer to (X, Y) on the root with an absolute XTest motion.
// Unlike `xdotool mousemove`, this produces XInput2 raw motion events.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    char* end1 = nullptr;
    char* end2 = nullptr;
    long x = argc == 3 ? std::strtol(argv[1], &end1, 10) : 0;
    long y = argc == 3 ? std::strtol(argv[2], &end2, 10) : 0;
    if (argc != 3 || *end1 || *end2) {
        std::fprintf(stderr, "usage: panecast-xtest-move X Y\n");
        return 64;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "panecast-xtest-move: cannot connect to the X server\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, it.data->root,
                                                         std::int16_t(x), std::int16_t(y), 0));
    if (error) {
        std::fprintf(stderr, "panecast-xtest-move: the server refused the motion (error %d)\n", error->error_code);
        std::free(error);
        xcb_disconnect(c);
        return 1;
    }
    xcb_disconnect(c);
    return 0;
}
