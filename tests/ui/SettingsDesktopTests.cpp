// The settings window on a real X desktop with the real hot-key registrar and coordinator: the
// user records combinations with the pointer and the keyboard (xdotool), and the hot keys are then
// pressed anywhere.

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "SettingsTestSupport.h"
#include "model/AppSettings.h"
#include "shortcuts/GlobalShortcuts.h"
#include "shortcuts/ShortcutSettingsCoordinator.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"
#include "ui/ShortcutRecorder.h"
#include "x11/X11HotKeyRegistrar.h"
#include "x11/XConnection.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
using ui::SettingsWindow;
using ui::ShortcutRecorder;
constexpr std::uint32_t cmd = ModifierMask::command, opt = ModifierMask::option, ctrl = ModifierMask::control;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class SettingsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::haveDisplay() && !testing::displayRequired())
            GTEST_SKIP() << "no X desktop (start one with scripts/testbed.sh)";
        if (QCoreApplication::instance() && !testing::onPlatform("xcb"))
            GTEST_SKIP() << "this program's Qt application was made for another platform; run this test on its own "
                            "(ctest does)";
        std::string error;
        auto* desktop = testing::OwnDesktop::get(&error);
        ASSERT_NE(desktop, nullptr) << (error.empty() ? "the desktop did not start" : error);
        if (!QCoreApplication::instance()) {
            ::setenv("DISPLAY", desktop->display.c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop->busAddress.c_str(), 1);
        }
        ASSERT_TRUE(testing::settingsTestApp("xcb"));
        if (!testing::onPlatform("xcb") || qgetenv("DISPLAY") != QByteArray::fromStdString(desktop->display))
            GTEST_SKIP() << "this program's Qt application was made for another platform; run this test on its own "
                            "(ctest does)";

        auto opened = XConnection::open(desktop->display.c_str());
        ASSERT_TRUE(opened.ok());
        connection = opened.value();
        registry = GlobalShortcuts::create(X11HotKeyRegistrar::create(connection));
        for (auto action : allShortcutActions) handlers[action] = [this, action] { ++presses[action]; };
        settings = std::make_unique<AppSettings>(std::make_shared<InMemoryDefaultsStore>());
        coordinator = ShortcutSettingsCoordinator::create(*settings, registry, handlers);
        ASSERT_EQ(registry->registeredActions().value().size(), 4u);

        window = std::make_unique<SettingsWindow>(*settings, registry);
        window->present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override {
        window.reset();
        coordinator.reset();
        registry.reset();
        others.clear();
        connection.reset();
    }

    ShortcutRecorder* recorder(Action action) const { return window->view()->recorder(action); }
    QString statusOf(Action action) const {
        auto* label = window->findChild<QLabel*>(QStringLiteral("shortcut.") + QString::fromLatin1(rawValue(action).data()) +
                                                 QStringLiteral(".status"));
        return label ? label->text() : QString();
    }
    bool pumpUntil(const std::function<bool()>& done, double seconds = 5.0) {
        return testing::pumpUntil(queue, done, seconds);
    }

    // Clicks the action's recorder with the pointer and types the combination on the keyboard.
    void record(Action action, const std::string& keys) {
        ShortcutRecorder* r = recorder(action);
        window->findChild<QScrollArea*>()->ensureWidgetVisible(r);
        pumpUntil([] { return false; }, 0.1);
        QPoint at = r->mapToGlobal(r->rect().center());
        ASSERT_TRUE(run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1"));
        ASSERT_TRUE(pumpUntil([&] { return r->isRecording(); })) << "the click did not start recording";
        ASSERT_TRUE(run("xdotool key " + keys));
        ASSERT_TRUE(pumpUntil([&] { return !r->isRecording(); })) << keys << " ended no recording";
    }
    // Presses keys anywhere and waits until the presses the test expects arrived, then a little
    // longer so that an unwanted delivery would show.
    void press(const std::string& keys, const std::map<Action, int>& expected) {
        ASSERT_TRUE(run("xdotool key " + keys)) << keys;
        bool arrived = pumpUntil([&] { return countsAre(expected); });
        testing::pumpFor(queue, 0.25);
        EXPECT_TRUE(arrived && countsAre(expected)) << keys;
    }
    bool countsAre(const std::map<Action, int>& expected) {
        for (auto action : allShortcutActions) {
            auto it = expected.find(action);
            if (presses[action] != (it == expected.end() ? 0 : it->second)) return false;
        }
        return true;
    }

    ManualMainQueue queue;
    std::shared_ptr<XConnection> connection;
    std::vector<std::shared_ptr<XConnection>> others;
    std::vector<std::shared_ptr<X11HotKeyRegistrar>> otherRegistrars;
    std::shared_ptr<GlobalShortcuts> registry;
    GlobalShortcuts::Handlers handlers;
    std::map<Action, int> presses;
    std::unique_ptr<AppSettings> settings;
    std::shared_ptr<ShortcutSettingsCoordinator> coordinator;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsDesktopTest, aRecordedCombinationFiresItsHandlerAndTheOldOneNothing) {
    record(Action::startStop, "ctrl+alt+k");
    ASSERT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value().at(Action::startStop).keyCode == 40; }));
    EXPECT_EQ(settings->shortcutBindings().value().at(Action::startStop), (ShortcutBinding{40, ctrl | opt, "k"}));
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌥K"));
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("適用済み"));
    EXPECT_TRUE(countsAre({})) << "recording fired a handler";

    press("ctrl+alt+k", {{Action::startStop, 1}});
    press("ctrl+super+s", {{Action::startStop, 1}});
    press("ctrl+super+p", {{Action::startStop, 1}, {Action::showPicker, 1}});
}

