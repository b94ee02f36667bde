#pragma once
// Suites whose test program, Qt application included, must run on a desktop of its own: they
// move the pointer, click, drag or depend on what is on top, and tests running beside them on
// a shared desktop would take their input or cover their windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "desktop/DisplayRequirement.h"
#include "desktop/PrivateDesktop.h"

namespace panecast::testing {

namespace detail {

inline std::set<std::string>& privateDesktopSuites() {
    static std::set<std::string> suites;
    return suites;
}

// Before the first test: when a suite that asked for it is among the selected ones, the whole
// program moves to a private desktop (the environment of every client it makes, Qt's included).
class PrivateDesktopEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        if (!selected()) return;
        if (!haveDisplay() && !displayRequired()) return;  // no desktop in this run: the suites skip as they would anyway
        std::string error;
        PrivateDesktop* desktop = PrivateDesktop::forThisProgram(&error);
        if (!desktop) {
            ADD_FAILURE() << "no private desktop for the tests that drive the pointer and keyboard: " << error;
            return;
        }
        for (const auto& [name, value] : desktop->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static bool selected() {
        const auto& suites = privateDesktopSuites();
        auto* unit = ::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit->total_test_suite_count(); ++i) {
            const ::testing::TestSuite* suite = unit->GetTestSuite(i);
            std::string name = suite->name();
            // Parameterised suites carry a prefix: "Backends/OutputWindowDesktopTest".
            if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
            if (suite->should_run() && suites.count(name)) return true;
        }
        return false;
    }
};

}  // namespace detail

// Names a test suite whose tests drive the pointer or keyboard or depend on what is on top, and so
// must have the desktop to themselves. Call it from a namespace-scope initialiser of the suite's
// file: [[maybe_unused]] const bool ownDesktop = runOnPrivateDesktop("OverlayDesktopTest");
inline bool runOnPrivateDesktop(const std::string& suite) {
    static const bool registered = [] {
        ::testing::AddGlobalTestEnvironment(new detail::PrivateDesktopEnvironment);
        return true;
    }();
    detail::privateDesktopSuites().insert(suite);
    return registered;
}

}  // namespace panecast::testing
