#pragma once
// The x11 suites' fixture: a connection and window server on the shared desktop, or on a desktop
// of the test's own for tests that change what every client sees (monitors, the pointer, the
// active window) or own bus names; test windows and programs run on whichever it is.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestWindows.h"
#include "X11TestSupport.h"
#include "desktop/PrivateDesktop.h"
#include "x11/X11WindowServer.h"
#include "x11/XConnection.h"

namespace panecast::testing {

class X11DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        PANECAST_REQUIRE_DISPLAY();
        connectTo({});
    }

    void connectTo(const std::string& name) {
        server.reset();
        x.reset();
        auto c = XConnection::open(name.empty() ? nullptr : name.c_str());
        ASSERT_TRUE(c.ok()) << c.error().message;
        x = c.value();
        server = std::make_shared<X11WindowServer>(x);
        display = name;
    }

    // Moves the test to a desktop (and session bus) of its own.
    void onPrivateDesktop() {
        std::string error;
        desktop = PrivateDesktop::start(&error);
        ASSERT_TRUE(desktop) << error;
        connectTo(desktop->display);
    }

    std::unique_ptr<TestWindow> window(const std::vector<std::string>& args) { return TestWindow::start(args, display); }
    int run(const std::vector<std::string>& argv) { return runProgram(argv, display); }

    std::unique_ptr<PrivateDesktop> desktop;
    std::string display;  // empty for the shared desktop
    std::shared_ptr<XConnection> x;
    std::shared_ptr<X11WindowServer> server;
};

}  // namespace panecast::testing
