/*
 * Reads a process's executable path and start time from /proc by pid, and gives nothing when the
 * entry cannot be read or parsed. The path is a symbolic link's target; the start time is a field
 * of the one-line stat text.
 */
#include "desktop/ProcessInfo.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace panecast {

std::optional<std::string> processExecutablePath(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
    // is taken as cut and refused.
    if (n <= 0 || std::size_t(n) >= buffer.size()) return std::nullopt;
    buffer.resize(std::size_t(n));
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.size() > deleted.size() && buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
    return buffer;
}

std::string executableBaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "7 (a) b) S 1" this leaves " S 1", so the state is read first.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie still has its stat entry, so being able to read it is not enough.
    if (state == "Z" || state == "X" || state == "x") return std::nullopt;
    // Field 22 is the start time; after the state (field 3) come fields 4 to 21.
    std::string skip;
    for (int i = 4; i <= 21; ++i) fields >> skip;
    std::uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

}  // namespace panecast
