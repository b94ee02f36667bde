#pragma once
// `panecast --action NAME` and `panecast --status`: the running application's Control interface
// called from the command line. The instance is the one of $DISPLAY's X server on the session
// bus, or the session's well-known name when DISPLAY is not set. Without a session bus the
// request goes through the socket beside the instance's lock file (SingleInstance.h).

#include <optional>
#include <ostream>
#include <string>

namespace panecast {

inline constexpr int kExitNotRunning = 4;

// Calls Trigger(action): 0 done, 4 none runs, 64 an action the instance does not know, 1 other failures.
int runActionCommand(const std::string& action, const std::optional<std::string>& display, std::ostream& out,
                     std::ostream& err);
// Prints {"state":{"name":..,"statusMessage":..},"activeSource":..|null,"followMode":..}: 0, or 4 when none runs.
int runStatusCommand(const std::optional<std::string>& display, std::ostream& out, std::ostream& err);

}  // namespace panecast
