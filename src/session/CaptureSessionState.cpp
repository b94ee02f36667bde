/*
 * Gives the session state and its two payload enums their names, their Japanese panel texts and
 * the live and busy tests. A state is a kind plus one payload byte, which permission() and
 * recoveryReason() turn back into an enum after checking the kind. The text functions go through
 * those two accessors, and the stream operators build on description() and rawValue(). A new
 * enumerator therefore needs a case in each switch over its enum.
 */
#include "session/CaptureSessionState.h"

namespace panecast {

std::string_view rawValue(ScreenRecordingPermission permission) {
    switch (permission) {
        case ScreenRecordingPermission::notDetermined: return "notDetermined";
        case ScreenRecordingPermission::granted: return "granted";
        case ScreenRecordingPermission::denied: return "denied";
        case ScreenRecordingPermission::revoked: return "revoked";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that warn about unhandled enumerators can point out a new one.
    return "notDetermined";
}

std::string_view rawValue(CaptureRecoveryReason reason) {
    switch (reason) {
        case CaptureRecoveryReason::sourceUnavailable: return "sourceUnavailable";
        case CaptureRecoveryReason::switchFailed: return "switchFailed";
        case CaptureRecoveryReason::streamStopped: return "streamStopped";
    }
    return "sourceUnavailable";
}

std::optional<ScreenRecordingPermission> CaptureSessionState::permission() const {
    // The byte means nothing without the kind: 1 is `granted` here but `switchFailed` for a
    // recovery, and the 0 of a plain state such as `stopped` would read as `notDetermined`.
    if (kind_ != Kind::permissionRequired) return std::nullopt;
    return static_cast<ScreenRecordingPermission>(payload_);
}

std::optional<CaptureRecoveryReason> CaptureSessionState::recoveryReason() const {
    if (kind_ != Kind::recoveryRequired) return std::nullopt;
    return static_cast<CaptureRecoveryReason>(payload_);
}

std::string CaptureSessionState::statusMessage() const {
    switch (kind_) {
        case Kind::permissionRequired:
            // The dereference relies on permission() having a value for exactly this kind. Only
            // `revoked` has its own text.
            return *permission() == ScreenRecordingPermission::revoked ? "画面収録の許可が取り消されました"
                                                                       : "画面収録の許可が必要です";
        case Kind::recoveryRequired:
            switch (*recoveryReason()) {
                case CaptureRecoveryReason::sourceUnavailable: return "利用可能な共有ソースがありません";
                case CaptureRecoveryReason::switchFailed: return "共有ソースの切替に失敗しました";
                case CaptureRecoveryReason::streamStopped: return "画面共有が停止しました";
            }
            // Taken only if the reason matches no enumerator; the result is then the empty string
            // below.
            break;
        case Kind::stopped: return "停止中";
        case Kind::starting: return "開始中…";
        case Kind::running: return "稼働中";
        case Kind::switching: return "切替中…";
        case Kind::waitingForSource: return "ソース待ち";
        case Kind::stopping: return "停止処理中…";
    }
    return "";
}

// `stopping` is left out, so code that tests for a live session before switching sources does
// nothing once a stop is under way.
bool CaptureSessionState::isLive() const {
    return kind_ == Kind::starting || kind_ == Kind::running || kind_ == Kind::switching ||
           kind_ == Kind::waitingForSource;
}

bool CaptureSessionState::isBusy() const { return isLive() || kind_ == Kind::stopping; }

std::string CaptureSessionState::description() const {
    switch (kind_) {
        // The string_view is converted first because a literal and a string_view cannot be joined
        // with +.
        case Kind::permissionRequired: return "permissionRequired(" + std::string(rawValue(*permission())) + ")";
        case Kind::recoveryRequired: return "recoveryRequired(" + std::string(rawValue(*recoveryReason())) + ")";
        case Kind::stopped: return "stopped";
        case Kind::starting: return "starting";
        case Kind::running: return "running";
        case Kind::switching: return "switching";
        case Kind::waitingForSource: return "waitingForSource";
        case Kind::stopping: return "stopping";
    }
    return "stopped";
}

std::ostream& operator<<(std::ostream& os, const CaptureSessionState& state) { return os << state.description(); }
std::ostream& operator<<(std::ostream& os, ScreenRecordingPermission permission) {
    return os << rawValue(permission);
}
std::ostream& operator<<(std::ostream& os, CaptureRecoveryReason reason) { return os << rawValue(reason); }

// A state carries at most one payload, so at most one of the two blocks applies. States without a
// payload, and `granted`, give no guidance.
std::optional<std::string> recoveryGuidance(const CaptureSessionState& state) {
    if (auto p = state.permission()) {
        switch (*p) {
            case ScreenRecordingPermission::notDetermined:
                return "開始または再試行すると、macOS の画面収録許可を確認できます。";
            case ScreenRecordingPermission::granted: return std::nullopt;
            case ScreenRecordingPermission::denied: return "システム設定で画面収録を許可してから再試行してください。";
            case ScreenRecordingPermission::revoked:
                return "出力を安全に停止しました。画面収録を再許可してから再試行してください。";
        }
    }
    if (auto r = state.recoveryReason()) {
        switch (*r) {
            case CaptureRecoveryReason::sourceUnavailable:
                return "出力を安全に停止しました。ソースを確認して再試行してください。";
            case CaptureRecoveryReason::switchFailed:
            case CaptureRecoveryReason::streamStopped: return "古い映像を消して安全に停止しました。再試行してください。";
        }
    }
    return std::nullopt;
}

}  // namespace panecast
