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
#include "desktop/PrivateDesktop.h"
#include "model/AppSettings.h"
#include "shortcuts/GlobalShortcuts.h"
#include "shortcuts/ShortcutSettingsCoordinator.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"
#include "ui/ShortcutRecorder.h"
#include "ui/UiTexts.h"
#include "x11/X11HotKeyRegistrar.h"
#include "x11/XConnection.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
using ui::SettingsWindow;
using ui::ShortcutRecorder;
// Drives the settings window with real pointer and key events from xdotool, then checks the rows,
// the stored bindings and which handlers ran. SetUp builds a chain of X connection, sentinel
// registrar, registry, coordinator and window, so a combination typed into a recorder ends as a
// hot key held on the X server. The effects of a key or click arrive through Qt's events and the
// manual main queue, which pumpUntil runs together. Handler calls are counted per action for the
// length of a test, and press ends with the sentinel key so that the absence of a call can be
// checked without a fixed delay.
constexpr std::uint32_t cmd = ModifierMask::command, opt = ModifierMask::option, ctrl = ModifierMask::control;

// Blocks until the shell command has ended and accepts exit status 0 alone, so an xdotool that is
// not installed shows up as a failed step.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The real registrar with one hot key of the test's own besides the registry's: pressed after
// the keys a test types, its arrival proves that every press before it has been delivered.
class SentinelRegistrar final : public HotKeyRegistrar {
public:
    // In xdotool's spelling. It has to name the same combination as registerSentinel, or press
    // would wait for an arrival until its time is up.
    static constexpr const char* keys = "ctrl+alt+shift+F12";

    explicit SentinelRegistrar(std::shared_ptr<X11HotKeyRegistrar> inner) : inner_(std::move(inner)) {}
    // Wraps the handler instead of passing it on: the sentinel's id is counted and goes no
    // further, while other ids reach the given delivery unchanged. The inner registrar's handler
    // refers to this object.
    std::int32_t installHandler(Delivery delivery) override {
        delivery_ = std::move(delivery);
        return inner_->installHandler([this](std::uint32_t id) {
            if (id == kId) {
                ++arrived;
            } else if (delivery_) {
                delivery_(id);
            }
        });
    }
    std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t id) override {
        return inner_->registerHotKey(keyCode, modifiers, id);
    }
    std::int32_t unregister(std::uint32_t id) override { return inner_->unregister(id); }
    // F12 with control, option and shift.
    std::int32_t registerSentinel() { return inner_->registerHotKey(111, ctrl | opt | ModifierMask::shift, kId); }

    // Grows with each sentinel delivery and is not reset, so a waiter compares it with the value
    // it read before its own key press.
    int arrived = 0;

private:
    // Must differ from the ids the registry uses: a hot key registered under this one would be
    // counted as the sentinel and its handler would not run.
    static constexpr std::uint32_t kId = 0x5e17;
    std::shared_ptr<X11HotKeyRegistrar> inner_;
    Delivery delivery_;
};

