// The settings window on the offscreen platform, over the real settings store, registry and
// coordinator with a fake hot-key registrar.

#include "ui/SettingsView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>

#include "SettingsTestSupport.h"
#include "fakes/FakeHotKeyRegistrar.h"
#include "shortcuts/DesktopHeldHotKeyRegistrar.h"
#include "shortcuts/ShortcutSettingsCoordinator.h"
#include "ui/SettingsWindow.h"
#include "ui/ShortcutRecorder.h"
#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
using State = GlobalShortcuts::StartupRecoveryState;
using Key = ShortcutBinding::RegistrationKey;
using ui::SettingsView;
using ui::SettingsWindow;
using ui::ShortcutRecorder;
// Puts the settings window through clicks, keys and wheel events sent inside the process, then
// compares the widgets with the settings object and with the in-memory store or the fake registrar
// beneath it. A test that needs stored values or refused keys prepares them first and then calls
// open, which builds settings, registry, coordinator and window in that order. Changes to a
// setting show at once, but a recorded combination takes effect only after settle has run Qt's
// events and the manual main queue. The GNOME test builds the window by hand, with a registrar for
// keys held by the desktop and a fake of the desktop's shortcuts.
constexpr std::uint32_t cmd = ModifierMask::command, opt = ModifierMask::option, ctrl = ModifierMask::control;

class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::settingsTestApp("offscreen"));
        // The handlers do nothing, since these tests look at which keys are registered and not at
        // what they trigger.
        for (auto action : allShortcutActions) handlers[action] = [] {};
    }
    // The window refers to the settings and the registry, and the coordinator works on both, so
    // these two go while the others still exist.
    void TearDown() override {
        window.reset();
        coordinator.reset();
    }

    // Builds the window over the store as it is now, the way the application starts.
    void open() {
        // A test may have made a settings object of its own just to persist bindings. This one
        // replaces it and reads them back from the shared store.
        settings = std::make_unique<AppSettings>(store);
        registry = GlobalShortcuts::create(registrar);
        coordinator = ShortcutSettingsCoordinator::create(*settings, registry, handlers);
        window = std::make_unique<SettingsWindow>(*settings, registry);
        window->show();
        // A widget can hold the keyboard focus only while its window is the active one.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    template <class T>
    T* find(const QString& name) const {
        // The search goes by type as well as name, so a widget of another class under the right
        // name counts as missing. EXPECT is used because ASSERT works only in functions that
        // return void.
        auto* w = window->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    QString text(const QString& labelName) const { return find<QLabel>(labelName)->text(); }
    QString statusOf(Action action) const {
        // The action's raw value forms the middle of the object name, as in
        // shortcut.startStop.status.
        return text(QStringLiteral("shortcut.") + QString::fromLatin1(rawValue(action).data()) + QStringLiteral(".status"));
    }
    ShortcutRecorder* recorder(Action action) const { return window->view()->recorder(action); }
    // A click where a user would: scrolled into view, on the control's left end (a radio button or
    // check box takes clicks only on its mark and text).
    void click(QWidget* w) {
        if (auto* scroll = window->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(w);
        // Lets the scroll and any pending layout take effect before the click is placed.
        QCoreApplication::processEvents();
        // Eight pixels from the left edge, or the middle of a control narrower than 16: a width of
        // 10 gives x = 5.
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(std::min(8, w->width() / 2), w->height() / 2));
    }
    // Records a combination in an action's recorder, as a user would.
    void record(Action action, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        click(recorder(action));
        // Without this a click that missed would surface later as a binding that did not change.
        ASSERT_TRUE(recorder(action)->isRecording());
        QTest::keyClick(recorder(action), key, modifiers);
        settle();
    }
    // Runs the queued capture and the coordinator's deferred work.
    void settle() {
        // Work in one queue may post to the other, so a single pass could leave something behind.
        // Three rounds cover a chain such as event, main queue, event; a longer one would need
        // more.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            queue.runUntilIdle();
        }
    }

    ManualMainQueue queue;
    // Made once per test and kept across calls of open, so what is written before a window is
    // built is what that window shows.
    std::shared_ptr<InMemoryDefaultsStore> store = std::make_shared<InMemoryDefaultsStore>();
    // Shared with the registry, so a test can set refusals before open and ask afterwards which
    // keys are held.
    std::shared_ptr<FakeHotKeyRegistrar> registrar = std::make_shared<FakeHotKeyRegistrar>();
    GlobalShortcuts::Handlers handlers;
    std::unique_ptr<AppSettings> settings;
    std::shared_ptr<GlobalShortcuts> registry;
    std::shared_ptr<ShortcutSettingsCoordinator> coordinator;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsViewTest, isTitledApartFromTheOutputWindowWithFourSectionsInOrder) {
    open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("panecast 設定"));
    EXPECT_EQ(window->size(), QSize(520, 620));
    // It opens at 520 × 620 and the user may make it taller to see every row.
    EXPECT_LT(window->minimumHeight(), 620);
    EXPECT_GT(window->maximumHeight(), 620);
    QStringList titles;
    // The section titles share one object name, so the comparison covers their number and order as
    // well as their texts.
    for (auto* label : window->findChildren<QLabel*>(QStringLiteral("sectionTitle"))) titles << label->text();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("追従設定"), QStringLiteral("出力"), QStringLiteral("起動"),
                                   QStringLiteral("グローバルショートカット")}));
}

