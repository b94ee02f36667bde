#pragma once
// Every text the session gives the views (the status line, the recovery guidance under it and
// the screen-recording permission alert), in one table, so they are read and checked together.

namespace panecast::texts {

// The status line, by the session's state.
inline constexpr const char* permissionRevoked = "画面収録の許可が取り消されました";
inline constexpr const char* permissionRequired = "画面収録の許可が必要です";
inline constexpr const char* sourceUnavailable = "利用可能な共有ソースがありません";
inline constexpr const char* switchFailed = "共有ソースの切替に失敗しました";
inline constexpr const char* streamStopped = "画面共有が停止しました";
inline constexpr const char* stopped = "停止中";
inline constexpr const char* starting = "開始中…";
inline constexpr const char* running = "稼働中";
inline constexpr const char* switching = "切替中…";
inline constexpr const char* waitingForSource = "ソース待ち";
inline constexpr const char* stopping = "停止処理中…";

// The recovery guidance.
inline constexpr const char* permissionNotDeterminedGuidance =
    "開始または再試行すると、macOS の画面収録許可を確認できます。";
inline constexpr const char* permissionDeniedGuidance = "システム設定で画面収録を許可してから再試行してください。";
inline constexpr const char* permissionRevokedGuidance =
    "出力を安全に停止しました。画面収録を再許可してから再試行してください。";
inline constexpr const char* sourceUnavailableGuidance = "出力を安全に停止しました。ソースを確認して再試行してください。";
inline constexpr const char* streamStoppedGuidance = "古い映像を消して安全に停止しました。再試行してください。";

// The permission alert: its message is the status line's permissionRevoked / permissionRequired.
inline constexpr const char* permissionAlertInformative =
    "panecast は画面を取り込んで共有ウィンドウとして表示します。\n"
    "「システム設定 > プライバシーとセキュリティ > 画面収録」で panecast を有効にしてください。";
inline constexpr const char* permissionAlertOpenSettings = "設定を開く";
inline constexpr const char* permissionAlertLater = "後で";

}  // namespace panecast::texts
