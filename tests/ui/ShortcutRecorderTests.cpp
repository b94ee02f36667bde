// The shortcut recorder as a widget on the offscreen platform, driven with QTest key and mouse
// events.

#include "ui/ShortcutRecorder.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShortcut>
#include <QTest>

#include <memory>
#include <vector>

#include "SettingsTestSupport.h"
#include "shortcuts/GlobalShortcuts.h"

namespace panecast {
namespace {

using ui::ShortcutRecorder;
// The expected masks below are built from these. Throughout the tests Qt::ControlModifier is
// expected to come back as ctrl and Qt::MetaModifier as cmd.
constexpr std::uint32_t cmd = ModifierMask::command, shift = ModifierMask::shift, opt = ModifierMask::option,
                        ctrl = ModifierMask::control;

// The recorder sits between two focusable buttons, so the focus has somewhere to go in both
// directions. Both callbacks only append to vectors, which lets a test check how often and in what
// order they fired.
class ShortcutRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with half the
        // widgets missing.
        ASSERT_TRUE(testing::settingsTestApp("offscreen"));
        window = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(window.get());
        before = new QPushButton(QStringLiteral("before"), window.get());
        recorder = new ShortcutRecorder(window.get());
        after = new QPushButton(QStringLiteral("after"), window.get());
        // The casts give the initializer list one element type; the three pointer types differ and
        // would not deduce.
        for (QWidget* w : {static_cast<QWidget*>(before), static_cast<QWidget*>(recorder), static_cast<QWidget*>(after)})
            layout->addWidget(w);
        before->setFocusPolicy(Qt::StrongFocus);
        after->setFocusPolicy(Qt::StrongFocus);
        recorder->setActionName(QStringLiteral("画面共有 開始 / 停止"));
        // The default binding for startStop is the one displayed as ⌃⌘S, which later tests rely on
        // as the starting text.
        recorder->setBindingAndStatus(GlobalShortcuts::defaultBindings().at(ShortcutAction::startStop),
                                      QStringLiteral("適用済み"));
        recorder->setOnCapture([this](const ShortcutBinding& b) { captured.push_back(b); });
        recorder->setOnRecordingChange([this](bool r) { recordingChanges.push_back(r); });
        window->show();
        window->activateWindow();
        // A widget reports hasFocus() only in the active window, so every focus check depends on
        // this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // The window owns its three children and goes before the fixture's members do. Left to the
    // destructor, the vectors, declared last, would die first, and a callback fired during the
    // widget's destruction would write to them.
    void TearDown() override { window.reset(); }

    // A failed ASSERT leaves only this helper; the calling test carries on, already marked as
    // failed.
    void startByClick() {
        QTest::mouseClick(recorder, Qt::LeftButton);
        ASSERT_TRUE(recorder->isRecording());
    }
    // Lets the queued capture arrive.
    void settle() { QCoreApplication::processEvents(); }

