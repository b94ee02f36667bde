#pragma once
// Calls of desktop-portal methods that answer through a Request object: the Response is
// subscribed on the path the portal will give the request before the method is called (so no
// answer can slip past), believed only from the portal's own unique name on that path, and
// delivered once on the main thread. Shared by the portal clients; the bus is a parameter so
// tests can run them against a portal of their own on a private bus.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>

#include "support/PlatformError.h"

namespace panecast::wayland {

inline constexpr const char* kPortalErrorDomain = "panecast.ScreenCastPortal";
enum class PortalError : std::int64_t {
    unavailable = 1,  // no portal, or no such interface
    cancelled = 2,    // the user closed the portal's dialog without agreeing
    failed = 3,       // the portal answered with an error
    closed = 4,       // the session was closed (by the user, the desktop or the portal leaving)
};
PlatformError portalError(PortalError error, std::string message);

// Receives one D-Bus signal in a slot (QtDBus delivers signals to slots only).
class PortalSignalWatcher final : public QObject {
    Q_OBJECT
public:
    explicit PortalSignalWatcher(std::function<void(const QDBusMessage&)> handler) : handler_(std::move(handler)) {}
public Q_SLOTS:
    void onSignal(const QDBusMessage& message) {
        if (handler_) handler_(message);
    }

private:
    std::function<void(const QDBusMessage&)> handler_;
};

// The unique name that owns the portal's well-known name now; empty when none does.
QString portalOwner(const QDBusConnection& bus);

// A fresh handle token, unguessable by other clients.
std::string freshHandleToken(std::uint64_t serial);

// Calls `method` of `interface` on the portal owned by `owner`, with `arguments` followed by
// `options` (a handle_token is added), and gives `then` the Response's results, or the error
// (cancelled for response 1, failed for any other refusal or a failed call).
void callPortalRequest(QDBusConnection bus, const QString& owner, const QString& interface, const QString& method,
                       QList<QVariant> arguments, QVariantMap options, std::uint64_t serial,
                       std::function<void(Result<QVariantMap>)> then);

// A session handle in a CreateSession Response: a string, or an object path on some portals.
QString sessionHandleOf(const QVariantMap& results);

}  // namespace panecast::wayland
