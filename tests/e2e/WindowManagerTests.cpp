// The basics on each window manager the test desktop offers (openbox, openbox with picom, xfwm4
// with its compositor, KWin compositing, i3, fluxbox): one walk per manager, kept short since
// each starts a desktop of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ManagerTest.h"

namespace panecast::e2e {
namespace {

class WindowManagerTest : public ManagerTest {
protected:
    // The area the window manager leaves free of panels and docks on the monitor at `r`
    // (_NET_WORKAREA spans every monitor); the whole monitor where it publishes none.
    Rect workArea(const Rect& r) {
        Rect monitor{r.x + r.width / 2 >= 1920 ? 1920 : 0, 0, 1920, 1080};
        int x = 0, y = 0, w = 0, h = 0;
        const std::string text = desktop().output("xprop -root _NET_WORKAREA");
        const auto eq = text.find(" = ");
        if (eq == std::string::npos || std::sscanf(text.c_str() + eq + 3, "%d, %d, %d, %d", &x, &y, &w, &h) != 4)
            return monitor;
        const int left = std::max(x, monitor.x), top = std::max(y, monitor.y);
        const int right = std::min(x + w, monitor.x + monitor.width), bottom = std::min(y + h, monitor.y + monitor.height);
        return {left, top, right - left, bottom - top};
    }
    // The share of the pixels near `rgb` where a picture of LEFT shows root rectangle `r`, LEFT
    // filling the whole image.
    static double share(const Image& image, const Rect& r, std::uint32_t rgb) {
        const double scale = image.width / 1920.0;
        const int x0 = int(r.x * scale) + 1, y0 = int(r.y * scale) + 1;
        const int x1 = int((r.x + r.width) * scale) - 1, y1 = int((r.y + r.height) * scale) - 1;
        std::size_t hits = 0, all = 0;
        for (int y = y0; y < y1 && y < image.height; ++y)
            for (int x = x0; x < x1 && x < image.width; ++x) {
                const std::uint32_t p = image.pixels[std::size_t(y) * image.width + x];
                bool near = true;
                for (int shift : {0, 8, 16}) near = near && std::abs(int((p >> shift) & 0xff) - int((rgb >> shift) & 0xff)) <= 12;
                hits += near;
                ++all;
            }
        return all ? double(hits) / double(all) : 0.0;
    }
    // Sizes and moves the output window until the window manager has it there.
    bool place(std::uint32_t output, const Rect& placed) {
        return waitUntil(
            [&] {
                scene().screen().unmaximize(output);
                desktop().run("xdotool windowsize " + std::to_string(output) + " " + std::to_string(placed.width) + " " +
                              std::to_string(placed.height) + " windowmove " + std::to_string(output) + " " +
                              std::to_string(placed.x) + " " + std::to_string(placed.y));
                auto g = scene().screen().geometry(output);
                return g && g->x == placed.x && g->y == placed.y && g->width == placed.width &&
                       g->height == placed.height;
            },
            20);
    }
    static bool inside(const Rect& r, const Rect& area) {
        return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
               r.y + r.height <= area.y + area.height;
    }
};

TEST_P(WindowManagerTest, SharesFollowsThePointerParksAndOpensThePicker) {
    ASSERT_TRUE(scene().paintDesktops());
    pointerTo(960, 600);
    if (GetParam() == "i3") {
        EXPECT_TRUE(focusLeftWorkspaceOnI3());
    }
    App& app = launchIdle();
    ASSERT_TRUE(startSharing(app)) << app.log();
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);

    // Sharing LEFT moves the output window, which opened there, out of its own picture: wholly
    // onto RIGHT (i3 decides the monitor itself; xfwm4 keeps windows on the one screen it sees).
    if (GetParam() != "i3" && GetParam() != "xfwm4") {
        std::optional<Rect> placed;
        EXPECT_TRUE(waitUntil(
            [&] {
                placed = scene().screen().geometry(*output);
                return placed && inside(*placed, Rect{1920, 0, 1920, 1080});
            },
            15))
            << "the output window is not on RIGHT: " << (placed ? placed->x : -1) << "," << (placed ? placed->y : -1)
            << " " << (placed ? placed->width : 0) << "x" << (placed ? placed->height : 0);
    }
    // The picture is LEFT's desktop, never the output window (no black box, no nested copy).
    std::string look;
    EXPECT_TRUE(scene().waitForColour(app, colour::leftDesktop, 0.9, 15, &look)) << look;

