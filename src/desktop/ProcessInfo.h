#pragma once
// What /proc says about a process: its executable (the application's identity on this system),
// whether it still runs, and when it started (to tell a reused process id apart).

#include <cstdint>
#include <optional>
#include <string>

namespace panecast {

// The resolved path of the process's executable; absent when the process is gone or the path
// cannot be read (another user's process). An executable replaced on disk since the start
// (an upgrade) keeps its path: the kernel's " (deleted)" mark is dropped.
std::optional<std::string> processExecutablePath(std::int32_t pid);

// The last path component: "/usr/bin/gedit" gives "gedit".
std::string executableBaseName(const std::string& path);

// The process's start time in clock ticks after boot; absent when it is gone or has exited (a
// zombie that nobody reaped yet counts as gone).
std::optional<std::uint64_t> processStartTime(std::int32_t pid);

inline bool processIsRunning(std::int32_t pid) { return pid > 0 && processStartTime(pid).has_value(); }

}  // namespace panecast
