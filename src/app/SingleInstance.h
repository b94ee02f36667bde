#pragma once
// One Panecast per session and X server. The guard is a bus name the session bus hands to
// exactly one client (see InstanceIdentity.h), so launches at the same moment end with one
// instance whatever the timing; a launch that finds the name taken asks its owner to come
// forward and ends. Without a session bus an exclusive lock on a file in a private directory
// stands in, with a local socket beside it for the hand-over.

#include <QLocalServer>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/InstanceIdentity.h"

namespace panecast {

class ControlAdaptor;

class SingleInstance {
public:
    enum class Claim {
        ours,         // this process is the instance; go on
        anotherRuns,  // the running one was asked to come forward; end with status 0
        failed,       // said why on `err`; end with status 1
    };

    explicit SingleInstance(const std::string& display, bool sessionWide = false);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Puts `control` on the session bus and claims this server's name, or without a bus takes
    // the lock; `control` receives the activations of later launches. Needs a QCoreApplication.
    Claim claim(ControlAdaptor& control, std::ostream& err);

    // The lock file in use when there is no session bus; empty otherwise.
    const std::string& lockPath() const { return lockPath_; }

    // Without a session bus: one request line ("activate", "trigger NAME", "status") to the
    // instance of `display`'s X server, through the socket beside its lock, and its one-line
    // answer ("ok", "error MESSAGE", or the status as JSON).
    struct Answer {
        enum class Kind { answered, notRunning, unreachable } kind = Kind::unreachable;
        std::string text;  // the answer, or why there is none
    };
    static Answer askWithoutBus(const std::string& display, const std::string& request);

private:
    Claim claimOnBus(ControlAdaptor& control, std::ostream& err);
    Claim claimWithLock(ControlAdaptor& control, std::ostream& err);
    void listenForLaterLaunches(ControlAdaptor& control, const QString& socketPath, std::ostream& err);
    std::string alreadyRunning() const;

    std::string display_;
    // No X display names the instance (a Wayland session): the session's name alone does.
    bool sessionWide_ = false;
    std::optional<XServerIdentity> server_;
    std::string lockPath_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> handOver_;
};

}  // namespace panecast
