// The menu-bar panel against a real session controller on the fake desktop: which controls show
// in which state, their texts and accessibility, what each control does, and how the panel
// follows published changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <functional>

#include "AccessibleWalk.h"
#include "MenuBarFixture.h"
#include "ui/MenuBarPanel.h"
#include "ui/MenuBarParts.h"
#include "ui/MenuBarSourceRow.h"
#include "ui/ScrollAreaAccessible.h"

namespace panecast::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Button texts under the default shortcut bindings: the label, two spaces, then the key symbols.
// Tests that store other bindings or limit the working hot keys spell out the texts that differ.
const QString kStart = QStringLiteral("開始  ⌃⌘S");
const QString kStop = QStringLiteral("停止  ⌃⌘S");
const QString kRetry = QStringLiteral("再試行  ⌃⌘S");
const QString kShow = QStringLiteral("出力ウィンドウを表示  ⌃⌘W");
const QString kHide = QStringLiteral("出力ウィンドウを隠す  ⌃⌘H");
const QString kLeaveHidden = QStringLiteral("出力ウィンドウを表示（非表示モード解除）  ⌃⌘W");
const QString kPicker = QStringLiteral("プレビューから選ぶ…  ⌃⌘P");

std::vector<std::string> strings(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

// Null when the panel has no widget of that name, and also when that widget is not a source row,
// because the lookup matches type and name together.
MenuBarSourceRow* row(const MenuBarView& view, const char* name) { return part<MenuBarSourceRow>(view, name); }

// Gives the object name the panel uses for a source's row: display(2) becomes "source.display.2"
// and window(7) becomes "source.window.7".
std::string rowName(const CaptureSource& source) {
    return std::string("source.") + (source.isDisplay() ? "display." : "window.") + std::to_string(source.identifier());
}

class MenuBarViewTest : public MenuBarFixture {};

// The view is made without start(), so the session is still stopped. The outline is compared as a
// whole, which also proves that the picker, the sources and the recovery section are absent.
TEST_F(MenuBarViewTest, StoppedWithoutGuidanceOffersStartAndTheOutputWindowButtonsOnly) {
    auto view = makeView();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::stopped());
    EXPECT_THAT(strings(panelOutline(*view)),
                ElementsAre("header{", "title", "statusLine", "}", "startButton", "showOutputWindowButton",
                            "hideOutputWindowButton", "divider", "settingsButton", "privacyButton", "quitButton"));
    EXPECT_EQ(part<QLabel>(*view, "title")->text(), "panecast");
    EXPECT_EQ(part<QLabel>(*view, "statusLine")->text(), QStringLiteral("停止中"));
    EXPECT_EQ(buttonText(*view, "startButton"), kStart);
    EXPECT_EQ(buttonText(*view, "showOutputWindowButton"), kShow);
    EXPECT_EQ(buttonText(*view, "hideOutputWindowButton"), kHide);
    EXPECT_EQ(buttonText(*view, "settingsButton"), QStringLiteral("設定・ショートカット…"));
    EXPECT_EQ(buttonText(*view, "privacyButton"), QStringLiteral("プライバシーポリシー"));
    EXPECT_EQ(buttonText(*view, "quitButton"), QStringLiteral("panecast を終了"));
    EXPECT_EQ(view->width(), 520);

    click(part(*view, "startButton"));
    // The click only asks for the start; the session reaches running once the queue has been
    // drained.
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::running());
}