// Each test gets its own connection, registry, in-memory settings and window, so bindings and
// counts start afresh. Only the Qt application lasts for the whole process.
class SettingsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::haveDisplay() && !testing::displayRequired())
            GTEST_SKIP() << "no X desktop (start one with scripts/testbed.sh)";
        if (QCoreApplication::instance() && !testing::onPlatform("xcb"))
            GTEST_SKIP() << "this program's Qt application was made for another platform; run this test on its own "
                            "(ctest does)";
        std::string error;
        auto* desktop = testing::PrivateDesktop::forThisProgram(&error);
        ASSERT_NE(desktop, nullptr) << (error.empty() ? "the desktop did not start" : error);
        // Qt takes its display from the environment when the application is constructed, so these
        // must be set before that. An application that exists already is compared with the desktop
        // further down instead.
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
        sentinel = std::make_shared<SentinelRegistrar>(X11HotKeyRegistrar::create(connection));
        registry = GlobalShortcuts::create(sentinel);
        // A sentinel combination that is already taken fails here, and not as a timeout in the
        // first press.
        ASSERT_EQ(sentinel->registerSentinel(), HotKeyStatus::ok);
        // The action is captured by value because the loop variable ends with each round.
        for (auto action : allShortcutActions) handlers[action] = [this, action] { ++presses[action]; };
        settings = std::make_unique<AppSettings>(std::make_shared<InMemoryDefaultsStore>());
        coordinator = ShortcutSettingsCoordinator::create(*settings, registry, handlers);
        ASSERT_EQ(registry->registeredActions().value().size(), 4u);

        window = std::make_unique<SettingsWindow>(*settings, registry);
        window->present();
        // Keys typed by xdotool go to the window that has the focus, so this one must be active
        // before a test starts.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // Takes the chain down from the user to the used: the window refers to the settings and the
    // registry, and the connection under them goes last. The settings need no line here, as the
    // coordinator and the window are gone before the fixture's members are destroyed.
    void TearDown() override {
        window.reset();
        coordinator.reset();
        registry.reset();
        sentinel.reset();
        others.clear();
        connection.reset();
    }

    ShortcutRecorder* recorder(Action action) const { return window->view()->recorder(action); }
    // The label's object name has the action's raw value in the middle, as in
    // shortcut.startStop.status. A missing label gives an empty string, so the comparison fails
    // instead of crashing.
    QString statusOf(Action action) const {
        auto* label = window->findChild<QLabel*>(QStringLiteral("shortcut.") + QString::fromLatin1(rawValue(action).data()) +
                                                 QStringLiteral(".status"));
        return label ? label->text() : QString();
    }
    bool pumpUntil(const std::function<bool()>& done, double seconds = 30.0) {
        return testing::pumpUntil(queue, done, seconds);
    }

    // Clicks the action's recorder with the pointer and types the combination on the keyboard.
    void record(Action action, const std::string& keys) {
        ShortcutRecorder* r = recorder(action);
        // An ASSERT inside startRecording returns from that function only. Without this check the
        // keys would be typed although nothing is recording.
        ASSERT_NO_FATAL_FAILURE(startRecording(r));
        ASSERT_TRUE(run("xdotool key " + keys));
        // A refused key leaves the recorder recording, so this suits only combinations that the
        // recorder accepts. The end of recording does not yet mean that the binding is stored;
        // tests wait for that themselves.
        ASSERT_TRUE(pumpUntil([&] { return !r->isRecording(); })) << keys << " ended no recording";
    }
    // Scrolls the recorder into view and clicks it with the pointer.
    void startRecording(ShortcutRecorder* r) {
        window->findChild<QScrollArea*>()->ensureWidgetVisible(r);
        // The scroll takes effect as events run. Clicking before the centre is visible would hit
        // whatever lies there at that moment.
        ASSERT_TRUE(pumpUntil([&] { return r->visibleRegion().contains(r->rect().center()); }));
        const QPoint at = r->mapToGlobal(r->rect().center());
        ASSERT_TRUE(run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1"));
        ASSERT_TRUE(pumpUntil([&] { return r->isRecording(); })) << "the click did not start recording";
    }
    // Presses keys anywhere, then the sentinel's, and once that has arrived checks that exactly
    // the presses the test expects came before it.
    void press(const std::string& keys, const std::map<Action, int>& expected) {
        const int before = sentinel->arrived;
        ASSERT_TRUE(run("xdotool key " + keys + " " + SentinelRegistrar::keys)) << keys;
        ASSERT_TRUE(pumpUntil([&] { return sentinel->arrived > before; })) << "the sentinel key after " << keys;
        // The expected numbers are totals since the test began, not the growth from this press.
        EXPECT_TRUE(countsAre(expected)) << keys;
    }
    // An action missing from the map must have a total of zero, so an empty map means that no
    // handler has run at all.
    bool countsAre(const std::map<Action, int>& expected) {
        for (auto action : allShortcutActions) {
            auto it = expected.find(action);
            if (presses[action] != (it == expected.end() ? 0 : it->second)) return false;
        }
        return true;
    }

    ManualMainQueue queue;
    std::shared_ptr<XConnection> connection;
    // Connections and registrars that play other programs. The fixture holds them so that their
    // grabs last while the test presses keys.
    std::vector<std::shared_ptr<XConnection>> others;
    std::vector<std::shared_ptr<X11HotKeyRegistrar>> otherRegistrars;
    std::shared_ptr<SentinelRegistrar> sentinel;
    std::shared_ptr<GlobalShortcuts> registry;
    GlobalShortcuts::Handlers handlers;
    std::map<Action, int> presses;
    std::unique_ptr<AppSettings> settings;
    std::shared_ptr<ShortcutSettingsCoordinator> coordinator;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsDesktopTest, aRecordedCombinationFiresItsHandlerAndTheOldOneNothing) {
    record(Action::startStop, "ctrl+alt+k");
    // The binding is stored after recording has ended, so the key code is awaited before the rest
    // is compared.
    ASSERT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value().at(Action::startStop).keyCode == 40; }));
    EXPECT_EQ(settings->shortcutBindings().value().at(Action::startStop), (ShortcutBinding{40, ctrl | opt, "k"}));
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌥K"));
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("適用済み"));
    EXPECT_TRUE(countsAre({})) << "recording fired a handler";

    press("ctrl+alt+k", {{Action::startStop, 1}});
    // The old combination: the total stays at the 1 from the press above, which shows that it no
    // longer fires.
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

    // Both original keys must still work after the refusal, each adding one to its own action.
    press("ctrl+super+s", {{Action::startStop, 1}});
    press("ctrl+super+p", {{Action::startStop, 1}, {Action::showPicker, 1}});
}

