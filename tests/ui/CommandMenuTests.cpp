// The command menu "panecast": its items, labels with the shortcut's display text, enabling by
// session state, and what each item does.

#include <gtest/gtest.h>

#include <QAction>

#include "MenuBarFixture.h"
#include "ui/CommandMenu.h"

namespace panecast::testing {
namespace {

// Builds a CommandMenu over the fixture's settings, controller and fakes, then checks it through
// its QActions: their text, visibility and enabled state, and what triggering them changes. A test
// brings the session or settings into a state, triggers an action, calls settle(), and only then
// reads the result. The parameterised suite walks one menu through five session states and out of
// each again; the plain tests cover the hide toggle, showing the window and the shortcut labels.
class CommandMenuTest : public MenuBarFixture {
protected:
    std::unique_ptr<CommandMenu> makeMenu() {
        // Called for its effect, with the result dropped: controller_ is read on the next line,
        // after this call.
        controller();
        return std::make_unique<CommandMenu>(settings_, controller_);
    }

    // The items a user sees, in order: text, and "(disabled)" where it cannot be chosen.
    static QStringList shown(const CommandMenu& menu) {
        QStringList items;
        for (QAction* action : menu.actions()) {
            // The start and stop items are separate actions with one hidden at a time, so skipping
            // hidden ones lists the one on offer.
            if (!action->isVisible()) continue;
            if (action->isSeparator()) {
                items << QStringLiteral("---");
                continue;
            }
            items << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
        }
        return items;
    }
};

// The whole list is compared, so an extra, missing or moved item fails. The separator counts as
// one of the five entries, and the picker is disabled because nothing has been started.
TEST_F(CommandMenuTest, IsTitledPanecastWithItsFiveItemsInOrder) {
    auto menu = makeMenu();
    EXPECT_EQ(menu->title(), "panecast");
    EXPECT_EQ(shown(*menu), (QStringList{QStringLiteral("画面共有を開始  ⌃⌘S"), QStringLiteral("プレビューから選ぶ…  ⌃⌘P (disabled)"),
                                         QStringLiteral("---"), QStringLiteral("出力ウィンドウを表示  ⌃⌘W"),
                                         QStringLiteral("出力ウィンドウを隠す  ⌃⌘H")}));
}

class CommandMenuEnablingTest : public CommandMenuTest, public ::testing::WithParamInterface<int> {};

TEST_P(CommandMenuEnablingTest, StartOrStopFollowsBusyAndThePickerIsEnabledOnlyWhileBusy) {
    struct Case {
        const char* name;
        CaptureSessionState expected;
        bool busy;
    };
    // GetParam() indexes this table, and the switch, the comparisons with 0, 2 and 4, and the
    // names in stateName use the same numbers. A new row needs its place in all of them and a
    // wider Range.
    const Case cases[] = {
        {"stopped", CaptureSessionState::stopped(), false},
        {"permissionRequired", CaptureSessionState::permissionRequired(ScreenRecordingPermission::denied), false},
        {"recoveryRequired", CaptureSessionState::recoveryRequired(CaptureRecoveryReason::sourceUnavailable), false},
        {"running", CaptureSessionState::running(), true},
        {"stopping", CaptureSessionState::stopping(), true},
    };
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    // How each state is reached.
    switch (GetParam()) {
        case 1: permission = ScreenRecordingPermission::denied; break;
        case 2:
            windowServer->clearScreens();
            windowServer->clearWindows();
            break;
        // Indexes 0, 3 and 4 need no preparation; they part below, where 0 is never started and 4
        // is also stopped.
        default: break;
    }
    auto menu = makeMenu();
    if (GetParam() != 0) startAndSettle();
    if (GetParam() == 4) {
        // The hold has to be in place before stop(), so that the session stays in stopping during
        // the checks below.
        captureService->holdNext(FakeCall::stopCapture);
        controller().stop();
        settle();
    }
    // An assertion, since the checks below mean nothing in another state.
    ASSERT_EQ(controller().sessionState().value(), c.expected);

    EXPECT_EQ(menu->startAction()->isVisible(), !c.busy);
    EXPECT_EQ(menu->stopAction()->isVisible(), c.busy);
    EXPECT_EQ(menu->pickerAction()->isEnabled(), c.busy);
    // The text is checked even while the item is hidden.
    EXPECT_EQ(menu->stopAction()->text(), QStringLiteral("画面共有を停止  ⌃⌘S"));
    EXPECT_TRUE(menu->showWindowAction()->isEnabled());
    EXPECT_TRUE(menu->hideToggleAction()->isEnabled());

    if (c.busy) {
        // While stopping the item still reads stop, and choosing it asks to stop again (refused
        // by the session while it stops).
        menu->stopAction()->trigger();
        // Released only after the trigger, so the second stop request arrives while the first is
        // still pending.
        if (GetParam() == 4) captureService->release(FakeCall::stopCapture);
        settle();
        EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::stopped());
        EXPECT_TRUE(menu->startAction()->isVisible());
    } else {
        // Undoes what kept cases 1 and 2 from running before start is tried again; for case 2 one
        // screen is enough, and the windows stay cleared.
        permission = ScreenRecordingPermission::granted;
        if (GetParam() == 2) windowServer->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
        menu->startAction()->trigger();
        settle();
        EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::running());
        EXPECT_TRUE(menu->stopAction()->isVisible());
        EXPECT_TRUE(menu->pickerAction()->isEnabled());
        menu->pickerAction()->trigger();
        EXPECT_EQ(pickerShows, 1);
    }
}

