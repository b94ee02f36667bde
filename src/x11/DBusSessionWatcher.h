#pragma once
// DBusSessionWatcher: the session's lock, unlock, sleep and wake signals on D-Bus.
//
//   org.freedesktop.ScreenSaver ActiveChanged(true), session bus   -> sessionResignedActive
//   org.freedesktop.ScreenSaver ActiveChanged(false)               -> sessionBecameActive
//   logind Session.Lock / Session.Unlock, system bus                -> sessionResignedActive / sessionBecameActive
//   logind Manager.PrepareForSleep(true) / (false)                  -> screensDidSleep / screensDidWake
//
// At creation it asks (briefly, without starting any service) whether the screen saver is active
// or logind's LockedHint is set. A bus that is not there is simply not watched.

#include <QDBusConnection>
#include <QObject>
#include <QString>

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
    void sessionLocked();
    void sessionUnlocked();
    void prepareForSleep(bool sleeping);

private:
    bool queryScreenSaverActive(int timeoutMs);
    bool querySessionLocked(int timeoutMs);
    QString findSessionPath(int timeoutMs);

    QDBusConnection session_;
    QDBusConnection system_;
    std::function<void(SessionEvent)> sink_;
    QString sessionPath_;
    InitialSessionState initial_ = InitialSessionState::active;
};

}  // namespace panecast
