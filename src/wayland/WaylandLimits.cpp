/*
 * Supplies the Japanese sentences that explain what a GNOME Wayland session cannot do, one per
 * field of DesktopLimits, without querying the desktop itself.
 */
#include "wayland/WaylandLimits.h"

namespace panecast::wayland {

DesktopLimits gnomeLimits(bool globalShortcutsPortal) {
    DesktopLimits limits;
    limits.focusedApplication = "GNOME（Wayland）では使えません。フォーカス中のアプリを他のアプリに知らせない仕組みです。";
    limits.hiddenMode = "Wayland では使えません。アプリが自分のウィンドウを画面の外へ動かせません。";
    limits.alwaysOnTop = "Wayland では使えません。アプリが自分のウィンドウを最前面に固定できません。";
    limits.borderOverlay = "GNOME（Wayland）では共有中のソースを枠で囲めません。";
    // With the portal present this field keeps its default, so the sentence appears just where
    // shortcuts need the manual route.
    if (!globalShortcutsPortal)
        limits.globalShortcuts = "この GNOME にはグローバルショートカットの仕組みがありません。GNOME の設定の"
                                 "キーボードショートカットに panecast --action を登録すると使えます。";
    limits.outputWindowOnSharedDisplay =
        "出力ウィンドウが共有中のディスプレイにあります。このままでは映像が入れ子になるため、出力ウィンドウを別の"
        "ディスプレイへ移動してください（ディスプレイが 1 台なら、ディスプレイではなくウィンドウを共有してください）。";
    return limits;
}

}  // namespace panecast::wayland
