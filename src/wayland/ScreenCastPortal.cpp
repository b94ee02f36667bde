/*
 * Opens ScreenCast sessions through the desktop portal as a chain of asynchronous calls. open()
 * creates an Opening that the callbacks share, and step() sends the call for its current stage:
 * CreateSession, SelectSources, Start, then OpenPipeWireRemote. Each successful Response stores
 * what it brought, advances the stage and enters step() again; a failure closes the session, if
 * there is one, and reports the error. The first three calls go through request() and answer by a
 * Response, while the last one answers in its own reply. Callbacks hold a weak reference to
 * alive_, so they do nothing once the ScreenCastPortal is gone.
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
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";


// "position" and "size" arrive as (ii) structures inside the a{sv}.
std::optional<std::pair<int, int>> intPair(const QVariant& value) {
    // Compound D-Bus values inside a variant arrive as a QDBusArgument still to be read. A missing
    // property is an invalid QVariant and ends here too.
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    int a = 0, b = 0;
    argument.beginStructure();
    argument >> a >> b;
    argument.endStructure();
    return std::pair{a, b};
}

// Reads an array of (node, properties) structures. The begin and end calls must mirror that
// nesting, and the fields must be read in the order sent.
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
        // A size without a position is placed at the origin (0, 0). Without a positive size the
        // area stays absent, and numberMonitors() falls back to the node for the key.
        if (size && size->first > 0 && size->second > 0) {
            const auto origin = position.value_or(std::pair{0, 0});
            info.area = Rect(origin.first, origin.second, size->first, size->second);
        }
        if (properties.contains(QStringLiteral("source_type")))
            info.sourceType = properties.value(QStringLiteral("source_type")).toUInt();
        streams.push_back(info);
    }
    argument.endArray();
    return streams;
}

}  // namespace

// The state of one open() call, kept alive by the callbacks that capture it. Separate openings
// share nothing but the portal's serial counter.
struct ScreenCastPortal::Opening {
    ScreenCastRequest request;
    std::function<void(Result<ScreenCastGrant>)> done;
    // The call being made or awaited: 0 CreateSession, 1 SelectSources, 2 Start, 3
    // OpenPipeWireRemote. It moves on only after a successful Response.
    int stage = 0;
    ScreenCastGrant grant;
};

ScreenCastPortal::ScreenCastPortal() = default;

ScreenCastPortal::~ScreenCastPortal() { *alive_ = false; }

std::optional<PortalCapabilities> ScreenCastPortal::probe() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    // Addressed to the well-known name, so the bus can start the portal if it is not running.
    // portalOwner() only looks up a name that already has an owner.
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                       QString::fromLatin1(kPortalPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << QString::fromLatin1(kScreenCastInterface);
    // Activating the portal takes a moment on a fresh session.
    QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    // Without a version the interface counts as not offered. The two masks read below it become 0
    // when their property is missing.
    if (!properties.contains(QStringLiteral("version"))) return std::nullopt;
    PortalCapabilities c;
    c.version = properties.value(QStringLiteral("version")).toUInt();
    c.sourceTypes = properties.value(QStringLiteral("AvailableSourceTypes")).toUInt();
    c.cursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
    return c;
}

void ScreenCastPortal::request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                               std::function<void(Result<QVariantMap>)> then) {
    // The owner is looked up for each call, so a portal that has restarted under a new unique name
    // is found. With no owner, then runs before this returns.
    auto bus = QDBusConnection::sessionBus();
    callPortalRequest(bus, portalOwner(bus), QString::fromLatin1(kScreenCastInterface), method, std::move(arguments),
                      std::move(options), ++serial_, std::move(then));
}

void ScreenCastPortal::open(ScreenCastRequest request, std::function<void(Result<ScreenCastGrant>)> done) {
    auto opening = std::make_shared<Opening>();
    opening->request = std::move(request);
    opening->done = std::move(done);
    step(opening);
}

void ScreenCastPortal::step(std::shared_ptr<Opening> o) {
    // alive_ is the only strong reference, so this expires when the ScreenCastPortal is destroyed.
    // Callbacks must test it before they use this; after that they drop the answer and done is not
    // called.
    std::weak_ptr<bool> alive = alive_;
    auto fail = [o](const PlatformError& e) {
        auto done = std::move(o->done);
        if (done) done(e);
    };
    // Handles the Response of stages 0 to 2. The stage still names the call that was answered,
    // until it is incremented at the end. SelectSources brings nothing to store.
    auto next = [this, o, alive, fail](Result<QVariantMap> r) {
        if (alive.expired()) return;
        if (!r.ok()) {
            // A session that was made is of no use any more.
            if (!o->grant.sessionHandle.isEmpty()) closeSession(o->grant.sessionHandle);
            fail(r.error());
            return;
        }
        if (o->stage == 0) {
            o->grant.sessionHandle = sessionHandleOf(r.value());
            if (o->grant.sessionHandle.isEmpty()) return fail(portalError(PortalError::failed, "no session handle"));
        } else if (o->stage == 2) {
            o->grant.streams = decodeStreams(r.value().value(QStringLiteral("streams")));
            if (r.value().contains(QStringLiteral("restore_token")))
                o->grant.restoreToken = r.value().value(QStringLiteral("restore_token")).toString().toStdString();
        }
        ++o->stage;
        step(o);
    };
    // Before CreateSession has answered there is no handle; "/" keeps the object path valid and is
    // not sent at stage 0.
    const QDBusObjectPath session(o->grant.sessionHandle.isEmpty() ? QStringLiteral("/") : o->grant.sessionHandle);
    switch (o->stage) {
        case 0: {
            QVariantMap options;
            // Names the session, whereas the handle_token added by callPortalRequest() names the
            // request. Both draw on serial_: a first open() uses 1 for the session and 2 for the
            // CreateSession request.
            options.insert(QStringLiteral("session_handle_token"),
                           QString::fromStdString(freshHandleToken(++serial_)));
            request(QStringLiteral("CreateSession"), {}, options, next);
            return;
        }
        case 1: {
            QVariantMap options;
            // Given as uint on purpose: the portal expects an unsigned D-Bus type, and a plain int
            // would be sent as a signed one.
            options.insert(QStringLiteral("types"), QVariant::fromValue<uint>(o->request.sourceTypes));
            options.insert(QStringLiteral("multiple"), o->request.multiple);
            // A cursor mode of 0 leaves the option out, so the portal's default applies.
            if (o->request.cursorMode) options.insert(QStringLiteral("cursor_mode"), QVariant::fromValue<uint>(o->request.cursorMode));
            if (o->request.persist) options.insert(QStringLiteral("persist_mode"), QVariant::fromValue<uint>(2));
            if (o->request.restoreToken)
                options.insert(QStringLiteral("restore_token"), QString::fromStdString(*o->request.restoreToken));
            request(QStringLiteral("SelectSources"), {QVariant::fromValue(session)}, options, next);
            return;
        }
        case 2:
            // The empty string is the parent window, so the dialog belongs to no window of ours.
            // callPortalRequest() adds the options map as the last argument.
            request(QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {}, next);
            return;
        case 3: {
            // This method returns the descriptor directly and creates no Request, so it bypasses
            // request() and has to append its own, empty options map.
            const QString owner = portalOwner(QDBusConnection::sessionBus());
            QDBusMessage call = QDBusMessage::createMethodCall(owner, QString::fromLatin1(kPortalPath),
                                                               QString::fromLatin1(kScreenCastInterface),
                                                               QStringLiteral("OpenPipeWireRemote"));
            call.setArguments({QVariant::fromValue(session), QVariantMap()});
            auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 30000));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [this, o, alive, fail](QDBusPendingCallWatcher* w) {
                                 w->deleteLater();
                                 if (alive.expired()) return;
                                 // The descriptor is duplicated below because the reply's object
                                 // closes its own when this callback ends. The copy gets number 3
                                 // or higher, clear of the standard streams, and is not inherited
                                 // across exec.
                                 QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                                 if (reply.isError() || !reply.value().isValid()) {
                                     // The session is already running at this stage, so it is
                                     // closed before the failure is reported.
                                     closeSession(o->grant.sessionHandle);
                                     return fail(portalError(PortalError::failed, "no PipeWire remote"));
                                 }
                                 // The descriptor object closes its own copy.
                                 o->grant.pipeWireFd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
                                 auto done = std::move(o->done);
                                 if (done) done(std::move(o->grant));
                             });
            return;
        }
        default:
            return;
    }
}

void ScreenCastPortal::watchSession(const QString& sessionHandle, std::function<void()> closed) {
    const QString owner = portalOwner(QDBusConnection::sessionBus());
    auto watcher = std::make_unique<PortalSignalWatcher>(
        [owner, sessionHandle, closed = std::move(closed)](const QDBusMessage& message) {
            // Sender and path are checked again here, as onResponse() does for a Request. The
            // owner is the one found at the time of this call.
            if (message.service() != owner || message.path() != sessionHandle) return;
            closed();
        });
    QDBusConnection::sessionBus().connect(owner, sessionHandle, QString::fromLatin1(kSessionInterface),
                                          QStringLiteral("Closed"), watcher.get(), SLOT(onSignal(QDBusMessage)));
    // The watcher stays subscribed until this ScreenCastPortal is destroyed, so whatever closed
    // captures has to remain usable that long.
    watches_.push_back(std::move(watcher));
}

void ScreenCastPortal::closeSession(const QString& sessionHandle) {
    if (sessionHandle.isEmpty()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(portalOwner(QDBusConnection::sessionBus()), sessionHandle, QString::fromLatin1(kSessionInterface),
                                                       QStringLiteral("Close"));
    // The reply is not awaited, so a failure to close goes unnoticed and the caller is not held
    // up.
    QDBusConnection::sessionBus().asyncCall(call);
}

}  // namespace panecast::wayland
