#pragma once
// A client of org.freedesktop.portal.ScreenCast on the session bus: one call runs a session's
// whole opening (CreateSession, SelectSources, Start, OpenPipeWireRemote), answering once, on
// the main thread, with the streams the user granted and the PipeWire socket to read them on.
//
// Every Request's Response is awaited on the path the portal will give it, subscribed before
// the call is made, and believed only from the portal's own unique name.

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/PlatformError.h"
#include "wayland/PortalCall.h"
#include "wayland/ScreenCastMonitors.h"

namespace panecast::wayland {

// What the portal offers, read from its properties.
struct PortalCapabilities {
    std::uint32_t version = 0;
    std::uint32_t sourceTypes = 0;  // 1 monitor, 2 window, 4 virtual
    std::uint32_t cursorModes = 0;  // 1 hidden, 2 embedded, 4 metadata
};

// Source types and cursor modes as the portal numbers them.
inline constexpr std::uint32_t kSourceMonitor = 1;
inline constexpr std::uint32_t kSourceWindow = 2;
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;

struct ScreenCastRequest {
    std::uint32_t sourceTypes = kSourceMonitor;
    bool multiple = true;
    std::uint32_t cursorMode = kCursorMetadata;
    bool persist = true;  // persist_mode 2: until revoked
    std::optional<std::string> restoreToken;
};

struct ScreenCastGrant {
    QString sessionHandle;
    std::vector<PortalStreamInfo> streams;
    std::optional<std::string> restoreToken;
    int pipeWireFd = -1;  // owned by the receiver
};

class ScreenCastPortal final {
public:
    ScreenCastPortal();
    ~ScreenCastPortal();

    // The portal's ScreenCast properties; absent when there is no portal with that interface.
    // Synchronous (one round trip, a short timeout); used at start to choose the backend.
    static std::optional<PortalCapabilities> probe();

    // Opens a session; `done` runs once on the main thread. A cancelled chooser answers
    // PortalError::cancelled.
    void open(ScreenCastRequest request, std::function<void(Result<ScreenCastGrant>)> done);

    // Tells `closed` when the portal closes the session (the user stopped sharing from the
    // desktop's indicator, or the portal went away).
    void watchSession(const QString& sessionHandle, std::function<void()> closed);
    // Closes a session we opened; its streams end.
    void closeSession(const QString& sessionHandle);

private:
    struct Opening;
    void request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                 std::function<void(Result<QVariantMap>)> then);
    void step(std::shared_ptr<Opening> opening);

    std::uint64_t serial_ = 0;
    std::vector<std::unique_ptr<PortalSignalWatcher>> watches_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace panecast::wayland
