/*
 * Talks to the desktop portal over the session bus and turns its signal-based answers into
 * callbacks. open() makes one shared Opening and hands it to step(), which issues the call for the
 * current stage; each answer stores what it brought, raises the stage and calls step() again until
 * the PipeWire descriptor arrives. Stages 0 to 2 go through request(), where a PendingRequest
 * waits for the Response signal, while stage 3 is a plain method call answered by its reply. The
 * callbacks of an opening hold a weak copy of alive_, so an answer that arrives after the portal
 * object is gone does not touch it.
 */
#include "wayland/ScreenCastPortal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "support/Log.h"
#include "wayland/PortalRequest.h"

namespace panecast::wayland {

namespace {

constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

const Logger& portalLog() {
    static const Logger logger("com.fernquay.panecast", "portal");
    return logger;
}

// The random device is built on the first call and reused afterwards.
std::uint32_t randomWord() {
    static std::random_device device;
    return device();
}

// The unique bus name (of the form ":1.42") that holds the portal's well-known name right now, or
// an empty string when nobody does. It is asked for anew each time, because a restarted portal
// comes back under another unique name.
QString portalOwner() {
    auto* interface = QDBusConnection::sessionBus().interface();
    if (!interface) return {};
    auto reply = interface->serviceOwner(QString::fromLatin1(kPortalService));
    return reply.isValid() ? reply.value() : QString();
}

// "position" and "size" arrive as (ii) structures inside the a{sv}.
std::optional<std::pair<int, int>> intPair(const QVariant& value) {
    // A key missing from the properties gives an invalid QVariant, which ends here as "absent".
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    // Must stay const: that selects the reading overloads of beginStructure(), where a non-const
    // QDBusArgument would start writing.
    const QDBusArgument argument = value.value<QDBusArgument>();
    int a = 0, b = 0;
    argument.beginStructure();
    argument >> a >> b;
    argument.endStructure();
    return std::pair{a, b};
}

// Reads an array of (node, properties) structures. Every begin call needs its matching end call,
// or the next element is read from the wrong place.
std::vector<PortalStreamInfo> decodeStreams(const QVariant& value) {
    std::vector<PortalStreamInfo> streams;
    if (!value.canConvert<QDBusArgument>()) return streams;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        PortalStreamInfo info;
        QVariantMap properties;
        argument.beginStructure();
        argument >> info.nodeID >> properties;
        argument.endStructure();
        auto position = intPair(properties.value(QStringLiteral("position")));
        auto size = intPair(properties.value(QStringLiteral("size")));
        // The size decides whether there is an area: position (1920, 0) with size (2560, 1440)
        // gives Rect(1920, 0, 2560, 1440), a missing position counts as (0, 0), and a size of (0,
        // 0) leaves the area absent.
        if (size && size->first > 0 && size->second > 0) {
            const auto origin = position.value_or(std::pair{0, 0});
            info.area = Rect(origin.first, origin.second, size->first, size->second);
        }
        // A stream without this key keeps the default of 1, a monitor.
        if (properties.contains(QStringLiteral("source_type")))
            info.sourceType = properties.value(QStringLiteral("source_type")).toUInt();
        streams.push_back(info);
    }
    argument.endArray();
    return streams;
}

}  // namespace

// Callers tell the cases apart by domain and code together; a cancelled chooser is this domain
// with code 2.
PlatformError portalError(PortalError error, std::string message) {
    return PlatformError{kPortalErrorDomain, static_cast<std::int64_t>(error), std::move(message)};
}

// State of one open(), shared by the callbacks of its steps. The stage counts 0 CreateSession, 1
// SelectSources, 2 Start, 3 OpenPipeWireRemote, and the grant fills up along the way.
struct ScreenCastPortal::Opening {
    ScreenCastRequest request;
    std::function<void(Result<ScreenCastGrant>)> done;
    int stage = 0;
    ScreenCastGrant grant;
};

ScreenCastPortal::ScreenCastPortal() = default;

// alive_ goes away with the object, and the weak copies held by pending answers expire with it.
ScreenCastPortal::~ScreenCastPortal() { *alive_ = false; }

