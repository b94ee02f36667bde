#pragma once
// A D-Bus session bus of the test's own: dbus-daemon on a socket in a temporary folder, ended
// with the object. With the Qt application and the event-loop wait that the bus suites share.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace panecast::testing {

// The one Qt application of the test program (Qt allows only one).
inline void ensureCoreApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tests_app";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds or `ms` pass; whether it held.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus() { stop(); }

    // Starts the daemon and returns once it takes connections; false when it could not start.
    bool start() {
        if (!dir_.isValid()) return false;
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--print-address"),
                       QStringLiteral("--address=unix:path=") + dir_.path() + QStringLiteral("/bus")});
        if (!daemon_.waitForStarted(5000)) return false;
        // The address is printed once the daemon listens.
        if (!pumpUntil([&] { return daemon_.canReadLine(); })) return false;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        return true;
    }
    void stop() {
        if (daemon_.state() == QProcess::NotRunning) return;
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    const QString& address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

}  // namespace panecast::testing
