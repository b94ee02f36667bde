// panecast-e2e-keygrab KEY MODIFIER...: holds a passive grab of one key combination on the root
// window, as another program that owns a global shortcut would, until it is killed.
//
//   panecast-e2e-keygrab s control super
//
// KEY is a keysym name of one lower-case letter or digit; MODIFIERs are shift, control, alt and
// super. Prints "grabbed" once the server accepted the grab; exits 1 when another client holds it.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "panecast-e2e-keygrab: %s\nusage: panecast-e2e-keygrab KEY [shift|control|alt|super]...\n",
                 why);
    std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("no key given");
    const std::string key = argv[1];
    if (key.size() != 1 || !((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9')))
        usage("the key is one lower-case letter or digit");
    std::uint16_t modifiers = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string m = argv[i];
        if (m == "shift") modifiers |= XCB_MOD_MASK_SHIFT;
        else if (m == "control") modifiers |= XCB_MOD_MASK_CONTROL;
        else if (m == "alt") modifiers |= XCB_MOD_MASK_1;
        else if (m == "super") modifiers |= XCB_MOD_MASK_4;
        else usage(("unknown modifier " + m).c_str());
    }

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "panecast-e2e-keygrab: cannot connect to the X server\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, xcb_keysym_t(key[0]));  // Latin-1 keysyms
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
        std::fprintf(stderr, "panecast-e2e-keygrab: no key makes '%s'\n", key.c_str());
        return 1;
    }
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_grab_key_checked(c, 1, root, modifiers, codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(codes);
    xcb_key_symbols_free(symbols);
    if (error) {
        std::fprintf(stderr, "panecast-e2e-keygrab: the server refused the grab (error %d)\n", error->error_code);
        std::free(error);
        return 1;
    }
    std::printf("grabbed\n");
    std::fflush(stdout);
    // Key presses arrive here and are dropped; the grab lasts as long as the connection.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
    return 0;
}
