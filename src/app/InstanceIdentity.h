#pragma once
// Which running Panecast a launch, `--action` or `--status` means: the one on the same session
// bus and the same X server. A DISPLAY names a server and a screen; only the server counts, so
// ":5", ":5.0" and "unix:5.1" are one instance. The names here are what the bus, and without a
// bus a lock file, know an instance by.

#include <optional>
#include <string>

namespace panecast {

// Every instance owns the bus name of its X server (the single-instance guard) and queues for
// the session's well-known name, which scripts and window-manager key bindings call.
inline constexpr const char* kControlServiceName = "com.fernquay.panecast";
inline constexpr const char* kControlObjectPath = "/com/fernquay/panecast";
inline constexpr const char* kControlInterfaceName = "com.fernquay.panecast.Control";
inline constexpr const char* kUnknownActionError = "com.fernquay.panecast.Error.UnknownAction";

struct XServerIdentity {
    std::string host;  // empty for the local server (no host, or "unix")
    int number = 0;

    // ":5" or "host:5", as a user would write it.
    std::string text() const;
    // "local_5", or "x" + the host in hex + "_5": one bus-name element and file-name part per
    // server, different for different servers.
    std::string key() const;
    // The bus name of this server's instance.
    std::string serviceName() const;

    friend bool operator==(const XServerIdentity&, const XServerIdentity&) = default;
};

// The server a DISPLAY value names; absent when it names none.
std::optional<XServerIdentity> xServerIdentity(const std::string& display);

// A directory only this user can enter, for the lock file used when there is no session bus:
// `runtimeDir` ($XDG_RUNTIME_DIR) when it is one, else `fallbackParent`/panecast-UID, made with
// mode 0700 when missing. A directory that is a symbolic link, belongs to another user or lets
// others in is never used. Absent, with the reason in `error`, when neither will do. With
// `create` false a missing directory is not made (for callers that only look).
std::optional<std::string> privateDirectory(const std::optional<std::string>& runtimeDir,
                                            const std::string& fallbackParent, std::string* error,
                                            bool create = true);

}  // namespace panecast