    // The green ring runs along LEFT's edges on screen, above the output window, and none of it
    // is in the picture.
    const std::uint32_t ring = 0x34c759;
    // Where it is missing, and what shows there instead.
    auto ringMissing = [&] {
        std::string missing;
        for (auto [x, y] : std::vector<std::pair<int, int>>{{960, 1}, {960, 1078}, {1, 540}, {1918, 540}}) {
            auto pixel = scene().screen().grabScreen({x, y, 1, 1});
            if (pixel && pixel->fraction(ring, 24, 0) == 1.0) continue;
            char seen[40];
            std::snprintf(seen, sizeof seen, " %d,%d is #%06x;", x, y, pixel ? pixel->pixels[0] & 0xffffff : 0);
            missing += seen;
        }
        return missing;
    };
    std::string missing;
    const bool ringShown = waitUntil([&] { return (missing = ringMissing()).empty(); }, 15);
    if (!ringShown)
        if (auto shot = scene().screen().grabScreen({0, 0, 3840, 1080})) shot->save(desktop().dir() + "/no-ring.ppm");
    EXPECT_TRUE(ringShown) << "the border is not on screen around LEFT:" << missing << "\nthe root's children:\n"
                           << desktop().output("xwininfo -root -children | head -n 30");
    auto picture = scene().grabOutput(app);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->fraction(ring, 40, 0), 0.0) << "the border is in the picture: " << summarize(*picture);

    pointerTo(2880, 600);
    if (GetParam() == "xfwm4") {
        // xfwm4 sees one 1920-wide screen on this desktop (RIGHT has no output of its own) and
        // composites nothing beyond it, so RIGHT is black for every reader: the switch shows in
        // what the application shares.
        const auto displays = scene().displayIDs();
        ASSERT_TRUE(displays.count("RIGHT")) << "the application does not list the RIGHT monitor";
        Trace t;
        EXPECT_TRUE(app.waitForTrace([&](const Trace& t) { return t.activeIs("display", displays.at("RIGHT")); }, 15, &t))
            << "after the move: " << describe(t);
    } else {
        // The output window stands on RIGHT now, over the very monitor it shows.
        EXPECT_TRUE(scene().waitForColour(app, colour::rightDesktop, 0.9, 15, &look)) << "after the move: " << look;
    }

    // Hidden mode parks the same window off every monitor, still drawing, and brings it back.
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
    EXPECT_TRUE(waitUntil(
        [&] {
            return scene().screen().isActive(app.pid(), "panecast — ソース選択");
        },
        10))
        << "the picker is not the active window: it is "
        << (scene().screen().findWindow(app.pid(), "panecast — ソース選択") ? "on screen" : "not on screen")
        << ", the active window is " << desktop().output("xdotool getactivewindow getwindowname");
    // And the user sees it: where it stands the screen shows its light background, not the output
    // window (which i3 floats above the windows it tiles).
    double light = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            auto picker = scene().screen().findWindow(app.pid(), "panecast — ソース選択");
            auto area = picker ? scene().screen().geometry(*picker) : std::nullopt;
            auto seen = area ? scene().screen().grabScreen(*area) : std::nullopt;
            if (!seen || seen->pixels.empty()) return false;
            std::size_t n = 0;
            for (std::uint32_t p : seen->pixels) n += ((p >> 16) & 0xff) > 0xd0 && ((p >> 8) & 0xff) > 0xd0 && (p & 0xff) > 0xd0;
            light = double(n) / double(seen->pixels.size());
            return light > 0.2;
        },
        10))
        << "the picker is hidden: only " << light << " of the screen where it stands is its background";
    ASSERT_TRUE(scene().key("Escape"));
    EXPECT_TRUE(waitUntil([&] { return !scene().screen().findWindow(app.pid(), "panecast — ソース選択"); }, 10))
        << "Escape closes the picker";
}

