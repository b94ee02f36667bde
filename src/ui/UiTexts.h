#pragma once
// Every text the views show or announce, in one table, so they are read and checked together.
// Texts with a value in them are functions of it. Below them, the helpers that append an action's
// shortcut to a label.

#include <QString>
#include <cstddef>
#include <optional>

#include "model/ShortcutBinding.h"

namespace panecast {

namespace texts {

// Window titles. None is the output window's "panecast", so a user sharing a window by its title
// never picks the wrong one.
inline QString outputWindowTitle() { return QStringLiteral("panecast"); }
inline QString panelWindowTitle() { return QStringLiteral("panecast — コントロール"); }
inline QString pickerWindowTitle() { return QStringLiteral("panecast — ソース選択"); }
inline QString settingsWindowTitle() { return QStringLiteral("panecast 設定"); }
inline QString permissionAlertTitle() { return QStringLiteral("panecast — 画面収録"); }

// The tray icon and the command menu.
inline QString commandMenuTitle() { return QStringLiteral("panecast"); }
inline QString trayToolTip(const QString& status) { return QStringLiteral("panecast — ") + status; }
inline QString startSharing() { return QStringLiteral("画面共有を開始"); }
inline QString stopSharing() { return QStringLiteral("画面共有を停止"); }
inline QString chooseFromPreviews() { return QStringLiteral("プレビューから選ぶ…"); }
inline QString showOutputWindow() { return QStringLiteral("出力ウィンドウを表示"); }
inline QString hideOutputWindow() { return QStringLiteral("出力ウィンドウを隠す"); }
inline QString unhideOutputWindow() { return QStringLiteral("出力ウィンドウの非表示を解除"); }

// The panel.
inline QString panelTitle() { return QStringLiteral("panecast"); }
inline QString recoveryGuidanceName(const QString& guidance) { return QStringLiteral("復旧案内: ") + guidance; }
inline QString retry() { return QStringLiteral("再試行"); }
inline QString retryDescription() { return QStringLiteral("画面収録権限と共有ソースを再確認します"); }
inline QString openPermissionSettings() { return QStringLiteral("設定を開く"); }
inline QString openPermissionSettingsDescription() { return QStringLiteral("システム設定の画面収録権限を開きます"); }
inline QString leaveHiddenMode() { return QStringLiteral("出力ウィンドウを表示（非表示モード解除）"); }
inline QString stop() { return QStringLiteral("停止"); }
inline QString start() { return QStringLiteral("開始"); }
inline QString sourcesHeading() { return QStringLiteral("共有するソース"); }
// "N 件選択中", in the panel and the picker.
inline QString selectedCount(std::size_t count) { return QString::number(count) + QStringLiteral(" 件選択中"); }
inline QString unavailableManualSourcesNote() {
    return QStringLiteral("確認できない選択候補は保持しています。終了済みならチェックを外してください。");
}
inline QString followMouseRow() { return QStringLiteral("マウス位置（自動追従）"); }
inline QString followFocusedAppRow() { return QStringLiteral("フォーカス中のアプリ（自動追従）"); }
inline QString displayCount(std::size_t count) {
    return QStringLiteral("ディスプレイ ") + QString::number(count) + QStringLiteral(" 件（複数選択時はアクティブに切替）");
}
inline QString noDisplays() { return QStringLiteral("利用可能なディスプレイがありません"); }
inline QString windowCount(std::size_t count) {
    return QStringLiteral("ウィンドウ ") + QString::number(count) + QStringLiteral(" 件");
}
inline QString requestWindows() { return QStringLiteral("共有するウィンドウを選ぶ…"); }
inline QString requestWindowsDescription() {
    return QStringLiteral("デスクトップのダイアログで、共有を許可するウィンドウを選びます");
}
inline QString noWindows() {
    return QStringLiteral("利用可能なウィンドウがありません。「ソース一覧を更新」を押してください");
}
inline QString refreshSources() { return QStringLiteral("ソース一覧を更新"); }
inline QString openSettings() { return QStringLiteral("設定・ショートカット…"); }
inline QString privacyPolicy() { return QStringLiteral("プライバシーポリシー"); }
inline QString privacyPolicyDescription() { return QStringLiteral("Webブラウザでプライバシーポリシーを開きます"); }
inline QString quit() { return QStringLiteral("panecast を終了"); }
// Read after a source row's subtitle, for the green dot of the source being shared.
inline QString liveSourceDescription() { return QStringLiteral("共有中"); }

// The output window while nothing is shared.
inline QString placeholder() {
    return QStringLiteral("現在、画面は共有されていません\nメニューバーからソースを選択または再試行してください");
}

// The source picker.
inline QString pickerTitle() { return QStringLiteral("ソースを選択"); }
inline QString pickerHint() {
    return QStringLiteral("クリックで選択／解除。複数選んだ場合はアクティブなものが自動表示されます");
}
inline QString pickerRefresh() { return QStringLiteral("更新"); }
inline QString pickerDisplaysSection() { return QStringLiteral("画面全体"); }
inline QString pickerWindowsSection() { return QStringLiteral("アプリケーションウィンドウ"); }
inline QString pickerLoading() { return QStringLiteral("ソースを読み込んでいます…"); }
inline QString pickerNoSources() { return QStringLiteral("利用可能なソースがありません"); }
// Where windows are granted through the desktop's dialog (the button is texts::requestWindows()).
inline QString pickerNoGrantedWindows() {
    return QStringLiteral("共有を許可したウィンドウはまだありません。「共有するウィンドウを選ぶ…」を押すと、デスクトップのダイアログで選べます。");
}
inline QString liveBadge() { return QStringLiteral("LIVE"); }

// The settings window.
inline QString followSection() { return QStringLiteral("追従設定"); }
inline QString outputSection() { return QStringLiteral("出力"); }
inline QString launchSection() { return QStringLiteral("起動"); }
inline QString shortcutSection() { return QStringLiteral("グローバルショートカット"); }
inline QString followModeLabel() { return QStringLiteral("モード"); }
inline QString manualModeNote() {
    return QStringLiteral("手動モードでは、メニューバーからディスプレイ／ウィンドウを直接選びます。");
}
// "フレームレート: 30 fps"
inline QString frameRate(int fps) {
    return QStringLiteral("フレームレート: ") + QString::number(fps) + QStringLiteral(" fps");
}
inline QString frameRateUp() { return QStringLiteral("フレームレートを上げる"); }
inline QString frameRateDown() { return QStringLiteral("フレームレートを下げる"); }
inline QString alwaysOnTopToggle() { return QStringLiteral("出力ウィンドウを常に最前面に表示"); }
// Shown under the always-on-top toggle where the window manager cannot keep a window on top.
inline QString alwaysOnTopUnsupported() {
    return QStringLiteral("このウィンドウマネージャーは最前面表示に対応していないため、この設定は反映されません。");
}
inline QString hideOutputWindowToggle() { return QStringLiteral("出力ウィンドウを自分のデスクトップから隠す"); }
inline QString hiddenModeNote() {
    return QStringLiteral("有効にすると出力ウィンドウを画面外へ移動します。Meet / "
                          "Zoomの共有候補と既存共有を維持できるかは現在実機確認中です。");
}
inline QString autoStartToggle() { return QStringLiteral("アプリ起動時に自動で開始"); }
inline QString shortcutHelp() {
    return QStringLiteral("クリックまたは Space / Return で入力を開始します。通常キーは修飾キーが必要です。"
                          "F1〜F15は単独でも設定できます。Escape でキャンセルします。");
}
inline QString restoreDefaultShortcuts() { return QStringLiteral("デフォルトに戻す"); }
// What a screen reader hears for an action's status: "画面共有 開始 / 停止: 適用済み".
inline QString actionStatus(const QString& actionName, const QString& status) {
    return actionName + QStringLiteral(": ") + status;
}

// The shortcut recorder.
inline QString recorderName(const QString& actionName) { return actionName + QStringLiteral("のショートカット"); }
inline QString recorderRecording() { return QStringLiteral("キーを押す…"); }
inline QString recorderUnset() { return QStringLiteral("未設定"); }
inline QString recorderRecordingValue() { return QStringLiteral("入力中"); }
// The accessible value while not recording: the shown text, "、" and the status.
inline QString recorderValue(const QString& shown, const QString& status) { return shown + QStringLiteral("、") + status; }
inline QString recorderHint() { return QStringLiteral("SpaceまたはReturnで入力を開始し、Escapeで取り消します"); }
inline QString refusedKey() { return QStringLiteral("このキーはショートカットに使えません"); }

}  // namespace texts

// The binding an action shows: the stored one, else the action's default.
ShortcutBinding shownBinding(const ShortcutBindings& bindings, ShortcutAction action);
// Two blanks and the display text of the shown binding: "  ⌃⌘S".
QString shortcutSuffix(const ShortcutBindings& bindings, ShortcutAction action);
// The label followed by the action's shortcut suffix: "停止  ⌃⌘S".
QString titleWithShortcut(const QString& label, const ShortcutBindings& bindings, ShortcutAction action);
// The same, but only for an action in `active` (whose hot key really works); the label alone
// otherwise. No set: every action's hot key is taken to work.
QString titleWithShortcut(const QString& label, const ShortcutBindings& bindings, ShortcutAction action,
                          const std::optional<ShortcutActionSet>& active);
// Doubles every '&' so buttons and menus show it rather than take it for a mnemonic mark (a
// binding recorded on the '&' key displays as "⌃⌘&").
QString literalText(QString text);

}  // namespace panecast