TEST_F(SettingsViewTest, everyControlShowsTheStoredValueAndWritesItsChangeAtOnce) {
    // These two are written before open to show that the controls read the store. autoStart is
    // left unset and has to appear as off.
    store->setString(SettingsKey::followMode, "focusedApp");
    store->setBoolean(SettingsKey::alwaysOnTop, true);
    open();
    EXPECT_TRUE(find<QRadioButton>(QStringLiteral("followMode.focusedApp"))->isChecked());
    EXPECT_EQ(find<QRadioButton>(QStringLiteral("followMode.mouse"))->text(), QStringLiteral("マウス位置（自動追従）"));
    EXPECT_TRUE(find<QCheckBox>(QStringLiteral("alwaysOnTop"))->isChecked());
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("autoStart"))->isChecked());

    click(find<QRadioButton>(QStringLiteral("followMode.manual")));
    EXPECT_EQ(settings->followMode().value(), FollowMode::manual);
    // The raw store is checked beside the settings object, so a change that stayed in memory would
    // be noticed.
    EXPECT_EQ(store->string(SettingsKey::followMode), "manual");

    click(find<QCheckBox>(QStringLiteral("alwaysOnTop")));
    EXPECT_FALSE(settings->alwaysOnTop().value());
    EXPECT_EQ(store->boolean(SettingsKey::alwaysOnTop), false);

    click(find<QCheckBox>(QStringLiteral("autoStart")));
    EXPECT_TRUE(settings->autoStart().value());
    EXPECT_EQ(store->boolean(SettingsKey::autoStart), true);

    // Changes made elsewhere show at once.
    settings->setFollowMode(FollowMode::mouse);
    // No events are run between the setter and this check, so the view has to follow within the
    // call.
    EXPECT_TRUE(find<QRadioButton>(QStringLiteral("followMode.mouse"))->isChecked());
}

TEST_F(SettingsViewTest, theHideToggleIsTheFlagThePanelsButtonsSet) {
    open();
    auto* toggle = find<QCheckBox>(QStringLiteral("hideOutputWindow"));
    EXPECT_EQ(toggle->text(), QStringLiteral("出力ウィンドウを自分のデスクトップから隠す"));
    // The click tests the way from the box to the flag; the setters below test the way back, again
    // without running events.
    click(toggle);
    EXPECT_TRUE(settings->hideOutputWindow().value());
    EXPECT_EQ(store->boolean(SettingsKey::hideOutputWindow), true);

    // The panel's "show" clears the same flag; the toggle follows.
    settings->setHideOutputWindow(false);
    EXPECT_FALSE(toggle->isChecked());
    settings->setHideOutputWindow(true);
    EXPECT_TRUE(toggle->isChecked());
}

