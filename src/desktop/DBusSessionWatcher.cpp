/*
 * Turns D-Bus signals from the screen saver and logind into session events. The constructor
 * subscribes on each connected bus and asks for the current values, which set the initial state
 * without reaching the sink. Later the lock slots pass their new value and the other source's
 * stored one to update(), which calls the sink only when the combined state changes; sleep and
 * wake go straight to the sink. The destructor undoes the subscriptions.
 */
#include "desktop/DBusSessionWatcher.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>

#include <cstdlib>

namespace panecast {

namespace {

constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kLockedHint = "LockedHint";

// A call that never starts a service by itself: asking must not launch a screen saver.
QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QList<QVariant>& args, int timeoutMs) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(args);
    m.setAutoStartService(false);
    // Blocks without running the event loop, so no slot of the watcher runs in the middle of a
    // query. A timeout comes back as an error message, which the callers tell by its type.
    return bus.call(m, QDBus::Block, timeoutMs);
}

}  // namespace

DBusSessionWatcher::DBusSessionWatcher(QDBusConnection sessionBus, QDBusConnection systemBus,
                                       std::function<void(SessionEvent)> sink, int timeoutMs)
    : session_(std::move(sessionBus)), system_(std::move(systemBus)), sink_(std::move(sink)), timeoutMs_(timeoutMs) {
    if (session_.isConnected()) {
        // Subscribed before the query, so that a change falling between the two still arrives as a
        // signal.
        session_.connect(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "ActiveChanged", this,
                         SLOT(screenSaverActiveChanged(bool)));
        screenSaverActive_ = queryScreenSaverActive(timeoutMs);
    }
    if (system_.isConnected()) {
        system_.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", this,
                        SLOT(prepareForSleep(bool)));
        sessionPath_ = findSessionPath(timeoutMs);
        if (!sessionPath_.isEmpty()) {
            system_.connect(kLogindService, sessionPath_, kProperties, "PropertiesChanged", this,
                            SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
            lockedHint_ = querySessionLocked(timeoutMs);
        }
    }
    // Either source alone is enough for locked. A source that could not be reached keeps its false
    // and so does not count.
    initial_ = screenSaverActive_ || lockedHint_ ? InitialSessionState::locked : InitialSessionState::active;
}

DBusSessionWatcher::~DBusSessionWatcher() {
    if (session_.isConnected())
        session_.disconnect(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "ActiveChanged", this,
                            SLOT(screenSaverActiveChanged(bool)));
    if (system_.isConnected()) {
        system_.disconnect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", this,
                           SLOT(prepareForSleep(bool)));
        // The path is non-empty only if the constructor got as far as subscribing to the session's
        // properties.
        if (!sessionPath_.isEmpty()) {
            system_.disconnect(kLogindService, sessionPath_, kProperties, "PropertiesChanged", this,
                               SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
        }
    }
}

bool DBusSessionWatcher::queryScreenSaverActive(int timeoutMs) {
    QDBusMessage r = call(session_, kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "GetActive", {},
                          timeoutMs);
    // An error, a timeout or an empty reply counts as not active, so without this service the
    // initial state rests on logind's hint alone.
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().first().toBool();
}

// The pid goes out as an unsigned 32-bit integer because D-Bus distinguishes integer types. An
// empty result makes the constructor leave LockedHint unwatched; the sleep signal does not depend
// on it.
QString DBusSessionWatcher::findSessionPath(int timeoutMs) {
    // Our own process's session first; the session of the environment where we are not in one
    // (started from a service manager, say).
    QDBusMessage r = call(system_, kLogindService, kLogindPath, kLogindManager, "GetSessionByPID",
                          {QVariant::fromValue(std::uint32_t(::getpid()))}, timeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) {
        const char* id = std::getenv("XDG_SESSION_ID");
        if (!id || !*id) return {};
        r = call(system_, kLogindService, kLogindPath, kLogindManager, "GetSession", {QString::fromUtf8(id)}, timeoutMs);
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    }
    return qvariant_cast<QDBusObjectPath>(r.arguments().first()).path();
}

// Needs sessionPath_ to be set; both callers run only once it is.
bool DBusSessionWatcher::querySessionLocked(int timeoutMs) {
    QDBusMessage r = call(system_, kLogindService, sessionPath_, kProperties, "Get",
                          {QString(kLogindSession), QString(kLockedHint)}, timeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return false;
    // Properties.Get wraps its value in a D-Bus variant, so it is unwrapped twice: to the
    // QDBusVariant, then to the bool inside.
    return qvariant_cast<QDBusVariant>(r.arguments().first()).variant().toBool();
}

void DBusSessionWatcher::update(bool screenSaverActive, bool lockedHint) {
    // Taken before the fields change. With both true, a saver going inactive gives true before and
    // true after, so nothing is sent; LockedHint then turning false gives true and false, and
    // sessionBecameActive goes out.
    const bool wasLocked = screenSaverActive_ || lockedHint_;
    screenSaverActive_ = screenSaverActive;
    lockedHint_ = lockedHint;
    const bool locked = screenSaverActive_ || lockedHint_;
    if (locked != wasLocked) sink_(locked ? SessionEvent::sessionResignedActive : SessionEvent::sessionBecameActive);
}

void DBusSessionWatcher::screenSaverActiveChanged(bool active) { update(active, lockedHint_); }

void DBusSessionWatcher::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                  const QStringList& invalidated) {
    // PropertiesChanged names the interface it speaks for, and one object can carry several.
    if (interface != QLatin1String(kLogindSession)) return;
    if (auto it = changed.find(QLatin1String(kLockedHint)); it != changed.end()) {
        update(screenSaverActive_, it.value().toBool());
    } else if (invalidated.contains(QLatin1String(kLockedHint))) {
        // Announced without its value: ask for it.
        update(screenSaverActive_, querySessionLocked(timeoutMs_));
    }
}

void DBusSessionWatcher::prepareForSleep(bool sleeping) {
    sink_(sleeping ? SessionEvent::screensDidSleep : SessionEvent::screensDidWake);
}

}  // namespace panecast
