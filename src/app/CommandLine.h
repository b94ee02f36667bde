#pragma once
// The command line: --help and --version (answered with no display at all), the X11 session
// check, and the tools that run without the application's windows:
//
//   panecast --list-sources                       the source lists as one JSON object
//   panecast --snapshot SOURCE --output FILE.png [--cursor]
//   panecast --bench-capture SOURCE --seconds S [--fps F]
//   panecast --action NAME | --status           the running application (ControlClient.h)
//
// SOURCE is display:N or window:N, N decimal or 0x-hex. Exit statuses: 0 done, 1 failed,
// 2 no such source, 3 not an X11 session, 4 no Panecast runs, 64 malformed command line (with the usage).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/CaptureSource.h"
#include "support/PlatformError.h"

namespace panecast {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitNoSuchSource = 2;
inline constexpr int kExitNotX11 = 3;
inline constexpr int kExitUsage = 64;

struct CommandLine {
    enum class Mode { application, help, version, listSources, snapshot, benchCapture, action, status };
    Mode mode = Mode::application;
    std::optional<CaptureSource> source;
    std::string sourceText;  // as given, for messages
    std::string output;      // --snapshot
    bool cursor = false;     // --snapshot
    double seconds = 0;      // --bench-capture
    double fps = 30;         // --bench-capture
    std::string action;      // --action

    // Reads the arguments after the program name; the error text says what is wrong.
    static Result<CommandLine> parse(const std::vector<std::string>& args);
};

// "display:1", "window:0x400003"; absent when malformed or out of the 32-bit range.
std::optional<CaptureSource> parseSourceArgument(std::string_view text);

std::string usageText();

// What the session check looks at; the process environment by default.
struct SessionEnvironment {
    std::optional<std::string> display;      // $DISPLAY
    std::optional<std::string> sessionType;  // $XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // $WAYLAND_DISPLAY
    static SessionEnvironment current();
};

// The reason this is not an X11 session, in one line; absent when it is one.
std::optional<std::string> notAnX11Session(const SessionEnvironment& environment);

// Runs the command line. Answers the process's exit status, or absent when the application
// itself should start (no tool was asked for and this is an X11 session).
std::optional<int> runCommandLine(const std::vector<std::string>& args, const SessionEnvironment& environment,
                                  std::ostream& out, std::ostream& err);
std::optional<int> runCommandLine(int argc, char** argv);

}  // namespace panecast
