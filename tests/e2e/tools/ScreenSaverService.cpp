// panecast-e2e-screensaver: stands in for a desktop's screen saver on the session bus. It owns
// org.freedesktop.ScreenSaver, answers GetActive, and reads commands from standard input:
//
//   lock      emit ActiveChanged(true)  (the screen saver came on: the session is locked)
//   unlock    emit ActiveChanged(false)
//
// Prints "ready" once it owns the name and "ok" after each command has been sent.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QSocketNotifier>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

class ScreenSaver final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    bool active = false;

public slots:
    bool GetActive() const { return active; }

signals:
    void ActiveChanged(bool active);
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "panecast-e2e-screensaver: no session bus\n");
        return 1;
    }
    ScreenSaver saver;
    if (!bus.registerObject(kPath, &saver, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService(kService)) {
        std::fprintf(stderr, "panecast-e2e-screensaver: cannot own %s: %s\n", kService,
                     bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "lock" || command == "unlock") {
                saver.active = command == "lock";
                emit saver.ActiveChanged(saver.active);
                std::printf("ok\n");
            } else {
                std::printf("unknown command %s\n", command.c_str());
            }
            std::fflush(stdout);
        }
    });
    return app.exec();
}

#include "ScreenSaverService.moc"
