#pragma once
// DBusSessionWatcher: the session's lock, unlock, sleep and wake signals on D-Bus.
//
//   locked: the screen saver is active (org.freedesktop.ScreenSaver ActiveChanged, session bus)
//           or logind's session has LockedHint set (its PropertiesChanged, system bus)
//   becoming locked / unlocked                                      -> sessionResignedActive / sessionBecameActive
//   logind Manager.PrepareForSleep(true) / (false)                  -> screensDidSleep / screensDidWake
//
// The session is unlocked only when neither says locked: a screen saver that goes away while the
// session is still locked says nothing. (logind's Session.Lock and Unlock signals are requests to
// the screen locker, not the state, and are not watched.)
//
// At creation it asks (briefly, without starting any service) whether the screen saver is active
// or logind's LockedHint is set. A bus that is not there is simply not watched.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include "platform/Workspace.h"

namespace panecast {

class DBusSessionWatcher final : public QObject {
    Q_OBJECT

public:
    // `sink` receives every event on the main thread. `timeoutMs` bounds each start-up query.
    DBusSessionWatcher(QDBusConnection sessionBus, QDBusConnection systemBus, std::function<void(SessionEvent)> sink,
                       int timeoutMs = 250);
    ~DBusSessionWatcher() override;

    // What the start-up queries found.
    InitialSessionState initialState() const { return initial_; }
    // The logind session object watched; empty when there is none.
    const QString& sessionPath() const { return sessionPath_; }

private slots:
    void screenSaverActiveChanged(bool active);
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void prepareForSleep(bool sleeping);

private:
    bool queryScreenSaverActive(int timeoutMs);
    bool querySessionLocked(int timeoutMs);
    QString findSessionPath(int timeoutMs);
    // Reports a change of the combined lock state, and nothing when it stays.
    void update(bool screenSaverActive, bool lockedHint);

    QDBusConnection session_;
    QDBusConnection system_;
    std::function<void(SessionEvent)> sink_;
    QString sessionPath_;
    InitialSessionState initial_ = InitialSessionState::active;
    int timeoutMs_;
    bool screenSaverActive_ = false;
    bool lockedHint_ = false;
};

}  // namespace panecast