// Blocks the calling thread for up to ten seconds. The call is addressed to the well-known name so
// that the bus can start the portal; the later calls go to the unique name, which starts nothing.
std::optional<PortalCapabilities> ScreenCastPortal::probe() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                       QString::fromLatin1(kPortalPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << QString::fromLatin1(kScreenCastInterface);
    // Activating the portal takes a moment on a fresh session.
    QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    // A reply without a version means no usable ScreenCast interface. The two masks below simply
    // become 0 when missing.
    if (!properties.contains(QStringLiteral("version"))) return std::nullopt;
    PortalCapabilities c;
    c.version = properties.value(QStringLiteral("version")).toUInt();
    c.sourceTypes = properties.value(QStringLiteral("AvailableSourceTypes")).toUInt();
    c.cursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
    return c;
}

namespace {

// One portal Request: subscribed to its Response before the method is called; ends once.
struct PendingRequest : std::enable_shared_from_this<PendingRequest> {
    std::function<void(Result<QVariantMap>)> then;
    std::unique_ptr<PortalSignalWatcher> watcher;
    QString owner;
    // The path subscribed at present. Disconnecting has to name the same owner and path as
    // connecting did.
    QString path;
    bool finished = false;

    // Runs once with the predicted path, and again if the portal's reply names another one; the
    // old subscription is dropped first, so one path is listened to at a time. The request must
    // already be owned by a shared_ptr, as shared_from_this() requires.
    void subscribe(const QString& onPath) {
        if (watcher) {
            QDBusConnection::sessionBus().disconnect(owner, path, QString::fromLatin1(kRequestInterface),
                                                     QStringLiteral("Response"), watcher.get(),
                                                     SLOT(onSignal(QDBusMessage)));
            watcher.release()->deleteLater();
        }
        path = onPath;
        // The watcher keeps the request alive until it ends (finish() lets the watcher go).
        watcher = std::make_unique<PortalSignalWatcher>(
            [self = shared_from_this()](const QDBusMessage& message) { self->onResponse(message); });
        // Matching on the unique name: a signal that merely claims the well-known name is not
        // delivered, and onResponse() checks again.
        QDBusConnection::sessionBus().connect(owner, path, QString::fromLatin1(kRequestInterface),
                                              QStringLiteral("Response"), watcher.get(),
                                              SLOT(onSignal(QDBusMessage)));
    }

    // Handles a signal holding a response code and a result map. A message from elsewhere is
    // dropped without finishing, so the real Response can still arrive.
    void onResponse(const QDBusMessage& message) {
        if (!isResponseForRequest(message.service().toStdString(), message.path().toStdString(), owner.toStdString(),
                                  path.toStdString())) {
            portalLog().error("ignored a portal Response from another sender or path");
            return;
        }
        const auto args = message.arguments();
        // Checked before at(0) and at(1), which need both arguments to be there.
        if (args.size() < 2) return finish(portalError(PortalError::failed, "malformed Response"));
        const QVariantMap results = qdbus_cast<QVariantMap>(args.at(1));
        switch (portalResponse(args.at(0).toUInt())) {
            case PortalResponse::success: return finish(results);
            case PortalResponse::cancelled: return finish(portalError(PortalError::cancelled, "the user cancelled"));
            case PortalResponse::failed: return finish(portalError(PortalError::failed, "the portal refused"));
        }
    }

    // The single way out of a request, reached from the Response or from a failed method call;
    // whichever comes first wins and later ones are ignored. Letting the watcher go also breaks
    // the ownership cycle between it and the request.
    void finish(Result<QVariantMap> result) {
        if (finished) return;
        finished = true;
        if (watcher) {
            QDBusConnection::sessionBus().disconnect(owner, path, QString::fromLatin1(kRequestInterface),
                                                     QStringLiteral("Response"), watcher.get(),
                                                     SLOT(onSignal(QDBusMessage)));
            // It may be the caller right now.
            watcher.release()->deleteLater();
        }
        // Moved into a local, so the callback and what it captured are freed on return, even
        // though the watcher awaiting deletion still holds the request.
        auto done = std::move(then);
        if (done) done(std::move(result));
    }
};

}  // namespace