// The output window over another window's title bar, away from the monitor's edges: its picture
// rebuilds what is behind it, and nothing the window manager or a compositor draws for it (its
// frame, outline or shadow) shows as a ghost around that place, nor a black band where the title
// bar behind it was.
TEST_P(WindowManagerTest, TheOutputWindowLeavesNoGhostOfItselfInItsPicture) {
    if (GetParam() == "i3") GTEST_SKIP() << "i3 tiles: no window stands over another";
    ASSERT_TRUE(scene().paintDesktops());
    ASSERT_TRUE(scene().openWindow("e2e window under the output", colour::yellow, "700x400+200+200"));
    pointerTo(300, 950);
    App& app = launchIdle();
    ASSERT_TRUE(startSharing(app)) << app.log();
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);
    // 1200 x 675 shows LEFT at 0.625 of its size; at (600, 180) its frame covers the other
    // window's title bar.
    EXPECT_TRUE(place(*output, Rect{600, 180, 1200, 675})) << "the output window did not take its place";

    // Root rectangles where the picture must show the bare desktop: beside and below the output
    // window, where its shadow would fall, and left of it under the other window.
    const std::vector<Rect> bare{{1808, 300, 52, 500}, {700, 863, 1000, 56}, {540, 700, 52, 150}};
    std::string why;
    EXPECT_TRUE(scene().waitForOutput(
        app,
        [&](const Image& image) {
            why.clear();
            for (const Rect& r : bare)
                if (double s = share(image, r, colour::leftDesktop); s < 0.99)
                    why += "only " + std::to_string(s) + " desktop at " + std::to_string(r.x) + "," + std::to_string(r.y) + "; ";
            // Where the other window's title bar was, under the output window.
            if (double s = share(image, Rect{620, 150, 260, 40}, 0x000000); s > 0)
                why += std::to_string(s) + " black where the title bar was; ";
            return why.empty();
        },
        20))
        << why;
}