    std::unique_ptr<QWidget> window;
    QPushButton* before = nullptr;
    ShortcutRecorder* recorder = nullptr;
    QPushButton* after = nullptr;
    std::vector<ShortcutBinding> captured;
    std::vector<bool> recordingChanges;
};

TEST_F(ShortcutRecorderTest, aClickSpaceOrReturnStartsRecordingWithTheFocusAndAKeyboardGrab) {
    struct Case {
        const char* name;
        std::function<void(ShortcutRecorder*)> start;
    };
    const Case cases[] = {
        {"click", [](ShortcutRecorder* r) { QTest::mouseClick(r, Qt::LeftButton); }},
        {"Space", [](ShortcutRecorder* r) { r->setFocus(); QTest::keyClick(r, Qt::Key_Space); }},
        {"Return", [](ShortcutRecorder* r) { r->setFocus(); QTest::keyClick(r, Qt::Key_Return); }},
    };
    for (const auto& c : cases) {
        // The vector keeps growing across cases, and the endRecording() of the previous case may
        // have added to it, so it has to start empty for the exact comparison with {true}.
        recordingChanges.clear();
        c.start(recorder);
        EXPECT_TRUE(recorder->isRecording()) << c.name;
        EXPECT_TRUE(recorder->hasFocus()) << c.name;
        EXPECT_EQ(QWidget::keyboardGrabber(), recorder) << c.name;
        EXPECT_EQ(recorder->displayText(), QStringLiteral("キーを押す…")) << c.name;
        EXPECT_EQ(recordingChanges, std::vector<bool>{true}) << c.name;
        // Each case must begin idle. On a recorder still recording, the next click would end the
        // recording and Space would be refused as a plain key.
        recorder->endRecording();
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << c.name;
    }
    // Captures are delivered through the event loop, so an empty list means something only after
    // it has run.
    settle();
    EXPECT_TRUE(captured.empty());
}

TEST_F(ShortcutRecorderTest, plainKeysLoneModifiersAndUnknownKeysKeepRecording) {
    int refused = 0;
    recorder->setOnRefusedKey([&] { ++refused; });
    QStringList announced;
    QObject::connect(recorder, &ShortcutRecorder::announced, [&](const QString& text) { announced << text; });
    startByClick();
    // Plain keys are refused silently, lone modifiers start a combination.
    QTest::keyClick(recorder, Qt::Key_A);
    QTest::keyClick(recorder, Qt::Key_Space);
    QTest::keyClick(recorder, Qt::Key_Return);
    // These are presses without a release, so the modifiers stay held as they do while a user
    // builds up a combination. Control, then Meta on top of it, then Caps Lock must neither finish
    // the recording nor count as refused.
    QTest::keyPress(recorder, Qt::Key_Control, Qt::ControlModifier);
    QTest::keyPress(recorder, Qt::Key_Meta, Qt::ControlModifier | Qt::MetaModifier);
    QTest::keyPress(recorder, Qt::Key_CapsLock, Qt::ControlModifier);
    EXPECT_EQ(refused, 0);
    // A key no hot key can use is refused out loud.
    QTest::keyClick(recorder, Qt::Key_Eacute, Qt::ControlModifier);
    settle();
    EXPECT_EQ(refused, 1);
    // An announcement is the action name, a colon and the message. The list holds exactly one
    // entry, so the silent refusals above announced nothing either.
    EXPECT_EQ(announced, QStringList{QStringLiteral("画面共有 開始 / 停止: このキーはショートカットに使えません")});
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(recorder->hasFocus());
    EXPECT_TRUE(captured.empty());
}

TEST_F(ShortcutRecorderTest, capturesTheKeyCodeMaskAndUnshiftedCharacterThenLetsTheFocusGo) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        ShortcutBinding expected;
    };
    // Expected values are key code, modifier mask and character. Code 0 is a real key (A), so zero
    // can't stand for "no key". Function, Tab, Return and arrow keys carry an empty character,
    // while Space carries " ". Qt reports Shift+1 as Key_Exclam, yet the result must be code 18
    // with "1"; Shift+Tab arrives as Key_Backtab and becomes code 48 with shift. F5 and F15 are
    // accepted without a modifier.
    const Case cases[] = {
        {"ctrl+super+A", Qt::Key_A, Qt::ControlModifier | Qt::MetaModifier, {0, cmd | ctrl, "a"}},
        {"F5 alone", Qt::Key_F5, Qt::NoModifier, {96, 0, ""}},
        {"F15 alone", Qt::Key_F15, Qt::NoModifier, {113, 0, ""}},
        {"super+F12", Qt::Key_F12, Qt::MetaModifier, {111, cmd, ""}},
        {"shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, {48, shift, ""}},
        {"alt+Space", Qt::Key_Space, Qt::AltModifier, {49, opt, " "}},
        {"ctrl+Return", Qt::Key_Return, Qt::ControlModifier, {36, ctrl, ""}},
        {"ctrl+shift+1 (Qt says !)", Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, {18, ctrl | shift, "1"}},
        {"ctrl+alt+shift+super+Left", Qt::Key_Left,
         Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier,
         {123, cmd | shift | opt | ctrl, ""}},
    };
    for (const auto& c : cases) {
        captured.clear();
        recordingChanges.clear();
        // A capture ends the recording and gives up the focus, so each case has to start again
        // with a click.
        startByClick();
        QTest::keyClick(recorder, c.key, c.modifiers);
        EXPECT_FALSE(recorder->isRecording()) << c.name;
        EXPECT_FALSE(recorder->hasFocus()) << c.name;
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << c.name;
        // The capture is queued: nothing has arrived when the key event returns, and exactly one
        // binding is there after settle().
        EXPECT_TRUE(captured.empty()) << c.name << ": delivered inside the key event";
        settle();
        ASSERT_EQ(captured.size(), 1u) << c.name;
        EXPECT_EQ(captured[0], c.expected) << c.name;
        // One start and one end; a second notification for the same end would show up here.
        EXPECT_EQ(recordingChanges, (std::vector<bool>{true, false})) << c.name;
    }
}