TEST_F(SettingsViewTest, theFrameRateStepperMovesByFiveAndNeverLeavesFifteenToSixty) {
    struct Case {
        int stored;
        int steps;  // presses, negative for down
        int expected;
    };
    // A rate off the multiples of five keeps its offset, so 17 up gives 22. From outside the range
    // a step towards it lands on the nearer bound: 7 up would be 12 and becomes 15, 70 down would
    // be 65 and becomes 60.
    const Case cases[] = {
        {30, 1, 35}, {30, -1, 25}, {60, 1, 60}, {15, -1, 15}, {55, 3, 60}, {20, -4, 15},
        {70, 1, 70},  // out of range: shown as stored, the press away from the range does nothing
        {70, -1, 60}, {7, -1, 7}, {7, 1, 15}, {17, 1, 22},
    };
    for (const auto& c : cases) {
        store->setInteger(SettingsKey::targetFPS, c.stored);
        open();
        EXPECT_EQ(text(QStringLiteral("frameRate.label")), texts::frameRate(c.stored)) << c.stored;
        auto* button = find<QToolButton>(c.steps > 0 ? QStringLiteral("frameRate.up") : QStringLiteral("frameRate.down"));
        // Presses beyond a bound must change nothing: 55 with three presses up reaches 60 on the
        // first and stays there, and 20 with four down stops at 15.
        for (int i = 0; i < std::abs(c.steps); ++i) click(button);
        EXPECT_EQ(settings->targetFPS().value(), c.expected) << c.stored << " " << c.steps;
        EXPECT_EQ(text(QStringLiteral("frameRate.label")), texts::frameRate(c.expected));
        // The button is enabled exactly when another step its way would change the rate: up is
        // enabled at 35 and disabled at 60.
        EXPECT_EQ(button->isEnabled(), SettingsView::steppedFrameRate(c.expected, c.steps) != c.expected);
        // The window refers to the settings object that the next round's open replaces, so it has
        // to go first.
        window.reset();
    }
    EXPECT_EQ(texts::frameRate(45), QStringLiteral("フレームレート: 45 fps"));
}

TEST_F(SettingsViewTest, theFrameRateStepperAlsoTakesTheArrowKeysAndTheWheel) {
    store->setInteger(SettingsKey::targetFPS, 30);
    open();
    auto* up = find<QToolButton>(QStringLiteral("frameRate.up"));
    // The key decides the direction, not the button that receives it: Down sent to the up button
    // lowers the rate.
    QTest::keyClick(up, Qt::Key_Up);
    EXPECT_EQ(settings->targetFPS().value(), 35);
    QTest::keyClick(up, Qt::Key_Down);
    QTest::keyClick(up, Qt::Key_Down);
    EXPECT_EQ(settings->targetFPS().value(), 25);

    // Sent to the stepper itself: a synthesized wheel event does not travel up from its label as
    // the user's does.
    auto wheel = [&](int delta) {
        // The rate's container, not one of its buttons. The event is aimed at its centre, in local
        // and in global coordinates.
        QWidget* stepper = find<QWidget>(QStringLiteral("frameRate"));
        const QPointF at(stepper->width() / 2.0, stepper->height() / 2.0);
        QWheelEvent event(at, stepper->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(stepper, &event);
    };
    // A delta of 120 is one step of five, so 25 becomes 30.
    wheel(120);
    EXPECT_EQ(settings->targetFPS().value(), 30);
    // Twice that amount in one event counts as two steps down, from 30 to 20.
    wheel(-240);
    EXPECT_EQ(settings->targetFPS().value(), 20);
    // A touchpad's small deltas add up to one step.
    for (int i = 0; i < 4; ++i) wheel(30);
    // Four times 30 makes 120, so 20 becomes 25. The stepper has to keep the remainder between
    // events, as each delta alone is too small for a step.
    EXPECT_EQ(settings->targetFPS().value(), 25);
    // The page does not scroll under the stepper.
    EXPECT_EQ(window->findChild<QScrollArea*>()->verticalScrollBar()->value(), 0);
}

TEST(StatusColours, GreenAndOrangeReadAtFourAndAHalfToOneOnLightAndDarkBackgrounds) {
    // No window is needed, but the application's own palette, the third one checked below, needs
    // an application.
    ASSERT_TRUE(testing::settingsTestApp("offscreen"));
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::WindowText, Qt::white);
    // Both backgrounds of each palette are checked, so one fixed colour for light and dark would
    // hardly pass; the colour is asked for with the palette it will be seen on.
    for (const QPalette& palette : {light, dark, QApplication::palette()})
        for (auto role : {ui::ColorRole::green, ui::ColorRole::orange}) {
            const QColor c = ui::color(role, palette);
            EXPECT_GE(ui::contrastRatio(c, palette.color(QPalette::Window)), 4.5) << c.name().toStdString();
            EXPECT_GE(ui::contrastRatio(c, palette.color(QPalette::Base)), 4.5) << c.name().toStdString();
        }
    // A green that is not adapted reaches only about 2.2 to 1 on white, far below the 4.5 asked
    // for above. A known low value also shows that contrastRatio does not simply report large
    // numbers.
    EXPECT_NEAR(ui::contrastRatio(QColor(0x34, 0xC7, 0x59), Qt::white), 2.2, 0.1);
}

