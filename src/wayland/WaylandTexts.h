#pragma once
// Every text the Wayland backend gives the views (what the session does not let us do, and the
// names of what the portal grants without naming it), in one table.

#include <string>
#include <string_view>

namespace panecast::wayland::texts {

// What GNOME's Wayland session does not let an ordinary client do.
inline constexpr const char* focusedApplicationLimit =
    "GNOME（Wayland）では使えません。フォーカス中のアプリを他のアプリに知らせない仕組みです。";
inline constexpr const char* hiddenModeLimit = "Wayland では使えません。アプリが自分のウィンドウを画面の外へ動かせません。";
inline constexpr const char* alwaysOnTopLimit = "Wayland では使えません。アプリが自分のウィンドウを最前面に固定できません。";
inline constexpr const char* borderOverlayLimit = "GNOME（Wayland）では共有中のソースを枠で囲めません。";
inline constexpr const char* globalShortcutsLimit =
    "この GNOME にはグローバルショートカットの仕組みがありません。GNOME の設定の"
    "キーボードショートカットに panecast --action を登録すると使えます。";
inline constexpr const char* outputWindowOnSharedDisplay =
    "出力ウィンドウが共有中のディスプレイにあります。このままでは映像が入れ子になるため、出力ウィンドウを別の"
    "ディスプレイへ移動してください（ディスプレイが 1 台なら、ディスプレイではなくウィンドウを共有してください）。";

// The owner every granted window is listed under: the portal names no program.
inline constexpr const char* grantedWindowOwner = "許可したウィンドウ";
// A granted window's title is this and its number among the grants ("共有を許可したウィンドウ 2").
inline constexpr const char* grantedWindowTitle = "共有を許可したウィンドウ ";
// A monitor the compositor gives no name.
inline constexpr const char* unnamedDisplay = "ディスプレイ";
// The recovery guidance once the user cancelled the portal's chooser of displays.
inline constexpr const char* displayChooserCancelledGuidance =
    "共有するディスプレイの選択がキャンセルされました。再試行を押すと、もう一度選べます。";

// GNOME's custom keyboard shortcuts: the name of each entry we add ("Panecast: " and the action's
// name), and what went wrong writing them (shown below the shortcuts in the settings window).
inline constexpr const char* customShortcutNamePrefix = "Panecast: ";
inline constexpr const char* gsettingsNotStarted = "gsettings を実行できません";
inline constexpr const char* gsettingsNotAnswering = "gsettings が応答しません";
inline constexpr const char* gsettingsFailed = "gsettings が失敗しました";
inline constexpr const char* noDconf = "GNOME の設定を保存する仕組み（dconf）がありません";
inline constexpr const char* customShortcutListUnreadable = "GNOME のカスタムショートカットの一覧を読めません";
inline constexpr const char* keyGnomeCannotUse = "GNOME で使えないキーです: ";

// The GlobalShortcuts portal's answer when it binds nothing.
inline constexpr const char* portalShortcutsCancelled = "デスクトップへの登録が取り消されました。";
inline constexpr const char* portalShortcutsRefused = "デスクトップがショートカットの登録を受け付けませんでした。";

// A text and what it is about, in full-width brackets: "gsettings が失敗しました（detail）", and an
// action's name with its keys in the lists the shortcut offers show: "出力ウィンドウを表示（⌃⌘W）".
inline std::string withDetail(std::string_view text, std::string_view detail) {
    return std::string(text) + "（" + std::string(detail) + "）";
}

}  // namespace panecast::wayland::texts