// A share switching onto the monitor that holds the output window, on a bare desktop (which a
// compositing manager fills with a colour of its own): the picture shows what lies behind the
// output window, never what the output window showed a moment before (nested copies of itself
// and of the other monitor), and a window moving away from under it leaves no copy behind.
TEST_P(WindowManagerTest, ASwitchOntoTheOutputWindowsMonitorShowsWhatLiesBehindIt) {
    if (GetParam() == "i3") GTEST_SKIP() << "i3 tiles: no window stands over another";
    if (GetParam() == "xfwm4") GTEST_SKIP() << "xfwm4 keeps every window on the one screen it sees: none on RIGHT to focus";
    scene().seedSettings({{"panecast.followMode", "focusedApp"}}, {});
    TestWindow* editor = scene().openWindow("e2e editor", colour::cyan, "800x500+200+200");
    ASSERT_TRUE(editor);
    TestWindow* terminal = scene().openWindow("e2e terminal", colour::orange, "700x400+2300+300");
    ASSERT_TRUE(terminal);
    App& app = launchIdle();
    const auto displays = scene().displayIDs();
    ASSERT_TRUE(displays.count("LEFT") && displays.count("RIGHT"));
    ASSERT_TRUE(startSharing(app)) << app.log();
    ASSERT_TRUE(scene().activate(*terminal));
    Trace t;
    ASSERT_TRUE(app.waitForTrace([&](const Trace& t) { return t.activeIs("display", displays.at("RIGHT")); }, 15, &t))
        << describe(t);
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);
    // Over the editor's right half, showing RIGHT with the orange window in it.
    ASSERT_TRUE(place(*output, Rect{600, 180, 1200, 675})) << "the output window did not take its place";
    ASSERT_TRUE(scene().waitForOutput(app, [](const Image& image) { return image.fraction(colour::orange, 12, 0) > 0.02; }, 15));
    // What the screen shows where no window lies.
    auto bareSpot = scene().screen().grabScreen({100, 960, 1, 1});
    ASSERT_TRUE(bareSpot && !bareSpot->pixels.empty());
    const std::uint32_t bare = bareSpot->pixels[0] & 0xffffff;

    // Root rectangles inside the output window: clear of the editor, and where the editor lies.
    const Rect beside{1100, 250, 600, 500}, underEditor{640, 260, 320, 400};
    std::string why;
    auto shows = [&](const std::vector<std::pair<Rect, std::uint32_t>>& expected) {
        return [&, expected](const Image& image) {
            why.clear();
            for (const auto& [r, rgb] : expected)
                if (double s = share(image, r, rgb); s < 0.98) {
                    char colour[8];
                    std::snprintf(colour, sizeof colour, "%06x", rgb);
                    why += "only " + std::to_string(s) + " of " + colour + " at " + std::to_string(r.x) + "," +
                           std::to_string(r.y) + "; ";
                }
            if (double s = image.fraction(colour::orange, 12, 0); s > 0) why += std::to_string(s) + " orange; ";
            return why.empty();
        };
    };
    ASSERT_TRUE(scene().activate(*editor));
    ASSERT_TRUE(app.waitForTrace([&](const Trace& t) { return t.activeIs("display", displays.at("LEFT")); }, 15, &t))
        << describe(t);
    const auto stayed = scene().screen().geometry(*output);
    ASSERT_TRUE(stayed && stayed->x < 1920) << "the output window left LEFT: the switch does not put it in its picture";
    // Over the editor again (its picture is read where the screen shows it), which is then
    // rebuilt from its own pixels.
    desktop().run("xdotool windowactivate --sync " + std::to_string(*output));
    EXPECT_TRUE(scene().waitForOutput(app, shows({{beside, bare}, {underEditor, colour::cyan}}), 15)) << why;

    // The editor moves off LEFT, from under the output window.
    desktop().run("xdotool windowmove " + std::to_string(editor->id) + " 2000 600");
    EXPECT_TRUE(scene().waitForOutput(app, shows({{beside, bare}, {underEditor, bare}}), 15)) << "moved away: " << why;
}

// A shared window opened over another one: its picture is its own, never a strip of the window
// that lay under it when it opened (KWin draws title bars itself: the frame's own pixmap keeps
// there what the screen showed at the window's mapping). xfwm4's rounded frame corners still keep
// a few such pixels each (a ten-thousandth of the picture).
TEST_P(WindowManagerTest, ASharedWindowsPictureHoldsNothingOfTheWindowItOpenedOver) {
    ASSERT_TRUE(scene().paintDesktops());
    pointerTo(960, 950);
    if (GetParam() == "i3") {
        EXPECT_TRUE(focusLeftWorkspaceOnI3());
    }
    ASSERT_TRUE(scene().openWindow("e2e window below", colour::yellow, "900x600+100+100"));
    TestWindow* shared = scene().openWindow("e2e shared window", colour::cyan, "500x300+300+300");
    ASSERT_TRUE(shared);
    App& app = launchIdle();
    ASSERT_TRUE(scene().tickInPicker(app, shared->title, *shared));
    Trace t;
    ASSERT_TRUE(startSharing(app, &t) && t.activeIs("window", shared->id)) << describe(t);
    std::string why;
    EXPECT_TRUE(scene().waitForOutput(
        app,
        [&](const Image& image) {
            const double own = image.fraction(colour::cyan, 12, 0), below = image.fraction(colour::yellow, 12, 0);
            why = std::to_string(own) + " of the picture is the shared window, " + std::to_string(below) +
                  " the window below it";
            return own > 0.5 && below < 0.001;
        },
        20))
        << why;
}

