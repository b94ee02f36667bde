#pragma once
// The one QApplication of the ui suite (shared with any other suite in the program), made on first
// use: on the X display named by $DISPLAY
// when there is one, else on Qt's offscreen platform, so the widget tests run anywhere. Suites
// that need a real desktop call PANECAST_REQUIRE_DESKTOP() first: it skips without a display,
// and fails instead when PANECAST_REQUIRE_DISPLAY=1 (so a test run cannot skip them silently).

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>
#include <functional>

#include "desktop/DisplayRequirement.h"

namespace panecast::test {

inline QApplication& qtTestApplication() {
    static QApplication* app = [] {
        // Another suite of this program may have made the application already.
        if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "tests_ui";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

inline bool onXDisplay() {
    qtTestApplication();
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Runs the event loop until `done` holds or `timeoutMs` pass; returns whether it held. The
// deadline is generous: on a busy machine a window manager or a tray can take seconds to answer.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QTest::qWait(5);
    }
    return true;
}

}  // namespace panecast::test

#define PANECAST_REQUIRE_DESKTOP()                                                                    \
    do {                                                                                               \
        if (!::panecast::test::onXDisplay()) {                                                         \
            if (::panecast::testing::displayRequired()) FAIL() << "PANECAST_REQUIRE_DISPLAY=1 but no X display"; \
            GTEST_SKIP() << "needs an X desktop (set DISPLAY, see scripts/testbed.sh)";                \
        }                                                                                              \
    } while (0)
