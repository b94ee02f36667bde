/*
 * Reduces a DISPLAY string to a host and server number, from which the bus name and key are built,
 * and separately picks a private directory. Parsing drops the screen and folds "unix" into the
 * empty host, so equal servers give equal keys.
 */
#include "app/InstanceIdentity.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace panecast {

std::string XServerIdentity::text() const { return host + ":" + std::to_string(number); }

std::string XServerIdentity::key() const {
    if (host.empty()) return "local_" + std::to_string(number);
    std::string hex;
    char digits[3];
    // Unsigned, because a negative char would print as ffffffe9 and be cut to "ff", giving
    // different hosts the same key. Host "ab" with number 5 gives "x6162_5".
    for (unsigned char c : host) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return "x" + hex + "_" + std::to_string(number);
}

std::string XServerIdentity::serviceName() const { return std::string(kControlServiceName) + ".display." + key(); }

std::optional<XServerIdentity> xServerIdentity(const std::string& display) {
    if (display.empty()) return std::nullopt;
    char* host = nullptr;
    int number = 0, screen = 0;
    // xcb's own reading, so the server is the one a connection would reach.
    if (!xcb_parse_display(display.c_str(), &host, &number, &screen)) return std::nullopt;
    XServerIdentity id;
    id.host = host ? host : "";
    std::free(host);
    if (id.host == "unix") id.host.clear();
    id.number = number;
    return id;
}

namespace {

// Whether `path` is a real directory of this user that no one else may enter; why not in `why`.
bool isPrivateDirectory(const std::string& path, std::string& why) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the directory test below.
    if (::lstat(path.c_str(), &st) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = path + " is not a directory";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        why = path + " belongs to another user";
        return false;
    }
    // Any group or other bit refuses: 0750 & 077 leaves 050, 0700 leaves 0.
    if (st.st_mode & 077) {
        why = path + " is open to other users";
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> privateDirectory(const std::optional<std::string>& runtimeDir,
                                            const std::string& fallbackParent, std::string* error, bool create) {
    std::string why;
    // A runtime directory that fails falls through silently; `error` only ever reports on the
    // fallback.
    if (runtimeDir && !runtimeDir->empty() && runtimeDir->front() == '/' && isPrivateDirectory(*runtimeDir, why))
        return *runtimeDir;
    const std::string ours = fallbackParent + "/panecast-" + std::to_string(::getuid());
    // EEXIST is no failure here, since the check below judges whatever already has that name.
    if (create && ::mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = ours + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!isPrivateDirectory(ours, why)) {
        if (error) *error = why;
        return std::nullopt;
    }
    return ours;
}

}  // namespace panecast
