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
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace panecast::testing {

inline bool displayRequired() {
    const char* v = std::getenv("PANECAST_REQUIRE_DISPLAY");
    return v && std::string(v) == "1";
}

inline bool haveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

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
inline bool pumpUntil(const std::function<bool()>& done, double seconds = 5.0) {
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

// Runs the event loop for `seconds`, for checks that something does NOT happen.
inline void pumpFor(double seconds) {
    pumpUntil([] { return false; }, seconds);
}

// A desktop of the test's own (scripts/testbed.sh in a temporary folder), for tests that change
// what every client sees (monitors, the pointer, the active window) or own bus names: suites run
// in parallel on the shared desktop. Stopped and removed when the handle goes.
class PrivateDesktop {
public:
    // Starts one; null (with the reason in `error`) when it does not come up.
    static std::unique_ptr<PrivateDesktop> start(std::string* error = nullptr) {
        char dirTemplate[] = "/tmp/panecast-private-desktop.XXXXXX";
        if (!mkdtemp(dirTemplate)) {
            if (error) *error = "mkdtemp failed";
            return nullptr;
        }
        auto d = std::unique_ptr<PrivateDesktop>(new PrivateDesktop(dirTemplate));
        std::string command = script() + " start " + d->dir_ + " >" + d->dir_ + "/start.log 2>&1";
        if (std::system(command.c_str()) != 0) {
            if (error) *error = "testbed.sh start failed (see " + d->dir_ + "/start.log)";
            d->keep_ = true;
            return nullptr;
        }
        std::ifstream env(d->dir_ + "/env");
        std::string line;
        while (std::getline(env, line)) {
            auto take = [&](const std::string& key, std::string& into) {
                std::string prefix = "export " + key + "=";
                if (line.rfind(prefix, 0) == 0) into = line.substr(prefix.size());
            };
            take("DISPLAY", d->display);
            take("DBUS_SESSION_BUS_ADDRESS", d->busAddress);
        }
        if (d->display.empty()) {
            if (error) *error = "the private desktop wrote no DISPLAY";
            return nullptr;
        }
        return d;
    }

    ~PrivateDesktop() {
        std::system((script() + " stop " + dir_ + " >/dev/null 2>&1").c_str());
        if (!keep_) std::system(("rm -rf " + dir_).c_str());
    }

    std::string display;     // ":5"
    std::string busAddress;  // its own session bus

private:
    explicit PrivateDesktop(std::string dir) : dir_(std::move(dir)) {}
    static std::string script() {
#ifdef PANECAST_SOURCE_DIR
        return std::string(PANECAST_SOURCE_DIR) + "/scripts/testbed.sh";
#else
        return "scripts/testbed.sh";
#endif
    }
    std::string dir_;
    bool keep_ = false;
};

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