// Makes one portal call whose real answer is a Response signal. The method's own reply only
// confirms the request path or reports an error.
void ScreenCastPortal::request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                               std::function<void(Result<QVariantMap>)> then) {
    auto bus = QDBusConnection::sessionBus();
    const QString owner = portalOwner();
    // Here the callback runs before request() returns, so callers must have their state in place
    // before they call.
    if (owner.isEmpty()) {
        then(portalError(PortalError::unavailable, "the desktop portal is not on the session bus"));
        return;
    }
    // The serial rises with every token: on a fresh object CreateSession uses 1 for the session
    // token and 2 for the request, SelectSources then 3 and Start 4.
    const std::string token = makeHandleToken(++serial_, randomWord());
    options.insert(QStringLiteral("handle_token"), QString::fromStdString(token));
    auto pending = std::make_shared<PendingRequest>();
    pending->then = std::move(then);
    pending->owner = owner;
    // Subscribed before the call goes out, since the portal may send the Response as soon as it
    // has the request, and a signal nobody listens for is lost.
    pending->subscribe(QString::fromStdString(requestPath(bus.baseService().toStdString(), token)));

    QDBusMessage call = QDBusMessage::createMethodCall(owner, QString::fromLatin1(kPortalPath),
                                                       QString::fromLatin1(kScreenCastInterface), method);
    // The portal's methods take the options map as their last argument.
    arguments.append(options);
    call.setArguments(arguments);
    // The 30 seconds limit only the method's reply. The Response has no time limit here, so the
    // user can take as long as needed in the chooser.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 30000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [pending](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        // After an error reply no Response is expected, so the request ends here. If a Response
        // has already ended it, finish() does nothing.
        if (reply.isError()) {
            pending->finish(portalError(PortalError::failed, reply.error().message().toStdString()));
            return;
        }
        // Portals before version 0.9 chose the path themselves.
        if (!pending->finished && reply.value().path() != pending->path) pending->subscribe(reply.value().path());
    });
}

// May answer through `done` before returning, when the portal is not on the bus.
void ScreenCastPortal::open(ScreenCastRequest request, std::function<void(Result<ScreenCastGrant>)> done) {
    auto opening = std::make_shared<Opening>();
    opening->request = std::move(request);
    opening->done = std::move(done);
    step(opening);
}