TEST_F(MenuBarViewTest, LayoutNumbersAndRolesAreThePanels) {
    // The sources section, its rows and the refresh button exist only while a session is active,
    // so the session has to run before they can be measured.
    startAndSettle();
    auto view = makeView();
    auto* content = part(*view, "menuBarContent");
    EXPECT_EQ(content->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
    EXPECT_EQ(content->layout()->spacing(), 8);
    EXPECT_EQ(part(*view, "sourcesSection")->layout()->spacing(), 5);
    EXPECT_EQ(part(*view, "header")->layout()->spacing(), 2);
    EXPECT_EQ(part<QLabel>(*view, "title")->font(), ui::font(ui::FontRole::headline));
    EXPECT_EQ(part<QLabel>(*view, "statusLine")->font(), ui::font(ui::FontRole::caption));
    EXPECT_EQ(part<QLabel>(*view, "statusLine")->palette().color(QPalette::WindowText),
              ui::color(ui::ColorRole::secondary));
    EXPECT_EQ(part<QLabel>(*view, "displayCount")->font(), ui::font(ui::FontRole::caption2));
    EXPECT_EQ(part<QPushButton>(*view, "refreshButton")->font(), ui::font(ui::FontRole::caption));
    for (const char* name : {"followMode.mouse", "source.display.1", "source.window.7"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(row(*view, name), nullptr);
        // Checks the height the row was given as well as the height it asks for, so that the
        // minimum of 30 does not depend on spare room in this layout.
        EXPECT_GE(row(*view, name)->height(), 30);
        EXPECT_GE(row(*view, name)->sizeHint().height(), 30);
    }
}

// One row of the table: the first fields set up the desktop, and the expected state and buttons
// follow from them.
struct GuidanceCase {
    const char* name;
    ScreenRecordingPermission permission;  // what the permission service answers
    bool removeDisplays;                   // no source to share
    CaptureSessionState expected;
    // Expected result, not input: true where the recovery section should hold the button that
    // opens the permission settings.
    bool opensSettings;
    // Input: false leaves the controller without an action for opening a settings page, and the
    // button should then be missing even for a denied permission.
    bool hasPreferencesPage = true;
};

class MenuBarGuidanceTest : public MenuBarViewTest, public ::testing::WithParamInterface<GuidanceCase> {};

TEST_P(MenuBarGuidanceTest, RetryTakesTheStartButtonsPlaceAndOpenSettingsOnlyForADeniedPermission) {
    const auto& c = GetParam();
    permission = c.permission;
    // Has to come before startAndSettle(), which builds the controller and reads this flag just
    // once.
    hasPreferencesPage = c.hasPreferencesPage;
    if (c.removeDisplays) {
        windowServer->clearScreens();
        windowServer->clearWindows();
    }
    startAndSettle();
    // Stops the test here if the session landed elsewhere, before the guidance is dereferenced on
    // the next line.
    ASSERT_EQ(controller().sessionState().value(), c.expected);
    const std::string guidance = *controller().recoveryGuidance();

    auto view = makeView();
    // The settings button belongs inside the recovery section, so it is appended before the
    // closing brace. The start button appears nowhere, as the retry button stands in for it.
    QStringList expected = {"header{", "title", "statusLine", "}", "recoverySection{", "recoveryGuidance", "retryButton"};
    if (c.opensSettings) expected << "openPermissionSettingsButton";
    expected << "}" << "divider" << "showOutputWindowButton" << "hideOutputWindowButton" << "divider"
             << "settingsButton" << "privacyButton" << "quitButton";
    EXPECT_EQ(panelOutline(*view), expected);

    auto* text = part<MenuBarWrappedText>(*view, "recoveryGuidance");
    EXPECT_EQ(text->text(), QString::fromStdString(guidance));
    EXPECT_EQ(text->accessibleName(), QStringLiteral("復旧案内: ") + QString::fromStdString(guidance));
    EXPECT_EQ(text->symbol(), ui::Symbol::exclamationmarkTriangleFill);
    EXPECT_EQ(text->textFont(), ui::font(ui::FontRole::caption));
    EXPECT_EQ(text->colorRole(), ui::ColorRole::secondary);
    EXPECT_EQ(buttonText(*view, "retryButton"), kRetry);
    EXPECT_EQ(part(*view, "retryButton")->accessibleDescription(), QStringLiteral("画面収録権限と共有ソースを再確認します"));
    EXPECT_EQ(part(*view, "startButton"), nullptr);

    if (c.opensSettings) {
        auto* open = part(*view, "openPermissionSettingsButton");
        EXPECT_EQ(buttonText(*view, "openPermissionSettingsButton"), QStringLiteral("設定を開く"));
        EXPECT_EQ(open->accessibleDescription(), QStringLiteral("システム設定の画面収録権限を開きます"));
        click(open);
        // The action runs within the click itself, so the count is right without draining the
        // queue.
        EXPECT_EQ(preferencesOpened, 1);
    }

    // Retry is start(): granted now, it shares.
    permission = ScreenRecordingPermission::granted;
    // The display must be back before the retry, or the session would again find no source. The
    // windows stay away: one display is enough to reach running.
    if (c.removeDisplays) windowServer->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
    click(part(*view, "retryButton"));
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::running());
    // The same view has rebuilt itself by now, so these lookups see the new content and not the
    // widgets checked above.
    EXPECT_EQ(part(*view, "recoverySection"), nullptr);
    EXPECT_EQ(buttonText(*view, "stopButton"), kStop);
}

// The two denied cases reach the same session state and differ only in the settings page, which
// decides whether the button shows. In the last case the permission is granted but the desktop is
// empty, so the guidance is about the missing source. The name field becomes the end of the test's
// name.
INSTANTIATE_TEST_SUITE_P(
    States, MenuBarGuidanceTest,
    ::testing::Values(
        GuidanceCase{"denied", ScreenRecordingPermission::denied, false,
                     CaptureSessionState::permissionRequired(ScreenRecordingPermission::denied), true},
        // A button that opens nothing would only close the panel: retrying is the way there.
        GuidanceCase{"deniedWithNoSettingsPage", ScreenRecordingPermission::denied, false,
                     CaptureSessionState::permissionRequired(ScreenRecordingPermission::denied), false, false},
        GuidanceCase{"revoked", ScreenRecordingPermission::revoked, false,
                     CaptureSessionState::permissionRequired(ScreenRecordingPermission::revoked), true},
        GuidanceCase{"notDetermined", ScreenRecordingPermission::notDetermined, false,
                     CaptureSessionState::permissionRequired(ScreenRecordingPermission::notDetermined), false},
        GuidanceCase{"noSourceWhileGranted", ScreenRecordingPermission::granted, true,
                     CaptureSessionState::recoveryRequired(CaptureRecoveryReason::sourceUnavailable), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the full panel of a running session: the exact order of its controls, the row texts
// against the controller's lists, and the live mark on the one source being shown.
TEST_F(MenuBarViewTest, AnActiveSessionOffersStopThePickerAndTheSources) {
    startAndSettle();
    auto view = makeView();
    EXPECT_THAT(strings(panelOutline(*view)),
                ElementsAre("header{", "title", "statusLine", "}", "stopButton", "showOutputWindowButton",
                            "hideOutputWindowButton", "pickerButton", "divider", "sourcesSection{", "sourcesHeading",
                            "followMode.mouse", "followMode.focusedApp", "displayCount", "source.display.1",
                            "source.display.2", "windowCount", "windowList", "refreshButton", "}", "divider",
                            "settingsButton", "privacyButton", "quitButton"));
    EXPECT_EQ(part<QLabel>(*view, "statusLine")->text(), QStringLiteral("稼働中"));
    EXPECT_EQ(buttonText(*view, "stopButton"), kStop);
    EXPECT_EQ(buttonText(*view, "pickerButton"), kPicker);
    EXPECT_EQ(part<QLabel>(*view, "sourcesHeading")->text(), QStringLiteral("共有するソース"));
    EXPECT_EQ(part<QLabel>(*view, "displayCount")->text(), QStringLiteral("ディスプレイ 2 件（複数選択時はアクティブに切替）"));
    EXPECT_EQ(part<QLabel>(*view, "windowCount")->text(), QStringLiteral("ウィンドウ 2 件"));
    EXPECT_EQ(row(*view, "followMode.mouse")->title(), QStringLiteral("マウス位置（自動追従）"));
    EXPECT_EQ(row(*view, "followMode.focusedApp")->title(), QStringLiteral("フォーカス中のアプリ（自動追従）"));

    // Rows in list order, with the lister's titles and subtitles; only the shown source is live.
    const auto& lists = controller().availableSources().value();
    // The search starts at the container of the window rows, so display rows and follow-mode rows,
    // which are of the same class, stay out of the comparison.
    auto* rows = part(*view, "windowRows");
    ASSERT_NE(rows, nullptr);
    auto windowRows = rows->findChildren<MenuBarSourceRow*>();
    // Equal sizes are required before the loop, since it uses one index for both lists.
    ASSERT_EQ(windowRows.size(), lists.windows.size());
    for (std::size_t i = 0; i < lists.windows.size(); ++i) {
        EXPECT_EQ(windowRows[int(i)]->title(), QString::fromStdString(lists.windows[i].title));
        // A missing subtitle is read as an empty one on both sides, so a row without a subtitle
        // matches a window without one.
        EXPECT_EQ(windowRows[int(i)]->subtitle().value_or(""), QString::fromStdString(lists.windows[i].subtitle.value_or("")));
        EXPECT_EQ(windowRows[int(i)]->style(), MenuBarSourceRow::Style::checkbox);
    }
    // The fixture's pointer at (500, 500) lies within display 1, which spans 0 to 1920 across. The
    // row of that display is live, while the follow-mode row is not.
    EXPECT_EQ(controller().activeSource().value(), CaptureSource::display(1));
    EXPECT_TRUE(row(*view, "source.display.1")->isLive());
    EXPECT_FALSE(row(*view, "source.display.2")->isLive());
    EXPECT_FALSE(row(*view, "source.window.7")->isLive());
    EXPECT_FALSE(row(*view, "followMode.mouse")->isLive());
    EXPECT_THAT(row(*view, "source.display.1")->accessibleDescription().toStdString(), ::testing::HasSubstr("共有中"));

    // The live dot moves with the shown source.
    controller().toggleSource(CaptureSource::window(9), WindowOwnerIdentity{43, "/usr/bin/browser"});
    settle();
    EXPECT_EQ(controller().activeSource().value(), CaptureSource::window(9));
    EXPECT_TRUE(row(*view, "source.window.9")->isLive());
    EXPECT_FALSE(row(*view, "source.display.1")->isLive());

    click(part(*view, "pickerButton"));
    EXPECT_EQ(pickerShows, 1);
}

// Holding the capture service's stop call keeps the session in its stopping state long enough to
// look at the panel. The stop button and the sources must stay until the call is released.
TEST_F(MenuBarViewTest, StoppingKeepsTheActiveControlsUntilTheSessionHasStopped) {
    startAndSettle();
    auto view = makeView();
    // Has to be armed before the click, because the settle() after it would otherwise carry the
    // session straight through to stopped.
    captureService->holdNext(FakeCall::stopCapture);
    click(part(*view, "stopButton"));
    settle();
    ASSERT_EQ(controller().sessionState().value(), CaptureSessionState::stopping());
    EXPECT_EQ(part<QLabel>(*view, "statusLine")->text(), QStringLiteral("停止処理中…"));
    EXPECT_EQ(buttonText(*view, "stopButton"), kStop);
    // Only the status line has changed so far; the sources leave the panel together with the
    // stopping state.
    EXPECT_NE(part(*view, "sourcesSection"), nullptr);

    captureService->release(FakeCall::stopCapture);
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::stopped());
    EXPECT_EQ(buttonText(*view, "startButton"), kStart);
    EXPECT_EQ(part(*view, "sourcesSection"), nullptr);
    EXPECT_EQ(part(*view, "pickerButton"), nullptr);
}

TEST_F(MenuBarViewTest, OnlyButtonsWhoseHotKeyWorksNameTheirKeys) {
    controller();
    // Declared before the view, which keeps a pointer to it: locals are destroyed in reverse
    // order, so the value outlives its reader. Only the start action is in the set, so the start
    // button names its keys and the output window's button shows its bare label.
    Published<ShortcutActionSet> active{ShortcutActionSet{ShortcutAction::startStop}};
    auto withKeys = actions();
    withKeys.activeHotKeys = &active;
    // Made by hand because makeView() uses the plain actions, which carry no set of active hot
    // keys.
    auto view = std::make_unique<MenuBarView>(settings_, controller_, withKeys);
    EXPECT_EQ(buttonText(*view, "startButton"), kStart);
    EXPECT_EQ(buttonText(*view, "showOutputWindowButton"), QStringLiteral("出力ウィンドウを表示"));

    // The desktop took the start key away and bound the output window's.
    active.set({ShortcutAction::showWindow});
    settle();
    // The new set replaces the old one, so the start button loses its keys in the same turn in
    // which the other button gains them.
    EXPECT_EQ(buttonText(*view, "startButton"), QStringLiteral("開始"));
    EXPECT_EQ(buttonText(*view, "showOutputWindowButton"), QStringLiteral("出力ウィンドウを表示  ⌃⌘W"));
}

TEST_F(MenuBarViewTest, StartingTurnsStartIntoStopAtOnce) {
    auto view = makeView();
    // Set after the view exists and before the click, so that it catches the listing made by the
    // start and the session waits in its starting state.
    captureService->holdNext(FakeCall::shareableContent);
    click(part(*view, "startButton"));
    settle();
    ASSERT_EQ(controller().sessionState().value(), CaptureSessionState::starting());
    EXPECT_EQ(part<QLabel>(*view, "statusLine")->text(), QStringLiteral("開始中…"));
    // The stop button is there before any capture runs, so a start that takes long can already be
    // called off from the panel's point of view.
    EXPECT_EQ(buttonText(*view, "stopButton"), kStop);
    EXPECT_NE(part(*view, "sourcesSection"), nullptr);
    captureService->release(FakeCall::shareableContent);
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::running());
}

TEST_F(MenuBarViewTest, EmptyListsShowTheirTextsAndCountsOfZero) {
    startAndSettle();
    auto view = makeView();
    // Both gone from the capture service's lists while the session keeps running.
    windowServer->clearWindows();
    // Replaces the fixture's source, which would go on reporting the two displays of the window
    // server. An empty answer takes the displays and the windows away together.
    captureService->contentSource = [](bool, bool) { return ShareableContent{}; };
    click(part(*view, "refreshButton"));
    settle();
    // Without an active session the panel has no sources section, and the labels read next would
    // be null.
    ASSERT_TRUE(controller().sessionState().value().isBusy()) << controller().sessionState().value();
    EXPECT_EQ(part<QLabel>(*view, "displayCount")->text(), QStringLiteral("ディスプレイ 0 件（複数選択時はアクティブに切替）"));
    EXPECT_EQ(part<QLabel>(*view, "windowCount")->text(), QStringLiteral("ウィンドウ 0 件"));
    auto* noDisplays = part<QLabel>(*view, "noDisplays");
    ASSERT_NE(noDisplays, nullptr);
    EXPECT_EQ(noDisplays->text(), QStringLiteral("利用可能なディスプレイがありません"));
    EXPECT_EQ(noDisplays->palette().color(QPalette::WindowText), ui::color(ui::ColorRole::tertiary));
    EXPECT_EQ(noDisplays->contentsMargins().left(), 4);
    auto* noWindows = part<MenuBarWrappedText>(*view, "noWindows");
    ASSERT_NE(noWindows, nullptr);
    EXPECT_EQ(noWindows->text(), QStringLiteral("利用可能なウィンドウがありません。「ソース一覧を更新」を押してください"));
    EXPECT_EQ(noWindows->colorRole(), ui::ColorRole::tertiary);
    EXPECT_EQ(part(*view, "windowList"), nullptr);
    // The pattern takes in display and window rows and leaves out the follow-mode rows, whose
    // names begin differently.
    EXPECT_TRUE(view->findChildren<MenuBarSourceRow*>(QRegularExpression("^source\\.")).isEmpty());
}

TEST_F(MenuBarViewTest, WhereWindowsAreGrantedByTheDesktopTheEmptyListPointsToItsDialogNotToRefreshing) {
    startAndSettle();
    int requests = 0;
    auto a = actions();
    // Giving the view this action is what changes the empty list: its text now points to the
    // desktop's dialog and a button for it appears. The test before this one leaves the action
    // unset and gets the text about refreshing.
    a.requestWindows = [&] { ++requests; };
    MenuBarView view(settings_, controller_, a);
    windowServer->clearWindows();
    captureService->contentSource = [](bool, bool) { return ShareableContent{}; };
    click(part(view, "refreshButton"));
    settle();
    auto* noWindows = part<MenuBarWrappedText>(view, "noWindows");
    ASSERT_NE(noWindows, nullptr);
    EXPECT_EQ(noWindows->text(), QStringLiteral("共有を許可したウィンドウはまだありません。「共有するウィンドウを選ぶ…」を押すと、デスクトップのダイアログで選べます。"));
    click(part(view, "requestWindowsButton"));
    EXPECT_EQ(requests, 1);
}

// The stored mode and ticks of one case, with the count label they should produce.
struct SelectionCase {
    const char* name;
    FollowMode mode;
    std::vector<CaptureSource> ticked;
    const char* count;  // null: no count shown
};

class MenuBarSelectionTest : public MenuBarViewTest, public ::testing::WithParamInterface<SelectionCase> {};

// Stored ticks can exist in each mode, but the panel shows them only in manual mode. The case
// table therefore combines ticks with the follow modes as well.
TEST_P(MenuBarSelectionTest, TicksAndTheSelectionCountShowOnlyInManualMode) {
    const auto& c = GetParam();
    startAndSettle();
    auto view = makeView();
    // Written under the keys so the controller takes them as stored, whatever mode it is in.
    set([&](AppSettings& s) {
        // Both values are written within one set() call, so the panel is first looked at when
        // ticks and mode are both in place.
        s.setManualSources(c.ticked);
        s.setFollowMode(c.mode);
    });
    ASSERT_EQ(settings().followMode().value(), c.mode);
    // Makes sure the ticks are still stored in a follow mode. An unticked row further down then
    // comes from the mode and not from an emptied list.
    ASSERT_EQ(settings().manualSources().value(), c.ticked);

    auto* count = part<QLabel>(*view, "selectionCount");
    if (c.count) {
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count->text(), QString::fromUtf8(c.count));
        EXPECT_EQ(count->font(), ui::font(ui::FontRole::caption2));
    } else {
        EXPECT_EQ(count, nullptr);
    }
    for (const char* name : {"source.display.1", "source.display.2", "source.window.7", "source.window.9"}) {
        SCOPED_TRACE(name);
        auto* r = row(*view, name);
        ASSERT_NE(r, nullptr);
        bool ticked = false;
        // Compares by row name: with display 2 and window 7 stored, "source.window.7" matches the
        // second entry, and "source.display.1" matches none.
        for (const auto& s : c.ticked) ticked |= rowName(s) == name;
        // With display 2 stored and the mouse mode set, ticked is true for its row but shown is
        // false, so the row must look empty.
        const bool shown = c.mode == FollowMode::manual && ticked;
        EXPECT_EQ(r->isSelected(), shown);
        EXPECT_EQ(r->isChecked(), shown);
        EXPECT_EQ(r->mark(), shown ? ui::Symbol::checkmarkSquareFill : ui::Symbol::square);
    }
    // At most one of the two follow-mode rows is filled; in manual mode both are expected to be
    // empty circles.
    EXPECT_EQ(row(*view, "followMode.mouse")->mark(),
              c.mode == FollowMode::mouse ? ui::Symbol::largecircleFillCircle : ui::Symbol::circle);
    EXPECT_EQ(row(*view, "followMode.focusedApp")->mark(),
              c.mode == FollowMode::focusedApp ? ui::Symbol::largecircleFillCircle : ui::Symbol::circle);
}

// Manual mode with nothing ticked expects no count label at all, not a count of zero. The last two
// cases keep one stored tick each under a follow mode and expect it to stay out of sight.
INSTANTIATE_TEST_SUITE_P(
    Modes, MenuBarSelectionTest,
    ::testing::Values(
        SelectionCase{"manualWithTwo", FollowMode::manual, {CaptureSource::display(2), CaptureSource::window(7)}, "2 件選択中"},
        SelectionCase{"manualWithNone", FollowMode::manual, {}, nullptr},
        SelectionCase{"mouseKeepsStoredTicksHidden", FollowMode::mouse, {CaptureSource::display(2)}, nullptr},
        SelectionCase{"focusedAppKeepsStoredTicksHidden", FollowMode::focusedApp, {CaptureSource::window(7)}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A tick switches the session to manual mode and adds to the earlier ticks. Choosing a follow mode
// undoes all of this, in the settings as well as in the panel.
TEST_F(MenuBarViewTest, TickingARowSelectsItManuallyAndAFollowModeRowClearsEveryTick) {
    startAndSettle();
    auto view = makeView();
    click(row(*view, "source.window.7"));
    settle();
    EXPECT_EQ(settings().followMode().value(), FollowMode::manual);
    EXPECT_EQ(settings().manualSources().value(), std::vector{CaptureSource::window(7)});
    // The row is looked up anew before each click, because the change just settled has rebuilt the
    // panel and earlier pointers may be stale.
    click(row(*view, "source.display.2"));
    settle();
    // The order is that of the clicks: window 7 comes before display 2, although the panel lists
    // displays first.
    EXPECT_EQ(settings().manualSources().value(), (std::vector{CaptureSource::window(7), CaptureSource::display(2)}));
    EXPECT_TRUE(row(*view, "source.window.7")->isSelected());
    EXPECT_EQ(part<QLabel>(*view, "selectionCount")->text(), QStringLiteral("2 件選択中"));

    click(row(*view, "followMode.focusedApp"));
    settle();
    EXPECT_EQ(settings().followMode().value(), FollowMode::focusedApp);
    EXPECT_TRUE(settings().manualSources().value().empty());
    // The window selections are read separately from the sources, so both must be empty; a
    // leftover here would not show in the check above.
    EXPECT_TRUE(settings().manualWindowSelections().empty());
    EXPECT_FALSE(row(*view, "source.window.7")->isSelected());
    EXPECT_EQ(part(*view, "selectionCount"), nullptr);
    EXPECT_EQ(row(*view, "followMode.focusedApp")->mark(), ui::Symbol::largecircleFillCircle);
}

TEST_F(MenuBarViewTest, AScreenReadersToggleOfARowChoosesAsAClickDoes) {
    startAndSettle();
    auto view = makeView();
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(row(*view, "source.window.7"));
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::CheckBox);
    EXPECT_FALSE(a11y->state().checked);
    ASSERT_NE(a11y->actionInterface(), nullptr);
    // Calls the action a screen reader would use, with no mouse event involved, and expects the
    // same stored choice as a click on the row.
    a11y->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    settle();
    EXPECT_EQ(settings().manualSources().value(), std::vector{CaptureSource::window(7)});
    // The interface obtained before belongs to the row as it was before the rebuild, so the state
    // is read from a fresh one.
    a11y = QAccessible::queryAccessibleInterface(row(*view, "source.window.7"));
    EXPECT_TRUE(a11y->state().checked);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row(*view, "followMode.mouse"))->role(), QAccessible::RadioButton);
}

TEST_F(MenuBarViewTest, UnconfirmedCandidatesAreExplained) {
    startAndSettle();
    auto view = makeView();
    // A tick is needed first, since the note is about chosen candidates. While the listing still
    // confirms window 7, no note appears.
    click(row(*view, "source.window.7"));
    settle();
    EXPECT_EQ(part(*view, "unavailableNote"), nullptr);
    // A listing that fails leaves every ticked window unconfirmed.
    captureService->failNext(FakeCall::shareableContent, PlatformError{"fake.capture", -3801, ""});
    // This refresh makes the listing that was set to fail. The tick itself is kept, and only its
    // standing as confirmed is lost.
    click(part(*view, "refreshButton"));
    settle();
    ASSERT_FALSE(controller().unavailableManualSources().value().empty());
    auto* note = part<MenuBarWrappedText>(*view, "unavailableNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("確認できない選択候補は保持しています。終了済みならチェックを外してください。"));
    EXPECT_EQ(note->textFont(), ui::font(ui::FontRole::caption2));
    EXPECT_EQ(note->colorRole(), ui::ColorRole::secondary);
    // Wrapped text has to ask for a height of its own, or the layout could squeeze the note to
    // nothing.
    EXPECT_GT(note->sizeHint().height(), 0);
}

// Hidden mode swaps the show and hide buttons for a single one. That button has to clear the
// setting, show the output window and ask for the panel to close, each checked on its own.
TEST_F(MenuBarViewTest, HiddenModeShowsOneButtonThatLeavesItAndShowsTheWindow) {
    auto view = makeView();
    click(part(*view, "hideOutputWindowButton"));
    settle();
    EXPECT_TRUE(settings().hideOutputWindow().value());
    EXPECT_EQ(outputWindow->showCount, 0);
    EXPECT_EQ(part(*view, "showOutputWindowButton"), nullptr);
    EXPECT_EQ(part(*view, "hideOutputWindowButton"), nullptr);
    EXPECT_EQ(buttonText(*view, "leaveHiddenModeButton"), kLeaveHidden);

    // Created only after the hide click, so the count of one belongs to leaving hidden mode alone.
    QSignalSpy dismissed(view.get(), &MenuBarView::dismissRequested);
    click(part(*view, "leaveHiddenModeButton"));
    settle();
    EXPECT_FALSE(settings().hideOutputWindow().value());
    EXPECT_EQ(outputWindow->showCount, 1);
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_EQ(part(*view, "leaveHiddenModeButton"), nullptr);

    click(part(*view, "showOutputWindowButton"));
    // Showing a window that is not in hidden mode calls it directly, so the second show is counted
    // without settle().
    EXPECT_EQ(outputWindow->showCount, 2);
    EXPECT_FALSE(settings().hideOutputWindow().value());
}

TEST_F(MenuBarViewTest, ShortcutSuffixesComeFromTheStoredBindingElseTheDefault) {
    auto view = makeView();
    set([](AppSettings& s) {
        // The first binding reads ⌃⇧A, with its letter in upper case. The second has no modifiers
        // and shows the name of its key alone.
        s.setShortcutBindings({{ShortcutAction::startStop, {0, ModifierMask::control | ModifierMask::shift, "a"}},
                               {ShortcutAction::hideToggle, {122, 0, ""}}});
    });
    EXPECT_EQ(buttonText(*view, "startButton"), QStringLiteral("開始  ⌃⇧A"));
    EXPECT_EQ(buttonText(*view, "hideOutputWindowButton"), QStringLiteral("出力ウィンドウを隠す  F1"));
    // No binding is stored for this action, so it keeps its default keys beside the two that were
    // changed.
    EXPECT_EQ(buttonText(*view, "showOutputWindowButton"), kShow);

    // A key whose character is the toolkit's mnemonic mark still shows as itself.
    set([](AppSettings& s) {
        s.setShortcutBindings({{ShortcutAction::startStop, {26, ModifierMask::control | ModifierMask::command, "&"}}});
    });
    // Qt takes a single & in a button's text as the mark of a mnemonic and draws && as one
    // character, so the text must hold two. The accessible name is not drawn that way and keeps
    // one.
    EXPECT_EQ(buttonText(*view, "startButton"), QStringLiteral("開始  ⌃⌘&&"));
    EXPECT_EQ(part(*view, "startButton")->accessibleName(), QStringLiteral("開始  ⌃⌘&"));
}

struct WindowListCase {
    // Includes the two windows the fixture already has, so 3 means one added window.
    int windows;  // in all
    // Lower bound for the list's height; the upper bound is 420 in each case.
    int atLeast;
    bool scrolls;
};

class MenuBarWindowListTest : public MenuBarViewTest, public ::testing::WithParamInterface<WindowListCase> {};

TEST_P(MenuBarWindowListTest, TheWindowListGrowsWithItsWindowsUpTo420AndScrollsBeyond) {
    const auto& c = GetParam();
    // Windows are added before the session starts, so its first listing already holds them all.
    addWindows(c.windows - 2);
    startAndSettle();
    auto view = makeView();
    ASSERT_EQ(controller().availableSources().value().windows.size(), std::size_t(c.windows));
    auto* list = view->windowList();
    ASSERT_NE(list, nullptr);
    // For 40 windows this bound is 420 too, so together with the next line it fixes the height
    // exactly. For 3 windows it is 3 x 44 = 132.
    EXPECT_GE(list->height(), c.atLeast);
    EXPECT_LE(list->height(), 420);
    // A scroll bar whose maximum is above zero means that the rows need more height than the list
    // has.
    EXPECT_EQ(list->verticalScrollBar()->maximum() > 0, c.scrolls);
    EXPECT_EQ(part(*view, "windowRows")->layout()->spacing(), 3);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MenuBarWindowListTest,
                         ::testing::Values(WindowListCase{3, 132, false}, WindowListCase{10, 200, false},
                                           WindowListCase{40, 420, true}));

// The arguments are the number of windows and the height of their rows. Three windows with 100 get
// 3 x 44 = 132. Ten with 150 get 200, as 440 is over the floor's limit. Ten with 330 keep 330,
// since that lies between floor and cap, and 1300 is cut to 420.
TEST(MenuBarWindowListHeight, IsAtLeastTheSmallerOf44PerWindowAnd200AndAtMost420) {
    EXPECT_EQ(MenuBarView::windowListHeight(3, 100), 132);
    EXPECT_EQ(MenuBarView::windowListHeight(10, 150), 200);
    EXPECT_EQ(MenuBarView::windowListHeight(10, 330), 330);
    EXPECT_EQ(MenuBarView::windowListHeight(30, 1300), 420);
}

TEST_F(MenuBarViewTest, LongTitlesAreTruncatedInTheMiddle) {
    // Renamed before the start so that the first listing carries the long title, 305 characters in
    // all.
    windowServer->window(7)->name = std::string(300, 'x') + "-tail";
    startAndSettle();
    auto view = makeView();
    auto* r = row(*view, "source.window.7");
    ASSERT_NE(r, nullptr);
    // The long title must not widen the panel, which keeps its fixed 520.
    EXPECT_EQ(view->width(), 520);
    const QString shown = r->shownTitle();
    EXPECT_LT(shown.size(), r->title().size());
    // The end of the title has to survive, which rules out cutting at the right; the next check
    // finds the ellipsis character that stands for the part left out.
    EXPECT_TRUE(shown.endsWith(QStringLiteral("-tail"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
}

// The panel gathers changes and rebuilds once per turn of the main queue, and a value equal to the
// current one causes no rebuild.
TEST_F(MenuBarViewTest, ChangesInOneTurnCostOneRebuildAndRepeatedValuesNone) {
    startAndSettle();
    auto view = makeView();
    QSignalSpy rebuilt(view.get(), &MenuBarView::rebuilt);
    // The settings are written directly and not through set(), which would settle after its change
    // and so could split these three writes over several turns.
    settings().setFollowMode(FollowMode::focusedApp);
    settings().setHideOutputWindow(true);
    settings().setShortcutBindings(defaultShortcutBindings());
    // Nothing shows before the turn ends, and then it shows the stored values.
    EXPECT_EQ(rebuilt.count(), 0);
    // The old button is still there although the setting has changed, because the panel has not
    // had its turn yet.
    EXPECT_NE(part(*view, "hideOutputWindowButton"), nullptr);
    settle();
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_NE(part(*view, "leaveHiddenModeButton"), nullptr);
    EXPECT_EQ(row(*view, "followMode.focusedApp")->mark(), ui::Symbol::largecircleFillCircle);

    settings().setHideOutputWindow(true);
    settings().setShortcutBindings(defaultShortcutBindings());
    settle();
    // Still one: writing the same values again went through a full turn without another rebuild.
    EXPECT_EQ(rebuilt.count(), 1);
}

TEST_F(MenuBarViewTest, RefreshReturnsAtOnceAndTheNewListsShowWhenPublished) {
    startAndSettle();
    auto view = makeView();
    addWindows(1);
    click(part(*view, "refreshButton"));
    // Checked before the queue is drained: the click has returned, but the panel still shows the
    // old list of two windows.
    EXPECT_EQ(part<QLabel>(*view, "windowCount")->text(), QStringLiteral("ウィンドウ 2 件"));
    settle();
    EXPECT_EQ(part<QLabel>(*view, "windowCount")->text(), QStringLiteral("ウィンドウ 3 件"));
    // Added windows are numbered from 1000, so this is the row of the one that came in with the
    // refresh.
    EXPECT_NE(row(*view, "source.window.1000"), nullptr);
}

TEST_F(MenuBarViewTest, TheWindowListKeepsItsScrollPlaceAcrossRebuilds) {
    addWindows(30);
    startAndSettle();
    auto view = makeView();
    // Needs a list that overflows, since a scroll bar limits its value to its range; 32 windows
    // give enough room for 120.
    view->windowList()->verticalScrollBar()->setValue(120);
    set([](AppSettings& s) { s.setHideOutputWindow(true); });
    // The list is asked for again, because the rebuild may have put a new widget in its place, and
    // the new one must have taken over the position.
    EXPECT_EQ(view->windowList()->verticalScrollBar()->value(), 120);
}

// Settings and the privacy page both ask for the panel to close, but the page does so only when it
// was really opened. The dismissals are counted over the whole test.
TEST_F(MenuBarViewTest, SettingsPrivacyAndQuit) {
    auto view = makeView();
    QSignalSpy dismissed(view.get(), &MenuBarView::dismissRequested);
    click(part(*view, "settingsButton"));
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_FALSE(part<QPushButton>(*view, "settingsButton")->icon().isNull());

    EXPECT_EQ(part(*view, "privacyButton")->accessibleDescription(), QStringLiteral("Webブラウザでプライバシーポリシーを開きます"));
    click(part(*view, "privacyButton"));
    ASSERT_EQ(openedURLs.size(), 1u);
    EXPECT_EQ(openedURLs[0], MenuBarView::privacyPolicyURL());
    EXPECT_EQ(openedURLs[0].scheme(), "https");
    EXPECT_EQ(openedURLs[0].path(), "/privacy");
    EXPECT_EQ(dismissed.count(), 2);

    // Without a browser the panel stays, and standard error says what did not open.
    browserOpens = false;
    click(part(*view, "privacyButton"));
    // Still 2, the total from the settings click and the first privacy click, so the failed
    // attempt added nothing.
    EXPECT_EQ(dismissed.count(), 2);
    EXPECT_THAT(logs->plainLines(),
                ::testing::Contains("[panecast] no web browser opened the privacy policy: " +
                                    MenuBarView::privacyPolicyURL().toString().toStdString()));

    auto* quit = part<QPushButton>(*view, "quitButton");
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    click(quit);
    EXPECT_EQ(quitRequests, 1);
}

// The host is checked before it becomes part of an address, and a host that does not pass gives an
// invalid URL.
TEST_F(MenuBarViewTest, ThePrivacyPageIsHttpsOnTheBuildsHostAndABadHostOpensNothing) {
    EXPECT_EQ(MenuBarView::privacyPolicyURL(QStringLiteral("panecast.example.org")).toString(),
              QStringLiteral("https://panecast.example.org/privacy"));
    // Pasted into an address, the slash would move part of the host into the path, and the @ would
    // turn what precedes it into a user name. The page would then be sought on another host.
    for (const char* bad : {"", "bad host", "exa/mple", "a@b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(MenuBarView::privacyPolicyURL(QString::fromUtf8(bad)).isValid());
    }
    // Called without a host, the function uses the default one, which has to pass the same check.
    EXPECT_TRUE(MenuBarView::privacyPolicyURL().isValid());
}

// The appear action starts a session only if automatic start is on and none is active. Its return
// value and the number of capture streams must agree on that.
TEST_F(MenuBarViewTest, TheAppearActionStartsOnlyWhenAskedAndNotBusy) {
    struct Case {
        bool autoStart;
        bool busy;
        bool starts;
    };
    // The cases share one controller, so each has to leave it stopped for the next.
    for (const Case& c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
        SCOPED_TRACE(::testing::Message() << "autoStart " << c.autoStart << " busy " << c.busy);
        settings().setAutoStart(c.autoStart);
        if (c.busy) startAndSettle();
        // Taken after the busy case has started its session, so that session's stream is not
        // mistaken for one the action opened.
        const auto streamsBefore = captureService->streams().size();
        EXPECT_EQ(MenuBarView::runAppearAction(settings(), controller()), c.starts);
        settle();
        EXPECT_EQ(captureService->streams().size() > streamsBefore, c.starts);
        // Ends whatever this case started; otherwise the last case would find a busy session and
        // would not start.
        controller().stop();
        settle();
    }
}

// Takes the panel's accessible tree before each change and asks again by the old counts
// afterwards, as a screen reader in the middle of a walk would. It asks once while the old widgets
// still wait for deletion and once after they are gone.
TEST_F(MenuBarViewTest, AScreenReaderWalkingThePanelAsItIsRebuiltIsAnsweredOnlyWithLiveControls) {
    ScrollAreaAccessible::install();  // as the application does
    controller();
    MenuBarPanel panel(MenuBarPanel::Presentation::window, settings_, controller_, actions());
    // A short screen: the running panel with its sources scrolls, the stopped one does not, so
    // the panel's scroll bar comes and goes with the session.
    panel.setWorkArea([](const QScreen*) { return QRect(0, 0, 1920, 600); });
    panel.show();
    // The window list inside the panel has a scroll area of its own, so the search is limited to
    // direct children to find the panel's.
    QScrollBar* panelBar = panel.findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly)->verticalScrollBar();
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&panel);
    auto refreshSources = [&] {
        // The view and its button are looked up at each call, since the steps between rebuild the
        // content.
        click(part(*panel.view(), "refreshButton"));
        settle();
    };
    // The order matters: each step starts from what the one before left. Refreshing needs the
    // running session of the first step, as the button is in the panel only while a session is
    // active.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"start with many windows", [&] { addWindows(30); startAndSettle(); }},
        {"windows go", [&] { windowServer->clearWindows(); refreshSources(); }},
        {"windows come", [&] { addWindows(12); refreshSources(); }},
        {"stop", [&] { controller().stop(); settle(); }},
        {"start again", [&] { startAndSettle(); }},
    };
    // The first entry records that the bar was visible after some step, the second that it was
    // hidden after some step.
    bool barCameAndWent[2] = {false, false};
    int gone = 0;
    for (const auto& [what, step] : steps) {
        // Must be taken before the step, because the point is to ask with counts that the step
        // makes out of date.
        const auto counted = takeAccessibleTree(root);
        step();
        barCameAndWent[panelBar->isVisible() ? 0 : 1] = true;
        // The old content is hidden and detached until the event loop deletes it, then gone.
        EXPECT_THAT(askByOldCounts(counted), IsEmpty()) << what;
        // No event loop runs here and settle() drains only the manual queue, so the deferred
        // deletions have to be delivered by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_THAT(askByOldCounts(counted, &gone), IsEmpty()) << what << ", once the old content is deleted";
    }
    // Guards the setup: if the bar had stayed in one state throughout, the steps would not have
    // tested its coming and going.
    EXPECT_TRUE(barCameAndWent[0] && barCameAndWent[1]) << "the panel's scroll bar should have come and gone";
    // Likewise shows that the walk really met controls that had been removed, so the empty results
    // above mean something.
    EXPECT_GT(gone, 0) << "the rebuilt controls should have left the accessible tree";
}

}  // namespace
}  // namespace panecast::testing