TEST_F(ShortcutRecorderTest, escapeEndsRecordingWithoutCaptureAndTheFocusLeaves) {
    // Control+Meta with a letter would be captured, but with Escape it still cancels. Escape can
    // therefore never be part of a recorded shortcut.
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(Qt::NoModifier),
                                            Qt::KeyboardModifiers(Qt::ControlModifier | Qt::MetaModifier)}) {
        startByClick();
        QTest::keyClick(recorder, Qt::Key_Escape, modifiers);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_FALSE(recorder->hasFocus());
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    }
    settle();
    EXPECT_TRUE(captured.empty());
    // Cancelling leaves the old binding displayed.
    EXPECT_EQ(recorder->displayText(), QStringLiteral("⌃⌘S"));
}

TEST_F(ShortcutRecorderTest, tabMovesTheFocusWhenNotRecording) {
    recorder->setFocus();
    // The same key is handled differently by state: idle, Tab is left to focus navigation, while
    // Backtab during recording is captured as a shortcut.
    QTest::keyClick(recorder, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    recorder->setFocus();
    QTest::keyClick(recorder, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(before->hasFocus());
    EXPECT_FALSE(recorder->isRecording());
}

TEST_F(ShortcutRecorderTest, focusLeavingAbandonsTheRecording) {
    startByClick();
    QTest::mouseClick(after, Qt::LeftButton);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(recordingChanges, (std::vector<bool>{true, false}));
    // The key goes to whichever widget now has the focus. It is a combination the recorder would
    // accept, so an empty list shows that the recording is really over.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier | Qt::MetaModifier);
    settle();
    EXPECT_TRUE(captured.empty());

    // Another window taking the focus abandons it too.
    startByClick();
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_FALSE(recorder->isRecording());

    // So does closing the window: the keyboard is not left grabbed.
    window->activateWindow();
    // The recorder can't take the focus again until its window is active, and startByClick() needs
    // that.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    startByClick();
    // close() only hides the window here; the widgets live until TearDown, so the recorder can
    // still be queried.
    window->close();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST_F(ShortcutRecorderTest, aSecondClickEndsRecording) {
    startByClick();
    // While recording, a click acts as a toggle: it cancels, drops the focus and captures nothing.
    QTest::mouseClick(recorder, Qt::LeftButton);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(recorder->hasFocus());
    settle();
    EXPECT_TRUE(captured.empty());
}

TEST_F(ShortcutRecorderTest, applicationShortcutsAreRecordedNotTriggered) {
    int quits = 0;
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window.get());
    QObject::connect(quit, &QShortcut::activated, [&] { ++quits; });
    // This first press proves the shortcut is live. Without it, a count that stays unchanged
    // during recording would prove nothing.
    QTest::keyClick(before, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(quits, 1);

    startByClick();
    QTest::keyClick(recorder, Qt::Key_Q, Qt::ControlModifier);
    settle();
    EXPECT_EQ(quits, 1);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], (ShortcutBinding{12, ctrl, "q"}));
}

TEST_F(ShortcutRecorderTest, showsTheValidBindingElseNotSet) {
    struct Case {
        std::optional<ShortcutBinding> binding;
        const char* shown;
    };
    // Modifiers are drawn as symbols in front of the key, Control before Command. A function key
    // is valid alone, so {122, 0, ""} shows F1. An invalid binding and a missing one look the
    // same.
    const Case cases[] = {
        {ShortcutBinding{1, ctrl | cmd, "S"}, "⌃⌘S"},
        {ShortcutBinding{122, 0, ""}, "F1"},
        {ShortcutBinding{0, 0, "a"}, "未設定"},  // a plain letter is no binding
        {std::nullopt, "未設定"},
    };
    for (const auto& c : cases) {
        recorder->setBinding(c.binding);
        EXPECT_EQ(recorder->displayText(), QString::fromUtf8(c.shown));
    }
}

TEST_F(ShortcutRecorderTest, isTintedWhileRecording) {
    // grab() repaints the widget on every call, so the sample reflects the state at that moment.
    auto pixel = [&] { return recorder->grab().toImage().pixelColor(10, ShortcutRecorder::kHeight / 2); };
    QColor idle = pixel();
    startByClick();
    QColor recording = pixel();
    QColor accent = recorder->palette().color(QPalette::Highlight);
    EXPECT_NE(idle, recording);
    // Accent at 18 % over the window: nearer to the accent than the idle fill is.
    auto distance = [](QColor a, QColor b) {
        // Sum of the channel differences: (10, 20, 30) against (20, 20, 0) gives 10 + 0 + 30 = 40.
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    EXPECT_LT(distance(recording, accent), distance(idle, accent));
}

TEST_F(ShortcutRecorderTest, isOneAccessibleButtonWithNameValueAndHint) {
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(recorder);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::Button);
    // No children: binding and status are read as parts of the button's value, joined by "、", not
    // as elements of their own.
    EXPECT_EQ(a11y->childCount(), 0);
    EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("画面共有 開始 / 停止のショートカット"));
    EXPECT_EQ(a11y->text(QAccessible::Value), QStringLiteral("⌃⌘S、適用済み"));
    EXPECT_EQ(a11y->text(QAccessible::Description),
              QStringLiteral("SpaceまたはReturnで入力を開始し、Escapeで取り消します"));

    // The screen reader's press starts recording.
    ASSERT_NE(a11y->actionInterface(), nullptr);
    a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(recorder->hasFocus());
    // While recording, this text replaces both binding and status in the value.
    EXPECT_EQ(a11y->text(QAccessible::Value), QStringLiteral("入力中"));
}

