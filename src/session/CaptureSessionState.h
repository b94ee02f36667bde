#pragma once
// The state of a sharing session, as the controller publishes it and the panel shows it, and the
// two payloads that say why a session is not running: the screen-recording permission and the
// reason a recovery is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace panecast {

enum class ScreenRecordingPermission { notDetermined, granted, denied, revoked };
enum class CaptureRecoveryReason { sourceUnavailable, switchFailed, streamStopped };

std::string_view rawValue(ScreenRecordingPermission permission);
std::string_view rawValue(CaptureRecoveryReason reason);

class CaptureSessionState {
public:
    enum class Kind : std::uint8_t {
        permissionRequired,
        recoveryRequired,
        stopped,
        starting,
        running,
        switching,
        waitingForSource,
        stopping,
    };

    static CaptureSessionState permissionRequired(ScreenRecordingPermission permission) {
        return CaptureSessionState(Kind::permissionRequired, static_cast<std::uint8_t>(permission));
    }
    static CaptureSessionState recoveryRequired(CaptureRecoveryReason reason) {
        return CaptureSessionState(Kind::recoveryRequired, static_cast<std::uint8_t>(reason));
    }
    static CaptureSessionState stopped() { return CaptureSessionState(Kind::stopped); }
    static CaptureSessionState starting() { return CaptureSessionState(Kind::starting); }
    static CaptureSessionState running() { return CaptureSessionState(Kind::running); }
    static CaptureSessionState switching() { return CaptureSessionState(Kind::switching); }
    static CaptureSessionState waitingForSource() { return CaptureSessionState(Kind::waitingForSource); }
    static CaptureSessionState stopping() { return CaptureSessionState(Kind::stopping); }

    // The session starts in `stopped`.
    CaptureSessionState() : CaptureSessionState(Kind::stopped) {}

    Kind kind() const { return kind_; }
    // The payload of `permissionRequired`; absent for every other case.
    std::optional<ScreenRecordingPermission> permission() const;
    // The payload of `recoveryRequired`; absent for every other case.
    std::optional<CaptureRecoveryReason> recoveryReason() const;

    // The fixed text the panel shows for the state.
    std::string statusMessage() const;

    // starting, running, switching, waitingForSource: a session is under way.
    bool isLive() const;
    // The live states and stopping: start() is refused.
    bool isBusy() const;
    // stopped, every permissionRequired and every recoveryRequired: stop() is refused.
    bool isIdle() const { return !isBusy(); }

    // "running", "permissionRequired(denied)", ...
    std::string description() const;

    friend bool operator==(const CaptureSessionState&, const CaptureSessionState&) = default;

private:
    explicit CaptureSessionState(Kind kind, std::uint8_t payload = 0) : kind_(kind), payload_(payload) {}
    Kind kind_;
    std::uint8_t payload_;  // 0 unless the case carries one
};

std::ostream& operator<<(std::ostream& os, const CaptureSessionState& state);
std::ostream& operator<<(std::ostream& os, ScreenRecordingPermission permission);
std::ostream& operator<<(std::ostream& os, CaptureRecoveryReason reason);

// What the panel tells the user to do in a state; absent where there is nothing to do.
std::optional<std::string> recoveryGuidance(const CaptureSessionState& state);

}  // namespace panecast

template <>
struct std::hash<panecast::CaptureSessionState> {
    std::size_t operator()(const panecast::CaptureSessionState& s) const noexcept {
        auto payload = s.permission() ? static_cast<int>(*s.permission())
                                      : (s.recoveryReason() ? static_cast<int>(*s.recoveryReason()) : 0);
        return std::hash<int>()(static_cast<int>(s.kind()) * 16 + payload);
    }
};
