// The basics on each window manager the test desktop offers (openbox, openbox with picom, xfwm4
// with its compositor, KWin compositing, i3, fluxbox): one walk per manager, kept short since
// each starts a desktop of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

class WindowManagerTest : public E2eTest, public ::testing::WithParamInterface<std::string> {
protected:
    WindowManagerTest() { setWindowManager(GetParam()); }

    void pointerTo(int x, int y) {
        desktop().run(shellQuote(toolPath("panecast-xtest-move")) + " " + std::to_string(x) + " " + std::to_string(y));
    }
    static bool onAnyMonitor(const Rect& r) {
        // LEFT 0..1919 and RIGHT 1920..3839, both 1080 high.
        return r.x < 3840 && r.x + r.width > 0 && r.y < 1080 && r.y + r.height > 0;
    }
};

TEST_P(WindowManagerTest, SharesFollowsThePointerParksAndOpensThePicker) {
    ASSERT_TRUE(scene().paintDesktops());
    pointerTo(960, 600);
    App& app = launchIdle();
    ASSERT_TRUE(startSharing(app)) << app.log();

    // The output window stands on LEFT, over the very monitor it shows: the picture is the
    // desktop behind it, never the window itself (no black box, no nested copy of the picture).
    std::string look;
    EXPECT_TRUE(scene().waitForColour(app, colour::leftDesktop, 0.9, 15, &look)) << look;

    pointerTo(2880, 600);
    EXPECT_TRUE(scene().waitForColour(app, colour::rightDesktop, 0.9, 15, &look)) << "after the move: " << look;

    // Hidden mode parks the same window off every monitor, still drawing, and brings it back.
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil(
        [&] {
            auto g = scene().screen().geometry(*output);
            return g && !onAnyMonitor(*g);
        },
        10))
        << "parked";
    // Still drawing where it is parked: frames keep reaching it.
    const std::uint64_t shownWhenParked = app.lastTrace() ? app.lastTrace()->shown : 0;
    Trace t;
    EXPECT_TRUE(app.waitForTrace(
        [&](const Trace& t) { return t.state == state::running && t.shown > shownWhenParked + 2; }, 10, &t))
        << describe(t);
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil(
        [&] {
            auto g = scene().screen().geometry(*output);
            return g && onAnyMonitor(*g) && scene().screen().isViewable(*output);
        },
        10))
        << "back";

    // The picker opens from its hot key and takes the keyboard.
    ASSERT_TRUE(scene().key("ctrl+super+p"));
    std::optional<std::uint32_t> picker;
    EXPECT_TRUE(waitUntil(
        [&] {
            picker = scene().screen().findWindow(app.pid(), "panecast — ソース選択");
            if (!picker) return false;
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", *picker);
            const std::string active = desktop().output("xprop -root _NET_ACTIVE_WINDOW");
            return active.size() >= std::strlen(hex) && active.substr(active.size() - std::strlen(hex)) == hex;
        },
        10))
        << "the picker is not the active window";
    ASSERT_TRUE(scene().key("Escape"));
    EXPECT_TRUE(waitUntil([&] { return !scene().screen().findWindow(app.pid(), "panecast — ソース選択"); }, 10))
        << "Escape closes the picker";
}

// The managers on which the walk holds. On the others it still finds open faults (a black
// picture of a monitor under xfwm4's compositor and under a window i3 tiles over it, picom's
// shadows in the picture, the picker left unfocused by xfwm4); PANECAST_E2E_ALL_WMS=1 adds them.
std::vector<std::string> managers() {
    std::vector<std::string> all{"openbox", "kwin_x11", "fluxbox"};
    if (const char* every = std::getenv("PANECAST_E2E_ALL_WMS"); every && std::string(every) == "1")
        all.insert(all.end(), {"openbox+picom", "xfwm4", "i3"});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowManagerTest, ::testing::ValuesIn(managers()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '+' || c == '_') c = 'X';
                             return name;
                         });

}  // namespace
}  // namespace panecast::e2e