TEST_F(SettingsViewTest, eachRowShowsItsBindingAndStatusAndTheSummarySaysAllFourAreRegistered) {
    open();
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌘S"));
    EXPECT_EQ(recorder(Action::hideToggle)->displayText(), QStringLiteral("⌃⌘H"));
    EXPECT_EQ(recorder(Action::showPicker)->actionName(), QStringLiteral("プレビューから選ぶ"));
    for (auto action : allShortcutActions) EXPECT_EQ(statusOf(action), QStringLiteral("適用済み"));
    // Besides its text the label carries the symbol's name as a property, and an accessible name
    // that joins action and status, so a screen reader tells the rows apart.
    auto* status = find<QLabel>(QStringLiteral("shortcut.startStop.status"));
    EXPECT_EQ(status->property("symbolName").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(status->accessibleName(), QStringLiteral("画面共有 開始 / 停止: 適用済み"));
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("グローバルショートカット 4件を登録済み"));
    // isVisibleTo asks whether the label would show along with the window, so the answer depends
    // on the label being hidden and not on the window's own state.
    EXPECT_FALSE(find<QLabel>(QStringLiteral("summary.detail"))->isVisibleTo(window.get()));
}

TEST_F(SettingsViewTest, aRecordedCombinationIsRegisteredStoredAndShown) {
    open();
    record(Action::startStop, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    // The binding holds the registrar's key code for K, 40, and not Qt's key value. Qt's Alt
    // arrives as option.
    const ShortcutBinding k{40, ctrl | opt, "k"};
    EXPECT_EQ(settings->shortcutBindings().value().at(Action::startStop), k);
    EXPECT_TRUE(registrar->idOf({40, ctrl | opt}));
    // Key code 1 with control and command is the default ⌃⌘S. It must be given up, or the old keys
    // would go on working beside the new ones.
    EXPECT_FALSE(registrar->idOf({1, ctrl | cmd}));
    // The store keeps the bindings as text. Looking for one fragment leaves the order of the
    // fields open.
    EXPECT_TRUE(store->dataText(SettingsKey::shortcutBindings)->find("\"keyCode\":40") != std::string::npos);
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌥K"));
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("適用済み"));
    EXPECT_EQ(settings->shortcutBindings().value().at(Action::showPicker), GlobalShortcuts::defaultBindings().at(Action::showPicker));
}

