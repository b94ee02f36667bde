#pragma once
// The fixture of the suites that run once per window manager of the test desktop (openbox,
// openbox with picom, xfwm4 with its compositor, KWin compositing, i3, fluxbox): the desktop of
// each test runs the manager named by the test's parameter.

#include <gtest/gtest.h>

#include <string>

#include "E2eTest.h"

namespace panecast::e2e {

class ManagerTest : public E2eTest, public ::testing::WithParamInterface<std::string> {
protected:
    ManagerTest() { setWindowManager(GetParam()); }

    static bool onAnyMonitor(const Rect& r) {
        // LEFT 0..1919 and RIGHT 1920..3839, both 1080 high.
        return r.x < 3840 && r.x + r.width > 0 && r.y < 1080 && r.y + r.height > 0;
    }
};

// Test names from the managers' names ("openbox+picom" becomes "openboxXpicom").
inline std::string managerTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (c == '+' || c == '_') c = 'X';
    return name;
}

}  // namespace panecast::e2e