TEST_F(SettingsDesktopTest, aCombinationAnotherClientHoldsIsRefusedOnItsRowAndThePreviousStaysInForce) {
    // Another program holds ctrl+super+y on the root.
    auto other = XConnection::open(qgetenv("DISPLAY").constData());
    ASSERT_TRUE(other.ok());
    others.push_back(other.value());
    auto holder = X11HotKeyRegistrar::create(other.value());
    // Key code 16 with control and command is what ctrl+super+y types. The registry cannot know of
    // this grab, so the clash appears only when it tries to register the key itself.
    ASSERT_EQ(holder->registerHotKey(16, ctrl | cmd, 1), HotKeyStatus::ok);
    otherRegistrars.push_back(holder);

    record(Action::startStop, "ctrl+super+y");
    EXPECT_TRUE(pumpUntil([&] {
        return statusOf(Action::startStop) == QStringLiteral("macOSで登録できません。別の組み合わせを選んでください");
    }));
    EXPECT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value() == GlobalShortcuts::defaultBindings(); }));
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌘S"));
    // Four again means that the refused change has not cost startStop its former hot key.
    EXPECT_EQ(registry->registeredActions().value().size(), 4u);

    press("ctrl+super+y", {});
    press("ctrl+super+s", {{Action::startStop, 1}});
}

TEST_F(SettingsDesktopTest, navigationEditingAndKeypadKeysAreRecordedWithTheirNamesAndWorkAnywhere) {
    // The combination as xdotool spells it, the key code expected in the stored binding, and the
    // text the recorder shows.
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
    // All cases share one fixture, so startStop's total rises by one a round: 1 after ctrl+Home, 7
    // after ctrl+KP_End.
    int pressed = 0;
    for (const auto& c : cases) {
        record(Action::startStop, c.keys);
        EXPECT_TRUE(pumpUntil([&] { return settings->shortcutBindings().value().at(Action::startStop).keyCode == c.keyCode; }))
            << c.keys;
        EXPECT_EQ(recorder(Action::startStop)->displayText(), QString::fromUtf8(c.shown)) << c.keys;
        // The key is pressed only once the row reports it as applied; before that it might not be
        // grabbed yet.
        EXPECT_TRUE(pumpUntil([&] { return statusOf(Action::startStop) == QStringLiteral("適用済み"); })) << c.keys;
        press(c.keys, {{Action::startStop, ++pressed}});
    }
}

TEST_F(SettingsDesktopTest, aKeyNoShortcutCanUseIsRefusedOnItsRowAndRecordingGoesOn) {
    ShortcutRecorder* r = recorder(Action::showPicker);
    // Not record, which waits for recording to end: the refused key is expected to leave it going.
    ASSERT_NO_FATAL_FAILURE(startRecording(r));
    // A Japanese keyboard's 変換 key: X has a keysym for it, no hot key can use it here.
    ASSERT_TRUE(run("xdotool key ctrl+Henkan_Mode"));
    EXPECT_TRUE(pumpUntil([&] { return statusOf(Action::showPicker) == texts::refusedKey(); }))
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
