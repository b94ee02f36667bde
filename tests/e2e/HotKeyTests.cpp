// Another program holds one of the default global shortcuts when the application starts: the
// registration is all or nothing, so no shortcut works and the settings window says the fallback
// to the defaults failed. Recording a free combination for that action brings all four back.

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

class HotKeyTest : public E2eTest {
protected:
    std::optional<Widget> find(App& app, const std::string& top, const std::string& name, double seconds = 10) {
        return app.waitForWidget([&](const Widget& w) { return w.top == top && w.name == name; }, seconds);
    }
    bool pickerShown(App& app) {
        for (const auto& w : app.widgets())
            if (w.top == "sourcePickerWindow") return true;
        return false;
    }
    bool panelShown(App& app) {
        for (const auto& w : app.widgets())
            if (w.name == "menuBarPopup") return true;
        return false;
    }
    // Whether the window manager has given the window of that title the focus: the panel and the
    // picker put themselves away only on losing a focus they had, so each step waits for it.
    bool isActive(App& app, const std::string& title) { return scene().screen().isActive(app.pid(), title); }
    // Opens the panel from the tray icon, as a user would. A click right after the panel closed
    // is taken as the end of that closing click, so the click is repeated until it opens.
    bool openPanel(App& app) {
        auto tray = app.waitForWidget([](const Widget& w) { return w.type == "QSystemTrayIconSys"; }, 30);
        if (!tray) return false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!scene().click(tray->centreX(), tray->centreY())) return false;
            if (find(app, "menuBarPopup", "menuBarPopup", 3) &&
                waitUntil([&] { return isActive(app, "panecast — コントロール"); }, 10))
                return true;
        }
        return false;
    }
    // Opens the settings window from the tray panel, as a user would.
    bool openSettings(App& app) {
        auto tray = app.waitForWidget([](const Widget& w) { return w.type == "QSystemTrayIconSys"; }, 30);
        if (!tray || !scene().click(tray->centreX(), tray->centreY())) return false;
        auto button = find(app, "menuBarPopup", "settingsButton");
        if (!button) button = find(app, "menuBarWindow", "settingsButton", 1);
        if (!button || !scene().click(button->centreX(), button->centreY())) return false;
        return find(app, "settingsWindow", "settingsWindow").has_value();
    }
};

TEST_F(HotKeyTest, ADefaultKeyHeldElsewhereLeavesNoKeyUntilAFreeOneIsRecorded) {
    ASSERT_TRUE(scene().paintDesktops());
    TestWindow* w = scene().openWindow("E2E Window", colour::magenta, "500x380+2100+150");
    ASSERT_NE(w, nullptr);
    Process holder({toolPath("panecast-e2e-keygrab"), "s", "control", "super"},
                   Process::Options{desktop().environmentEntries(), desktop().dir() + "/keygrab.log", false});
    ASSERT_TRUE(waitUntil([&] { return readFile(desktop().dir() + "/keygrab.log").find("grabbed") != std::string::npos; },
                          10))
        << readFile(desktop().dir() + "/keygrab.log");

    App& app = launchIdle();
    // The stored keys failed, then the defaults (the same keys) failed: neither set is kept.
    EXPECT_TRUE(app.waitForText("[panecast] RegisterEventHotKey failed for startStop", 30)) << app.log();
    scene().key("ctrl+super+p");
    ASSERT_TRUE(app.caughtUp());
    EXPECT_FALSE(pickerShown(app)) << "the picker's key works although no key may be registered";
    EXPECT_EQ(app.lastTrace()->state, state::stopped);

    ASSERT_TRUE(openSettings(app));
    EXPECT_TRUE(app.waitForWidget(
                       [](const Widget& w) {
                           return w.top == "settingsWindow" &&
                                  w.text.find("既定のショートカットへの復旧に失敗しました") != std::string::npos;
                       },
                       5)
                    .has_value())
        << "the settings window does not say that the fallback to the defaults failed";

    auto recorder = find(app, "settingsWindow", "shortcut.startStop.recorder");
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(scene().click(recorder->centreX(), recorder->centreY()));
    ASSERT_TRUE(app.caughtUp());  // the click has started recording before the key comes
    ASSERT_TRUE(scene().key("ctrl+super+x"));
    EXPECT_TRUE(app.waitForWidget(
                       [](const Widget& w) {
                           return w.top == "settingsWindow" && w.name == "summary.headline" &&
                                  w.text.find("4件を登録済み") != std::string::npos;
                       },
                       5)
                    .has_value())
        << "the settings window does not report the four keys registered";

    // All four keys work now: the recorded one starts and stops sharing, the others as before.
    scene().activate(*w);
    Trace t;
    ASSERT_TRUE(scene().key("ctrl+super+x"));
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.state == state::running; }, 30, &t)) << describe(t);
    ASSERT_TRUE(scene().key("ctrl+super+x"));
    EXPECT_TRUE(app.waitForState(state::stopped, 30, &t)) << describe(t);

    auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);
    auto onScreen = [&] {
        auto g = scene().screen().geometry(*output);
        return g && g->x + g->width > 0 && g->x < 3840 && g->y + g->height > 0 && g->y < 1080;
    };
    ASSERT_TRUE(onScreen());
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil([&] { return !onScreen(); }, 30)) << "the hide key did not park the output window";
    ASSERT_TRUE(scene().key("ctrl+super+w"));
    EXPECT_TRUE(waitUntil(onScreen, 30)) << "the show key did not bring the output window back";

    ASSERT_TRUE(scene().key("ctrl+super+p"));
    EXPECT_TRUE(waitUntil([&] { return pickerShown(app); }, 30)) << "the picker's key does not work";
}