// A window on the other monitor while the user works on this one: the picker offers it, and once
// shared it is outlined there (i3 shows a workspace on each monitor at once, and names only the
// focused one current).
TEST_P(WindowManagerTest, AWindowOnTheOtherMonitorIsOfferedAndOutlinedWhileTheUserWorksOnThisOne) {
    ASSERT_TRUE(scene().paintDesktops());
    pointerTo(960, 950);
    if (GetParam() == "i3") {
        EXPECT_TRUE(focusWorkspaceOnI3("RIGHT", 1920));
    }
    TestWindow* there = scene().openWindow("e2e window on RIGHT", colour::magenta, "500x380+2300+150");
    ASSERT_TRUE(there);
    if (GetParam() == "i3") {
        EXPECT_TRUE(focusLeftWorkspaceOnI3());
    }
    TestWindow* here = scene().openWindow("e2e window on LEFT", colour::yellow, "500x380+200+150");
    ASSERT_TRUE(here);
    App& app = launchIdle();
    ASSERT_TRUE(scene().tickInPicker(app, there->title, *here));
    Trace t;
    ASSERT_TRUE(startSharing(app, &t) && t.activeIs("window", there->id)) << describe(t);
    std::string look;
    EXPECT_TRUE(scene().waitForColour(app, colour::magenta, 0.5, 30, &look)) << look;
    // The green ring runs along the window's frame, a few pixels either side of its client's edge.
    const auto inside = scene().screen().geometry(there->id);
    ASSERT_TRUE(inside);
    const std::uint32_t ring = 0x34c759;
    EXPECT_TRUE(waitUntil(
        [&] {
            auto edge = scene().screen().grabScreen({inside->x - 20, inside->y + inside->height / 2, 28, 1});
            return edge && edge->fraction(ring, 24, 0) > 0;
        },
        10))
        << "no border around the shared window";
}

// The panel opens from the tray icon inside the work area, clear of panels and docks. On a
// desktop of its own, so no earlier window's focus plays into it.
TEST_P(WindowManagerTest, ThePanelOpensInsideTheWorkArea) {
    ASSERT_TRUE(scene().paintDesktops());
    App& app = launchIdle();
    std::optional<Rect> placed;
    std::string clicked;
    // A click the application does not take as opening the panel is repeated once it says the
    // panel is not up, at the icon's place then (the tray may still have been moving it).
    for (int attempt = 0; attempt < 3 && !placed; ++attempt) {
        auto tray = app.waitForWidget([](const Widget& w) { return w.type == "QSystemTrayIconSys"; }, 15);
        ASSERT_TRUE(tray) << "no tray icon";
        ASSERT_TRUE(scene().click(tray->centreX(), tray->centreY()));
        clicked += " " + std::to_string(tray->centreX()) + "," + std::to_string(tray->centreY());
        const bool shown =
            app.waitForWidget([](const Widget& w) { return w.name == "menuBarPopup"; }, 10).has_value();
        waitUntil(
            [&] {
                auto panel = scene().screen().findWindow(app.pid(), "panecast — コントロール");
                placed = panel ? scene().screen().geometry(*panel) : std::nullopt;
                return placed.has_value();
            },
            shown ? 10 : 0);
    }
    EXPECT_TRUE(placed) << "the panel did not open (clicked at" << clicked << "); under the pointer: "
                        << desktop().output("xwininfo -id \"$(xdotool getmouselocation --shell | sed -n s/WINDOW=//p)\" "
                                            "| grep -E 'id:|Absolute|Width|Height'");
    if (placed) {
        const Rect area = workArea(*placed);
        EXPECT_TRUE(inside(*placed, area)) << "the panel at " << placed->x << "," << placed->y << " " << placed->width
                                           << "x" << placed->height << " is outside the work area " << area.x << ","
                                           << area.y << " " << area.width << "x" << area.height;
    }
}

std::vector<std::string> managers() {
    return {"openbox", "openbox+picom", "xfwm4", "kwin_x11", "i3", "fluxbox"};
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowManagerTest, ::testing::ValuesIn(managers()), managerTestName);

}  // namespace
}  // namespace panecast::e2e