TEST_F(ShortcutRecorderTest, announcesStatusChangesAndTheStatusAfterABindingChange) {
    std::vector<QString> announced;
    QObject::connect(recorder, &ShortcutRecorder::announced, [&](const QString& t) { announced.push_back(t); });
    const QString name = recorder->actionName();
    // Setting the same binding and status again must stay silent, or each reapplied setting would
    // be read aloud.
    recorder->setBindingAndStatus(recorder->binding(), QStringLiteral("適用済み"));  // no change
    EXPECT_TRUE(announced.empty());

    recorder->setStatus(QStringLiteral("ほかの操作と重複しています"));
    recorder->setBinding(ShortcutBinding{35, ctrl | cmd, "P"});
    // Both at once are one piece of news.
    recorder->setBindingAndStatus(ShortcutBinding{1, ctrl | cmd, "S"}, QStringLiteral("適用済み"));
    // setStatus() announces the new status. setBinding() then repeats the current status, although
    // its text is the same, because it now applies to another binding. The combined call changes
    // both and announces once.
    EXPECT_EQ(announced,
              (std::vector<QString>{name + QStringLiteral(": ほかの操作と重複しています"),
                                    name + QStringLiteral(": ほかの操作と重複しています"),
                                    name + QStringLiteral(": 適用済み")}));
}

TEST(ShortcutRecorderFirstStateTest, whatTheControlStartsWithIsNotAnnounced) {
    ASSERT_TRUE(testing::settingsTestApp("offscreen"));
    ShortcutRecorder recorder;
    int announcements = 0;
    // Connected before the first name, binding and status are set, so an announcement for the
    // initial state would be counted. The fixture can't test this, since its SetUp has already set
    // them.
    QObject::connect(&recorder, &ShortcutRecorder::announced, [&] { ++announcements; });
    recorder.setActionName(QStringLiteral("プレビューから選ぶ"));
    recorder.setBindingAndStatus(GlobalShortcuts::defaultBindings().at(ShortcutAction::showPicker),
                                 QStringLiteral("未適用"));
    EXPECT_EQ(announcements, 0);
}

}  // namespace
}  // namespace panecast