TEST_F(SettingsViewTest, aDuplicateIsNamedOnBothRowsAndThePreviousBindingComesBack) {
    open();
    // Control with Meta is control with command here, so this is ⌃⌘P, the default of showPicker.
    record(Action::startStop, Qt::Key_P, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("ほかの操作と重複しています"));
    EXPECT_EQ(statusOf(Action::showPicker), QStringLiteral("ほかの操作と重複しています"));
    // A row that has no part in the clash keeps its status.
    EXPECT_EQ(statusOf(Action::showWindow), QStringLiteral("適用済み"));
    // The statuses keep telling of the refusal although the bindings are already the old ones
    // again, so the user sees why nothing changed.
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌘S"));
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("登録できていないショートカットがあります"));
    EXPECT_EQ(text(QStringLiteral("summary.detail")),
              QStringLiteral("変更は適用されていません。以前の有効なショートカットを維持しています。"));
    // The registrar is asked as well: the restored binding has to be held as a hot key, not only
    // shown in the row.
    EXPECT_TRUE(registrar->idOf({1, ctrl | cmd}));
}

TEST_F(SettingsViewTest, aCombinationThatCannotBeRegisteredIsReportedOnItsRowAndThePreviousStays) {
    // Only this combination is refused. The fake grants ⌃⌘J, which the second half of the test
    // records.
    registrar->registerStatus[Key{40, ctrl | cmd}] = HotKeyStatus::hotKeyExists;
    open();
    record(Action::showWindow, Qt::Key_K, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(statusOf(Action::showWindow), QStringLiteral("macOSで登録できません。別の組み合わせを選んでください"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("shortcut.showWindow.status"))->property("symbolName").toString(),
              QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(recorder(Action::showWindow)->displayText(), QStringLiteral("⌃⌘W"));
    // Key code 13 with control and command is ⌃⌘W, the row's binding from before the refused
    // change.
    EXPECT_TRUE(registrar->idOf({13, ctrl | cmd}));
    EXPECT_EQ(text(QStringLiteral("summary.detail")),
              QStringLiteral("変更は適用されていません。以前の有効なショートカットを維持しています。"));

    // The failure stays shown until the next successful change.
    record(Action::showWindow, Qt::Key_J, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(statusOf(Action::showWindow), QStringLiteral("適用済み"));
    EXPECT_EQ(recorder(Action::showWindow)->displayText(), QStringLiteral("⌃⌘J"));
}

TEST_F(SettingsViewTest, restoreDefaultsReplacesAllFourBindingsInOneChange) {
    auto changed = GlobalShortcuts::defaultBindings();
    changed[Action::hideToggle] = {4, ctrl | opt, "h"};
    // Exists only to write the changed bindings into the store before open builds its own settings
    // from it.
    settings = std::make_unique<AppSettings>(store);
    settings->persistShortcutBindings(changed);
    open();
    ASSERT_EQ(recorder(Action::hideToggle)->displayText(), QStringLiteral("⌃⌥H"));

    int publishes = 0;
    auto counting = settings->shortcutBindings().subscribe([&](const ShortcutBindings&) { ++publishes; }, {false, true});
    auto* button = find<QPushButton>(QStringLiteral("restoreDefaults"));
    EXPECT_EQ(button->text(), QStringLiteral("デフォルトに戻す"));
    click(button);
    settle();
    // One publish for the whole set. A publish for each row would show subscribers mixtures of old
    // and new bindings.
    EXPECT_EQ(publishes, 1);
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
    EXPECT_EQ(recorder(Action::hideToggle)->displayText(), QStringLiteral("⌃⌘H"));
    EXPECT_TRUE(registrar->idOf({4, ctrl | cmd}));
    // The key that was replaced has to be released too, not only the default registered.
    EXPECT_FALSE(registrar->idOf({4, ctrl | opt}));
}

TEST_F(SettingsViewTest, anActionWithoutAStoredBindingShowsItsDefault) {
    open();
    auto bindings = GlobalShortcuts::defaultBindings();
    // One action is missing and another is changed, so the fallback is shown to work for each
    // action and not for the whole set.
    bindings.erase(Action::showPicker);
    bindings[Action::startStop] = {1, ctrl | opt, "s"};
    // Set directly, not recorded, and read back without settle: the rows follow the settings
    // object itself.
    settings->setShortcutBindings(bindings);
    EXPECT_EQ(recorder(Action::showPicker)->displayText(), QStringLiteral("⌃⌘P"));
    EXPECT_EQ(recorder(Action::startStop)->displayText(), QStringLiteral("⌃⌥S"));
}

TEST_F(SettingsViewTest, theSummaryFollowsTheStartUpRecovery) {
    // Stored bindings with a duplicate: the coordinator falls back to the defaults.
    auto duplicate = GlobalShortcuts::defaultBindings();
    // Two actions on one combination cannot both be registered, which makes the saved set unusable
    // at start-up.
    duplicate[Action::showPicker] = duplicate[Action::startStop];
    settings = std::make_unique<AppSettings>(store);
    settings->persistShortcutBindings(duplicate);
    open();
    EXPECT_EQ(registry->startupRecoveryState().value(), State::recoveredToDefaults);
    // The headline counts what is registered now, so it reads as on a normal start. Only the
    // detail tells of the recovery.
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("グローバルショートカット 4件を登録済み"));
    EXPECT_EQ(text(QStringLiteral("summary.detail")), QStringLiteral("保存済み設定を既定のショートカットへ復旧しました"));
    EXPECT_TRUE(find<QLabel>(QStringLiteral("summary.detail"))->isVisibleTo(window.get()));

    // Set by hand, because the recovery itself has just succeeded with the fake registrar.
    registry->setStartupRecoveryState(State::failed);
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("既定のショートカットへの復旧に失敗しました"));
    // Its longer detail wraps, and the form makes room for the second line.
    auto* detail = find<QLabel>(QStringLiteral("summary.detail"));
    // The layout answers the changed text when events run; until then the label has its old
    // height.
    QCoreApplication::processEvents();
    EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
    // Proves that the text really wraps at this width. If it fitted on one line, the height check
    // above would show nothing about the second.
    EXPECT_GT(detail->heightForWidth(detail->width()), detail->fontMetrics().height());
    EXPECT_EQ(find<QLabel>(QStringLiteral("summary.headline"))->property("symbolName").toString(),
              QStringLiteral("exclamationmark.triangle.fill"));

    // The next successful change is "ready" again: the note goes.
    record(Action::startStop, Qt::Key_K, Qt::ControlModifier | Qt::MetaModifier);
    // The coordinator's successful change resets the state, although nobody set it back after the
    // failure.
    EXPECT_EQ(registry->startupRecoveryState().value(), State::ready);
    EXPECT_FALSE(find<QLabel>(QStringLiteral("summary.detail"))->isVisibleTo(window.get()));
}

TEST_F(SettingsViewTest, aClickOnTheFormAbandonsARecording) {
    open();
    click(recorder(Action::startStop));
    ASSERT_TRUE(recorder(Action::startStop)->isRecording());
    // A plain label, neither a button nor a recorder, stands for any spot on the form.
    click(find<QLabel>(QStringLiteral("frameRate.label")));
    EXPECT_FALSE(recorder(Action::startStop)->isRecording());
    // The keys go to the window after recording has ended. A recorder that still captured them
    // would store ⌃⌘K, and the comparison below would fail.
    QTest::keyClick(window.get(), Qt::Key_K, Qt::ControlModifier | Qt::MetaModifier);
    settle();
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
}

// Where GNOME holds the keys: what it binds, as the desktop reports it, and what was asked of it.
class FakeDesktopShortcuts final : public DesktopShortcuts {
public:
    // Publishes a state for every action from the start, so a view that is connected later does
    // not meet an empty map.
    FakeDesktopShortcuts() { set(State::notAdded); }
    Kind kind() const override { return Kind::gnomeCustomShortcuts; }
    std::vector<std::string> offerLines() const override { return {"画面共有 開始 / 停止（⌃⌘S）: '/bin/panecast' --action startStop"}; }
    // Bindings are ignored: a test sets the states itself, so no conflict is worked out from the
    // keys.
    void setBindings(const ShortcutBindings&) override {}
    // Counts the call and reports success at once, so the view can be checked right after the
    // click. The states follow the added flag in a second publish.
    void add() override {
        ++adds;
        added_.set(true);
        set(State::registered);
    }
    void remove() override {
        ++removes;
        added_.set(false);
        set(State::notAdded);
    }
    void refresh() override {}
    // Every action but the hidden mode's is offered.
    void set(State state, std::optional<Action> only = std::nullopt) {
        // Works on a copy and publishes it once, so subscribers do not see a half-changed map.
        // With an action given, the others keep their states; hideToggle stays notOffered whatever
        // is asked.
        States s = states_.value();
        for (auto action : allShortcutActions)
            if (!only || action == *only) s[action] = action == Action::hideToggle ? State::notOffered : state;
        states_.set(s);
    }
    // An empty message clears the error again.
    void fail(std::string message) { lastError_.set(std::move(message)); }
    int adds = 0, removes = 0;
};

TEST_F(SettingsViewTest, gnomesShortcutsAreAddedOnlyAfterTheConfirmationAndRemovedOnRequest) {
    registrar.reset();
    settings = std::make_unique<AppSettings>(store);
    // open would use the fake registrar. This test needs the registrar for keys that the desktop
    // holds, so the same chain is built by hand.
    registry = GlobalShortcuts::create(std::make_shared<DesktopHeldHotKeyRegistrar>());
    coordinator = ShortcutSettingsCoordinator::create(*settings, registry, handlers);
    window = std::make_unique<SettingsWindow>(*settings, registry);
    auto desktop = std::make_shared<FakeDesktopShortcuts>();
    QString asked;
    bool agree = false;
    // The question is injected, so no dialog blocks the test: the lambda notes the text with both
    // button labels and answers at once with the current value of agree.
    window->view()->setDesktopShortcuts(desktop, [&](const QString&, const QString& text, const QString& yes,
                                                     const QString& no, std::function<void(bool)> answer) {
        asked = text + QStringLiteral("|") + yes + QStringLiteral("|") + no;
        answer(agree);
    });
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* offer = find<QPushButton>(QStringLiteral("desktopShortcuts.button"));

    // The registry takes every key here, yet nothing is "in force" until GNOME binds it.
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("GNOME のショートカットに未追加"));
    EXPECT_EQ(statusOf(Action::hideToggle), QStringLiteral("この環境では使えないため追加しません"));
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("GNOME のショートカットに追加されていません"));
    EXPECT_EQ(offer->text(), QStringLiteral("GNOME のショートカットに追加…"));

    // agree is still false here. The question must have been put, yet nothing may be added.
    click(offer);
    EXPECT_EQ(desktop->adds, 0) << "cancelled";
    EXPECT_TRUE(asked.contains(QStringLiteral("次のカスタムショートカットを追加します")));
    EXPECT_TRUE(asked.contains(QStringLiteral("・画面共有 開始 / 停止（⌃⌘S）: '/bin/panecast' --action startStop")));
    EXPECT_TRUE(asked.endsWith(QStringLiteral("|追加する|キャンセル")));

    agree = true;
    click(offer);
    EXPECT_EQ(desktop->adds, 1);
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("GNOME のショートカットに登録済み"));
    // Three and not four, since the hidden mode's action is not offered.
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("GNOME のショートカット 3件を登録済み"));
    EXPECT_EQ(offer->text(), QStringLiteral("GNOME のショートカットから削除"));

    // Keys GNOME uses elsewhere, and a write GNOME refused, are said as such.
    desktop->set(DesktopShortcuts::State::conflict, Action::showPicker);
    EXPECT_EQ(statusOf(Action::showPicker),
              QStringLiteral("GNOME のほかのショートカットと重複しています。別の組み合わせを選んでください"));
    EXPECT_EQ(text(QStringLiteral("summary.headline")),
              QStringLiteral("GNOME のほかのショートカットと重複しているものがあります"));
    // The conflict is still there, so this also shows that a failed write comes before it in the
    // summary.
    desktop->fail("gsettings が応答しません");
    EXPECT_EQ(text(QStringLiteral("summary.headline")), QStringLiteral("GNOME のショートカットを変更できませんでした"));
    EXPECT_EQ(text(QStringLiteral("summary.detail")), QStringLiteral("gsettings が応答しません"));
    // Takes the failure away again, so that it does not colour the steps that follow.
    desktop->fail("");

    // Our own duplicate is refused before GNOME hears of it.
    record(Action::startStop, Qt::Key_P, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(statusOf(Action::startStop), QStringLiteral("ほかの操作と重複しています"));
    // The desktop plays no part in this refusal: the bindings are restored as they are with the
    // ordinary registrar.
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());

    // The shortcuts count as added now, so the same button removes them. adds staying at 1 shows
    // that the click did not add them once more.
    click(offer);
    EXPECT_EQ(desktop->removes, 1);
    EXPECT_EQ(desktop->adds, 1);
    EXPECT_EQ(offer->text(), QStringLiteral("GNOME のショートカットに追加…"));
}

