/*
 * Turns a session state and its two payload enums into log names, panel text and user guidance. A
 * state is a kind plus one raw byte, and that byte means a different enum for each kind, so the
 * text functions read it through permission() and recoveryReason(), which check the kind first.
 * The stream operators build on description() and rawValue(). Nothing here changes a state.
 */
#include "session/CaptureSessionState.h"

#include "session/SessionTexts.h"

namespace panecast {

std::string_view rawValue(ScreenRecordingPermission permission) {
    switch (permission) {
        case ScreenRecordingPermission::notDetermined: return "notDetermined";
        case ScreenRecordingPermission::granted: return "granted";
        case ScreenRecordingPermission::denied: return "denied";
        case ScreenRecordingPermission::revoked: return "revoked";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new enumerator is not handled.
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

// The kind must be checked before the cast, because the same byte reads differently elsewhere:
// payload 2 is denied here but streamStopped in recoveryReason().
std::optional<ScreenRecordingPermission> CaptureSessionState::permission() const {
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
            // The dereference relies on this case matching the kind that permission() tests. Only
            // revoked has its own text; the other three values share one.
            return *permission() == ScreenRecordingPermission::revoked ? texts::permissionRevoked
                                                                       : texts::permissionRequired;
        case Kind::recoveryRequired:
            switch (*recoveryReason()) {
                case CaptureRecoveryReason::sourceUnavailable: return texts::sourceUnavailable;
                case CaptureRecoveryReason::switchFailed: return texts::switchFailed;
                case CaptureRecoveryReason::streamStopped: return texts::streamStopped;
            }
            // Leaves the outer switch for a reason that matches no enumerator, which then yields
            // the empty string.
            break;
        case Kind::stopped: return texts::stopped;
        case Kind::starting: return texts::starting;
        case Kind::running: return texts::running;
        case Kind::switching: return texts::switching;
        case Kind::waitingForSource: return texts::waitingForSource;
        case Kind::stopping: return texts::stopping;
    }
    return "";
}

// Both payload kinds count as not live, so once a stream interruption has moved the session to
// recoveryRequired, a further captureStreamDidStop() returns early.
bool CaptureSessionState::isLive() const {
    return kind_ == Kind::starting || kind_ == Kind::running || kind_ == Kind::switching ||
           kind_ == Kind::waitingForSource;
}

bool CaptureSessionState::isBusy() const { return isLive() || kind_ == Kind::stopping; }

// The payload goes in parentheses after the kind, so a stopped stream gives
// "recoveryRequired(streamStopped)".
std::string CaptureSessionState::description() const {
    switch (kind_) {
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

// At most one of the two payloads is present, so the order of the checks does not affect the
// result.
std::optional<std::string> recoveryGuidance(const CaptureSessionState& state) {
    if (auto p = state.permission()) {
        switch (*p) {
            case ScreenRecordingPermission::notDetermined: return texts::permissionNotDeterminedGuidance;
            case ScreenRecordingPermission::granted: return std::nullopt;
            case ScreenRecordingPermission::denied: return texts::permissionDeniedGuidance;
            case ScreenRecordingPermission::revoked: return texts::permissionRevokedGuidance;
        }
    }
    if (auto r = state.recoveryReason()) {
        switch (*r) {
            case CaptureRecoveryReason::sourceUnavailable: return texts::sourceUnavailableGuidance;
            // Shares its guidance with streamStopped, although statusMessage() words the two
            // differently.
            case CaptureRecoveryReason::switchFailed:
            case CaptureRecoveryReason::streamStopped: return texts::streamStoppedGuidance;
        }
    }
    // Kinds without a payload skip both blocks and end here.
    return std::nullopt;
}

}  // namespace panecast