TEST_F(SettingsDesktopTest, anotherActionsCombinationIsADuplicateAndThePreviousBindingComesBack) {
    // ctrl+super+p is grabbed on the root for showPicker: only the recorder's keyboard grab lets
    // it reach the window.
    record(Action::startStop, "ctrl+super+p");
    EXPECT_TRUE(pumpUntil([&] { return statusOf(Action::startStop) == QStringLiteral("ほかの操作と重複しています"); }));
    EXPECT_EQ(statusOf(Action::showPicker), QStringLiteral("ほかの操作と重複しています"));
    EXPECT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value() == GlobalShortcuts::defaultBindings(); }));
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌘S"));
    EXPECT_TRUE(countsAre({})) << "the recorded combination fired a hot key";

    press("ctrl+super+s", {{Action::startStop, 1}});
    press("ctrl+super+p", {{Action::startStop, 1}, {Action::showPicker, 1}});
}

TEST_F(SettingsDesktopTest, aCombinationAnotherClientHoldsIsRefusedOnItsRowAndThePreviousStaysInForce) {
    // Another program holds ctrl+super+y on the root.
    auto other = XConnection::open(qgetenv("DISPLAY").constData());
    ASSERT_TRUE(other.ok());
    others.push_back(other.value());
    auto holder = X11HotKeyRegistrar::create(other.value());
    ASSERT_EQ(holder->registerHotKey(16, ctrl | cmd, 1), HotKeyStatus::ok);
    otherRegistrars.push_back(holder);

    record(Action::startStop, "ctrl+super+y");
    EXPECT_TRUE(pumpUntil([&] {
        return statusOf(Action::startStop) == QStringLiteral("macOSで登録できません。別の組み合わせを選んでください");
    }));
    EXPECT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value() == GlobalShortcuts::defaultBindings(); }));
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌘S"));
    EXPECT_EQ(registry->registeredActions().value().size(), 4u);

    press("ctrl+super+y", {});
    press("ctrl+super+s", {{Action::startStop, 1}});
}

TEST_F(SettingsDesktopTest, navigationEditingAndKeypadKeysAreRecordedWithTheirNamesAndWorkAnywhere) {
    struct Case {
        const char* keys;
        std::uint32_t keyCode;
        const char* shown;
    } cases[] = {
        {"ctrl+Home", 115, "⌃↖"},   {"ctrl+End", 119, "⌃↘"},       {"ctrl+Prior", 116, "⌃⇞"},
        {"ctrl+Delete", 117, "⌃⌦"}, {"ctrl+Insert", 114, "⌃Insert"}, {"ctrl+KP_Add", 69, "⌃Keypad +"},
        // NumLock off: the keypad's 1 reports End, and is still the keypad's 1.
        {"ctrl+KP_End", 83, "⌃Keypad 1"},
    };
    int pressed = 0;
    for (const auto& c : cases) {
        record(Action::startStop, c.keys);
        EXPECT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value().at(Action::startStop).keyCode == c.keyCode; }))
            << c.keys;
        EXPECT_EQ(recorder(Action::startStop)->displayText(), QString::fromUtf8(c.shown)) << c.keys;
        EXPECT_TRUE(pumpUntil([&] { return statusOf(Action::startStop) == QStringLiteral("適用済み"); })) << c.keys;
        press(c.keys, {{Action::startStop, ++pressed}});
    }
}

TEST_F(SettingsDesktopTest, aKeyNoShortcutCanUseIsRefusedOnItsRowAndRecordingGoesOn) {
    ShortcutRecorder* r = recorder(Action::showPicker);
    window->findChild<QScrollArea*>()->ensureWidgetVisible(r);
    pumpUntil([] { return false; }, 0.1);
    const QPoint at = r->mapToGlobal(r->rect().center());
    ASSERT_TRUE(run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1"));
    ASSERT_TRUE(pumpUntil([&] { return r->isRecording(); }));
    // A Japanese keyboard's 変換 key: X has a keysym for it, no hot key can use it here.
    ASSERT_TRUE(run("xdotool key ctrl+Henkan_Mode"));
    EXPECT_TRUE(pumpUntil([&] { return statusOf(Action::showPicker) == ShortcutRecorder::refusedKeyText(); }))
        << statusOf(Action::showPicker).toStdString();
    EXPECT_TRUE(r->isRecording());
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("適用済み")) << "another row shows the refusal";

    // Escape ends recording; the row shows its status again and nothing changed.
    ASSERT_TRUE(run("xdotool key Escape"));
    EXPECT_TRUE(pumpUntil([&] { return !r->isRecording(); }));
    EXPECT_TRUE(pumpUntil([&] { return statusOf(Action::showPicker) == QStringLiteral("適用済み"); }));
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
}

}  // namespace
}  // namespace panecast
