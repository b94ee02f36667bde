#pragma once
// Whether the desktop suites have a display, and whether they must: with
// PANECAST_REQUIRE_DISPLAY=1 a suite that finds no display (or no desktop it needs) fails
// instead of skipping, so a run meant to exercise the desktop cannot pass by skipping it all.

#include <cstdlib>
#include <string_view>

namespace panecast::testing {

inline bool displayRequired() {
    const char* v = std::getenv("PANECAST_REQUIRE_DISPLAY");
    return v && std::string_view(v) == "1";
}

inline bool haveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

}  // namespace panecast::testing
