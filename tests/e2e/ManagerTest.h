#pragma once
// The fixture of the suites that run once per window manager of the test desktop (openbox,
// openbox with picom, xfwm4 with its compositor, KWin compositing, i3, fluxbox): the desktop of
// each test runs the manager named by the test's parameter.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "E2eTest.h"

namespace panecast::e2e {

class ManagerTest : public E2eTest, public ::testing::WithParamInterface<std::string> {
protected:
    ManagerTest() { setWindowManager(GetParam()); }

    // i3 opens a window on the workspace it has focused and may warp the pointer after it. It
    // starts with RIGHT's focused (the pointer starts in the middle of the screen) and a pointer
    // moving over the unmanaged desktop windows does not change that, so the output window would
    // open on RIGHT and could take the pointer there: LEFT's workspace is focused as a user would,
    // and i3's answer waited for.
    ::testing::AssertionResult focusLeftWorkspaceOnI3() { return focusWorkspaceOnI3("LEFT", 0); }
    // The workspace of `output` (whose left edge is `x`), asked for again at each look: a window
    // mapped a moment ago may still take the focus back to its own workspace once i3 gets to it.
    ::testing::AssertionResult focusWorkspaceOnI3(const std::string& output, int x) {
        auto focused = [&] {
            desktop().run("i3-msg -q focus output " + output);
            return focusedI3WorkspaceX() == x;
        };
        if (waitUntil(focused, 15)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "i3 did not focus " << output << "'s workspace: "
                                             << desktop().output("i3-msg -t get_workspaces");
    }
    // The left edge of the workspace i3 has focused, from its IPC; -1 when it cannot be read.
    int focusedI3WorkspaceX() {
        const std::string all = desktop().output("i3-msg -t get_workspaces");
        const auto focused = all.find("\"focused\":true");
        if (focused == std::string::npos) return -1;
        const auto x = all.find("\"x\":", focused);
        return x == std::string::npos ? -1 : std::atoi(all.c_str() + x + 4);
    }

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