std::string stateName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"stopped", "permissionRequired", "recoveryRequired", "running", "stopping"};
    return names[info.param];
}

// Range leaves out its end, giving 0 to 4.
INSTANTIATE_TEST_SUITE_P(States, CommandMenuEnablingTest, ::testing::Range(0, 5), stateName);

TEST_F(CommandMenuTest, TheHideToggleOnlyInvertsTheSettingAndShowWindowLeavesHiddenModeAndShows) {
    auto menu = makeMenu();
    menu->hideToggleAction()->trigger();
    settle();
    EXPECT_TRUE(settings().hideOutputWindow().value());
    EXPECT_EQ(menu->hideToggleAction()->text(), QStringLiteral("出力ウィンドウの非表示を解除  ⌃⌘H"));

    menu->hideToggleAction()->trigger();
    settle();
    EXPECT_FALSE(settings().hideOutputWindow().value());
    EXPECT_EQ(outputWindow->showCount, 0) << "the menu's toggle does not show the window itself";
    EXPECT_EQ(menu->hideToggleAction()->text(), QStringLiteral("出力ウィンドウを隠す  ⌃⌘H"));

    // Set directly, so the show item starts from hidden mode and must both clear the setting and
    // show the window once.
    settings().setHideOutputWindow(true);
    menu->showWindowAction()->trigger();
    settle();
    EXPECT_FALSE(settings().hideOutputWindow().value());
    EXPECT_EQ(outputWindow->showCount, 1);
}

TEST_F(CommandMenuTest, WhereHiddenModeIsUnavailableTheHideToggleCannotTurnItOn) {
    controller();
    CommandMenu menu(settings_, controller_, nullptr, false);
    EXPECT_FALSE(menu.hideToggleAction()->isEnabled());
    menu.hideToggleAction()->trigger();
    settle();
    EXPECT_FALSE(settings().hideOutputWindow().value());
    // A state change updates the menu again; the toggle stays off.
    controller_->start();
    settle();
    EXPECT_FALSE(menu.hideToggleAction()->isEnabled());
}

TEST_F(CommandMenuTest, LabelsShowTheStoredBindingElseTheDefault) {
    auto menu = makeMenu();
    set([](AppSettings& s) {
        // Set after the menu is built, so the labels must follow the change. "p" is displayed as
        // P, and "&" is doubled because Qt reads a single one in action text as a mnemonic marker.
        // Start and hide have no stored binding and keep their defaults.
        s.setShortcutBindings({{ShortcutAction::showPicker, {35, ModifierMask::option | ModifierMask::shift, "p"}},
                               {ShortcutAction::showWindow, {13, ModifierMask::command, "&"}}});
    });
    EXPECT_EQ(menu->startAction()->text(), QStringLiteral("画面共有を開始  ⌃⌘S"));
    EXPECT_EQ(menu->pickerAction()->text(), QStringLiteral("プレビューから選ぶ…  ⌥⇧P"));
    EXPECT_EQ(menu->showWindowAction()->text(), QStringLiteral("出力ウィンドウを表示  ⌘&&"));
    EXPECT_EQ(menu->hideToggleAction()->text(), QStringLiteral("出力ウィンドウを隠す  ⌃⌘H"));
}

}  // namespace
}  // namespace panecast::testing