// Pictures of the window in its main states for the documentation, written only when asked:
// PANECAST_SCREENSHOT_DIR=docs/screenshots tests_ui --gtest_filter='*Screenshots*'
TEST_F(SettingsViewTest, Screenshots) {
    // Unset and empty are treated alike: the test is skipped and no file is written.
    const QByteArray dir = qgetenv("PANECAST_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "set PANECAST_SCREENSHOT_DIR to write the pictures";
    // The top of the form, or scrolled to its end where the shortcuts are.
    auto save = [&](const char* name, bool shortcuts = true) {
        // Runs before the scroll bar is read, because a pending layout can still change its
        // maximum. The second run lets the scrolled form settle before it is grabbed.
        QCoreApplication::processEvents();
        auto* bar = window->findChild<QScrollArea*>()->verticalScrollBar();
        bar->setValue(shortcuts ? bar->maximum() : 0);
        QCoreApplication::processEvents();
        // An ASSERT in a lambda leaves only the lambda, so after a failed save the remaining
        // pictures are still attempted.
        ASSERT_TRUE(window->grab().save(QString::fromUtf8(dir) + QStringLiteral("/settings-") +
                                        QString::fromLatin1(name) + QStringLiteral(".png")))
            << name;
    };
    // Refuses ⌃⌘Y from the start, for the picture of a combination that cannot be registered.
    registrar->registerStatus[Key{16, ctrl | cmd}] = HotKeyStatus::hotKeyExists;
    open();
    save("general", false);
    save("shortcuts");
    click(recorder(Action::startStop));
    save("recording");
    // Ends the recording before record clicks the same recorder again.
    QTest::keyClick(recorder(Action::startStop), Qt::Key_Escape);
    record(Action::startStop, Qt::Key_P, Qt::ControlModifier | Qt::MetaModifier);
    save("duplicate");
    record(Action::showWindow, Qt::Key_Y, Qt::ControlModifier | Qt::MetaModifier);
    save("unregistrable");
    // Set directly, as nothing in this run makes a recovery fail.
    registry->setStartupRecoveryState(State::failed);
    save("recovery-failed");
    // A key no shortcut can use, refused on its row while recording goes on.
    click(recorder(Action::hideToggle));
    QTest::keyClick(recorder(Action::hideToggle), Qt::Key_Eacute, Qt::ControlModifier);
    save("refused-key");
    // The refused key has left the recorder recording, so it has to be ended here or it would show
    // in the next pictures.
    QTest::keyClick(recorder(Action::hideToggle), Qt::Key_Escape);
    // Made taller by the user: every shortcut row at once.
    window->resize(SettingsView::kWidth, 1040);
    save("taller", false);
    // GNOME on Wayland: the offer to add the keys to GNOME's shortcuts, then one of them taken there.
    window->resize(SettingsView::kWidth, SettingsView::kHeight);
    // Undoes the failed state that an earlier picture needed.
    registry->setStartupRecoveryState(State::ready);
    auto desktop = std::make_shared<FakeDesktopShortcuts>();
    // This confirmation takes any arguments and gives no answer. No button is clicked from here
    // on; the fake is told directly to add.
    window->view()->setDesktopShortcuts(desktop, [](auto&&...) {});
    save("gnome-offer");
    desktop->add();
    // Comes after add, which sets all offered actions to registered and would wipe out the
    // conflict.
    desktop->set(DesktopShortcuts::State::conflict, Action::showWindow);
    save("gnome-added");
}

}  // namespace
}  // namespace panecast