// The panel prints the keys on its buttons: they must work while it is open, which they cannot
// when the panel holds a keyboard grab.
TEST_F(HotKeyTest, TheFourShortcutsWorkWhileThePanelIsOpen) {
    ASSERT_TRUE(scene().paintDesktops());
    TestWindow* w = scene().openWindow("E2E Window", colour::magenta, "500x380+2100+150");
    ASSERT_NE(w, nullptr);
    App& app = launchIdle();

    ASSERT_TRUE(openPanel(app));
    Trace t;
    ASSERT_TRUE(scene().key("ctrl+super+s"));
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.state == state::running; }, 30, &t))
        << "start/stop did nothing with the panel open: " << describe(t);

    auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);
    auto onScreen = [&] {
        auto g = scene().screen().geometry(*output);
        return g && g->x + g->width > 0 && g->x < 3840 && g->y + g->height > 0 && g->y < 1080;
    };
    ASSERT_TRUE(waitUntil(onScreen, 30));
    if (!panelShown(app)) ASSERT_TRUE(openPanel(app));
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil([&] { return !onScreen(); }, 30)) << "the hide key did nothing with the panel open";
    if (!panelShown(app)) ASSERT_TRUE(openPanel(app));
    ASSERT_TRUE(scene().key("ctrl+super+w"));
    EXPECT_TRUE(waitUntil(onScreen, 30)) << "the show key did nothing with the panel open";
    if (!panelShown(app)) ASSERT_TRUE(openPanel(app));
    ASSERT_TRUE(scene().key("ctrl+super+p"));
    EXPECT_TRUE(waitUntil([&] { return pickerShown(app) && isActive(app, "panecast — ソース選択"); }, 30))
        << "the picker's key did nothing with the panel open";

    // The picker took the focus from the panel, which closed; opening the panel again takes it
    // back, and the picker puts itself away.
    EXPECT_TRUE(waitUntil([&] { return !panelShown(app); }, 30)) << "the panel stayed open under the picker";
    ASSERT_TRUE(openPanel(app));
    EXPECT_TRUE(waitUntil([&] { return !pickerShown(app); }, 30)) << "the picker stayed up behind the panel";
    ASSERT_TRUE(scene().key("ctrl+super+s"));
    EXPECT_TRUE(app.waitForState(state::stopped, 30, &t)) << describe(t);

    // Escape closes the panel, as it closes a menu.
    ASSERT_TRUE(panelShown(app));
    ASSERT_TRUE(scene().key("Escape"));
    EXPECT_TRUE(waitUntil([&] { return !panelShown(app); }, 30)) << "Escape left the panel open";
}

}  // namespace
}  // namespace panecast::e2e