// Issues the call for the current stage. The callbacks share the Opening, which keeps it alive
// between steps.
void ScreenCastPortal::step(std::shared_ptr<Opening> o) {
    std::weak_ptr<bool> alive = alive_;
    // `done` is moved out before it runs, so it cannot be called a second time.
    auto fail = [o](const PlatformError& e) {
        auto done = std::move(o->done);
        if (done) done(e);
    };
    // Common continuation of stages 0 to 2: take what the stage brought, then advance.
    auto next = [this, o, alive, fail](Result<QVariantMap> r) {
        // Has to come before anything that uses `this`.
        if (alive.expired()) return;
        if (!r.ok()) {
            // A session that was made is of no use any more.
            if (!o->grant.sessionHandle.isEmpty()) closeSession(o->grant.sessionHandle);
            fail(r.error());
            return;
        }
        // Stage 1 has no branch because SelectSources returns nothing that is needed later.
        if (o->stage == 0) {
            o->grant.sessionHandle = r.value().value(QStringLiteral("session_handle")).toString();
            if (o->grant.sessionHandle.isEmpty()) {
                // Some portals give the handle as an object path.
                o->grant.sessionHandle =
                    qvariant_cast<QDBusObjectPath>(r.value().value(QStringLiteral("session_handle"))).path();
            }
            if (o->grant.sessionHandle.isEmpty()) return fail(portalError(PortalError::failed, "no session handle"));
        } else if (o->stage == 2) {
            o->grant.streams = decodeStreams(r.value().value(QStringLiteral("streams")));
            if (r.value().contains(QStringLiteral("restore_token")))
                o->grant.restoreToken = r.value().value(QStringLiteral("restore_token")).toString().toStdString();
        }
        ++o->stage;
        step(o);
    };
    // At stage 0 there is no handle yet; "/" is a valid object path to build the object with and
    // is not sent, since CreateSession does not take a session.
    const QDBusObjectPath session(o->grant.sessionHandle.isEmpty() ? QStringLiteral("/") : o->grant.sessionHandle);
    switch (o->stage) {
        case 0: {
            QVariantMap options;
            options.insert(QStringLiteral("session_handle_token"),
                           QString::fromStdString(makeHandleToken(++serial_, randomWord())));
            request(QStringLiteral("CreateSession"), {}, options, next);
            return;
        }
        case 1: {
            QVariantMap options;
            // The values are wrapped explicitly as uint because the portal expects D-Bus type u
            // for them.
            options.insert(QStringLiteral("types"), QVariant::fromValue<uint>(o->request.sourceTypes));
            options.insert(QStringLiteral("multiple"), o->request.multiple);
            // A cursor mode of 0 leaves the option out, so the portal's own default applies.
            if (o->request.cursorMode) options.insert(QStringLiteral("cursor_mode"), QVariant::fromValue<uint>(o->request.cursorMode));
            if (o->request.persist) options.insert(QStringLiteral("persist_mode"), QVariant::fromValue<uint>(2));
            if (o->request.restoreToken)
                options.insert(QStringLiteral("restore_token"), QString::fromStdString(*o->request.restoreToken));
            request(QStringLiteral("SelectSources"), {QVariant::fromValue(session)}, options, next);
            return;
        }
        case 2:
            request(QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {}, next);
            return;
        // OpenPipeWireRemote has no Request object: the descriptor is in the method's reply, so
        // this stage does not use request() or `next`.
        case 3: {
            const QString owner = portalOwner();
            QDBusMessage call = QDBusMessage::createMethodCall(owner, QString::fromLatin1(kPortalPath),
                                                               QString::fromLatin1(kScreenCastInterface),
                                                               QStringLiteral("OpenPipeWireRemote"));
            call.setArguments({QVariant::fromValue(session), QVariantMap()});
            auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 30000));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [this, o, alive, fail](QDBusPendingCallWatcher* w) {
                                 w->deleteLater();
                                 if (alive.expired()) return;
                                 QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                                 // The session is already running at this point, so a failure has
                                 // to close it as well as report.
                                 if (reply.isError() || !reply.value().isValid()) {
                                     closeSession(o->grant.sessionHandle);
                                     return fail(portalError(PortalError::failed, "no PipeWire remote"));
                                 }
                                 // The descriptor object closes its own copy.
                                 o->grant.pipeWireFd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
                                 // The duplicate was asked for with a floor of 3, clear of the
                                 // standard streams, and with close-on-exec set. It passes to the
                                 // receiver along with the grant.
                                 auto done = std::move(o->done);
                                 if (done) done(std::move(o->grant));
                             });
            return;
        }
        default:
            return;
    }
}

// The owner is fixed when the watch starts, and the handler compares sender and path with it
// again. The watcher stays in watches_ for the life of this object, so `closed` must not assume
// that its own target still exists.
void ScreenCastPortal::watchSession(const QString& sessionHandle, std::function<void()> closed) {
    const QString owner = portalOwner();
    auto watcher = std::make_unique<PortalSignalWatcher>(
        [owner, sessionHandle, closed = std::move(closed)](const QDBusMessage& message) {
            if (message.service() != owner || message.path() != sessionHandle) return;
            closed();
        });
    QDBusConnection::sessionBus().connect(owner, sessionHandle, QString::fromLatin1(kSessionInterface),
                                          QStringLiteral("Closed"), watcher.get(), SLOT(onSignal(QDBusMessage)));
    watches_.push_back(std::move(watcher));
}

// Does not wait for the reply. An empty handle is ignored, so callers need not check for it.
void ScreenCastPortal::closeSession(const QString& sessionHandle) {
    if (sessionHandle.isEmpty()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(portalOwner(), sessionHandle, QString::fromLatin1(kSessionInterface),
                                                       QStringLiteral("Close"));
    QDBusConnection::sessionBus().asyncCall(call);
}

}  // namespace panecast::wayland
