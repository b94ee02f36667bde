#pragma once
// Helpers for the settings window and recorder suites: one QApplication per test program, on
// the offscreen platform for the widget tests or on the X display for the desktop tests, and
// loops that run the Qt events together with a manual main queue.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/DisplayRequirement.h"
#include "support/ManualMainQueue.h"

namespace panecast::testing {

// Qt allows one application per process: the first suite that asks decides its platform.
inline QApplication* settingsTestApp(const char* platform) {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    if (QCoreApplication::instance()) return nullptr;  // a non-widget application: unusable here
    qputenv("QT_QPA_PLATFORM", platform);
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        static QByteArray runtime = QByteArray("/tmp/panecast-ui-tests-") + QByteArray::number(int(::getuid()));
        ::mkdir(runtime.constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
    static int argc = 1;
    static char name[] = "panecast-ui-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at exit Qt's own globals (the input devices' registry) may already be gone,
    // and destroying the application after them crashes.
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

inline bool onPlatform(const char* platform) { return QGuiApplication::platformName() == QLatin1String(platform); }

// Runs Qt's events and the main queue until `done` holds or `seconds` pass.
inline bool pumpUntil(ManualMainQueue& queue, const std::function<bool()>& done, double seconds = 30.0) {
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        queue.runUntilIdle();
        if (done()) return true;
        if (elapsed.elapsed() > seconds * 1000) return false;
        QTest::qWait(5);
    }
}

}  // namespace panecast::testing
