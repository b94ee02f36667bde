/*
 * Sends one desktop-portal method call and turns its two-part answer, a method reply and a
 * Response signal, into a single callback. callPortalRequest() picks a token, subscribes a
 * PendingRequest to the path computed from it, and only then sends the call. The reply either
 * reports an error or names the request's path, while a Response accepted by onResponse() carries
 * the results. Both routes end in finish(), where the first outcome wins. With an empty owner
 * nothing is sent and the error is delivered before callPortalRequest() returns.
 */
#include "wayland/PortalCall.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <memory>
#include <random>

#include "support/Log.h"
#include "wayland/PortalRequest.h"

namespace panecast::wayland {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

const Logger& portalLog() {
    static const Logger logger("com.fernquay.panecast", "portal");
    return logger;
}

// One portal Request: subscribed to its Response before the method is called; ends once.
struct PendingRequest : std::enable_shared_from_this<PendingRequest> {
    explicit PendingRequest(QDBusConnection b) : bus(std::move(b)) {}

    QDBusConnection bus;
    std::function<void(Result<QVariantMap>)> then;
    std::unique_ptr<PortalSignalWatcher> watcher;
    QString owner;
    // The path subscribed now; it changes when the method's reply names another one.
    QString path;
    bool finished = false;

    void unsubscribe() {
        if (!watcher) return;
        // Has to name the same owner, path and slot that connect() got, which is why subscribe()
        // calls this before it overwrites path.
        bus.disconnect(owner, path, QString::fromLatin1(kRequestInterface), QStringLiteral("Response"), watcher.get(),
                       SLOT(onSignal(QDBusMessage)));
        // It may be the caller right now.
        watcher.release()->deleteLater();
    }

    void subscribe(const QString& onPath) {
        unsubscribe();
        path = onPath;
        // The watcher keeps the request alive until it ends (finish() lets the watcher go).
        watcher = std::make_unique<PortalSignalWatcher>(
            [self = shared_from_this()](const QDBusMessage& message) { self->onResponse(message); });
        // Matching on the unique name: a signal that merely claims the well-known name is not
        // delivered, and onResponse() checks again.
        bus.connect(owner, path, QString::fromLatin1(kRequestInterface), QStringLiteral("Response"), watcher.get(),
                    SLOT(onSignal(QDBusMessage)));
    }

    void onResponse(const QDBusMessage& message) {
        // A mismatch does not end the request: it goes on waiting for the real answer.
        if (!isResponseForRequest(message.service().toStdString(), message.path().toStdString(), owner.toStdString(),
                                  path.toStdString())) {
            portalLog().error("ignored a portal Response from another sender or path");
            return;
        }
        const auto args = message.arguments();
        // A Response carries a code and a map of results; with fewer than two arguments args.at(1)
        // would be out of range.
        if (args.size() < 2) return finish(portalError(PortalError::failed, "malformed Response"));
        const QVariantMap results = qdbus_cast<QVariantMap>(args.at(1));
        switch (portalResponse(args.at(0).toUInt())) {
            case PortalResponse::success: return finish(results);
            case PortalResponse::cancelled: return finish(portalError(PortalError::cancelled, "the user cancelled"));
            case PortalResponse::failed: return finish(portalError(PortalError::failed, "the portal refused"));
        }
    }

    void finish(Result<QVariantMap> result) {
        // The Response can arrive before the method's reply, and that reply can still be an error;
        // whichever comes second stops here.
        if (finished) return;
        finished = true;
        unsubscribe();
        auto done = std::move(then);
        if (done) done(std::move(result));
    }
};

}  // namespace

// The enum's number becomes the error code, so cancelled travels as 2 in the portal's domain.
PlatformError portalError(PortalError error, std::string message) {
    return PlatformError{kPortalErrorDomain, static_cast<std::int64_t>(error), std::move(message)};
}

QString portalOwner(const QDBusConnection& bus) {
    // Asks the bus daemon and waits for its answer. No bus interface, no owner and a failed lookup
    // all give an empty string, which callPortalRequest() reports as unavailable.
    auto* interface = bus.interface();
    if (!interface) return {};
    auto reply = interface->serviceOwner(QString::fromLatin1(kPortalService));
    return reply.isValid() ? reply.value() : QString();
}

std::string freshHandleToken(std::uint64_t serial) {
    // Each ScreenCastPortal counts its serials from 1, so two of them can pass the same serial;
    // the random part makes equal tokens unlikely even then.
    static std::random_device device;
    return makeHandleToken(serial, device());
}

void callPortalRequest(QDBusConnection bus, const QString& owner, const QString& interface, const QString& method,
                       QList<QVariant> arguments, QVariantMap options, std::uint64_t serial,
                       std::function<void(Result<QVariantMap>)> then) {
    if (owner.isEmpty()) {
        then(portalError(PortalError::unavailable, "the desktop portal is not on the session bus"));
        return;
    }
    const std::string token = freshHandleToken(serial);
    options.insert(QStringLiteral("handle_token"), QString::fromStdString(token));
    auto pending = std::make_shared<PendingRequest>(bus);
    pending->then = std::move(then);
    pending->owner = owner;
    pending->subscribe(QString::fromStdString(requestPath(bus.baseService().toStdString(), token)));

    QDBusMessage call = QDBusMessage::createMethodCall(owner, QString::fromLatin1(kPortalPath), interface, method);
    arguments.append(options);
    call.setArguments(arguments);
    // The 30 seconds limit only the method's reply. The Response has no time limit here, since it
    // may wait for the user to answer a dialog.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 30000));
    // Capturing pending keeps the request alive until the reply is in. If the Response came first,
    // the request is finished and must not subscribe again, as nothing would end that second
    // subscription.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [pending](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            pending->finish(portalError(PortalError::failed, reply.error().message().toStdString()));
            return;
        }
        // Portals before version 0.9 chose the path themselves.
        if (!pending->finished && reply.value().path() != pending->path) pending->subscribe(reply.value().path());
    });
}

QString sessionHandleOf(const QVariantMap& results) {
    // A missing key gives an empty string from both conversions; ScreenCastPortal::step() treats
    // that as a failed opening.
    const QVariant value = results.value(QStringLiteral("session_handle"));
    QString handle = value.toString();
    // Some portals give the handle as an object path.
    if (handle.isEmpty()) handle = qvariant_cast<QDBusObjectPath>(value).path();
    return handle;
}

}  // namespace panecast::wayland
