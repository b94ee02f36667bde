#pragma once
// Helpers for the suites that run on a real X desktop (scripts/testbed.sh start DIR, then source
// DIR/env). Without DISPLAY the tests skip, unless PANECAST_REQUIRE_DISPLAY=1 makes them fail.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "desktop/DisplayRequirement.h"

namespace panecast::testing {

// One Qt application for the whole test program (Qt allows only one). Gui suites that need a
// QGuiApplication create theirs before calling this.
inline QCoreApplication& qtApp() {
    if (auto* app = QCoreApplication::instance()) return *app;
    static int argc = 1;
    static char name[] = "panecast-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the Qt event loop until `done` holds or `seconds` pass; returns whether it held.
inline bool pumpUntil(const std::function<bool()>& done, double seconds = 30.0) {
    if (done()) return true;
    QEventLoop loop;
    QElapsedTimer elapsed;
    elapsed.start();
    bool held = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            held = true;
            loop.quit();
        } else if (elapsed.elapsed() > seconds * 1000) {
            loop.quit();
        }
    });
    poll.start(5);
    loop.exec();
    return held;
}

}  // namespace panecast::testing

// Skips the test without a display, or fails it when a display is required.
#define PANECAST_REQUIRE_DISPLAY()                                                          \
    do {                                                                                    \
        if (!::panecast::testing::haveDisplay()) {                                          \
            if (::panecast::testing::displayRequired()) FAIL() << "DISPLAY is not set";     \
            GTEST_SKIP() << "no X display (start one with scripts/testbed.sh)";             \
        }                                                                                   \
        ::panecast::testing::qtApp();                                                       \
    } while (0)
