#pragma once
// The vocabulary of source visibility: verdicts on remembered windows, the session's lock state,
// the result of one refresh, and the interfaces of the services that feed the coordinator and of
// the session it calls back.

#include <functional>
#include <unordered_set>

#include "model/CaptureSource.h"
#include "sources/SourceLister.h"
#include "support/Task.h"

namespace panecast {

enum class WindowExistence { exists, temporarilyUnavailable, unknown, terminated };
enum class SessionLockState { locked, unlocked, unknown };

struct SourceVisibilityRefresh {
    SourceLister::Snapshot snapshot;
    std::unordered_set<CaptureSource> terminatedSources;
    std::unordered_set<CaptureSource> unavailableSources;
};

class WindowExistenceChecking {
public:
    virtual ~WindowExistenceChecking() = default;
    virtual WindowExistence existence(const ManualWindowSelection& selection, SessionLockState lockState) = 0;
};

class SessionLockStateProviding {
public:
    virtual ~SessionLockStateProviding() = default;
    virtual SessionLockState state() const = 0;
};

class SourceRefreshScheduling {
public:
    virtual ~SourceRefreshScheduling() = default;
    virtual bool isScheduled() const = 0;
    // Runs `operation` every `interval` seconds (first run one interval from now) until
    // cancelled; a new call replaces the previous schedule. Each run is a separate task.
    virtual void schedule(double interval, std::function<Task<void>()> operation) = 0;
    virtual void cancel() = 0;
};

// What the coordinator asks of the session controller.
class SourceSessionControlling {
public:
    virtual ~SourceSessionControlling() = default;
    virtual void safelyStopAfterStreamInterruption(const CaptureSource& source) = 0;
    virtual Task<void> safelyStopIfActiveSourceTerminated(std::unordered_set<CaptureSource> terminated) = 0;
    virtual Task<bool> resumeInterruptedSource(CaptureSource source) = 0;
    virtual void cancelSourceRefresh() = 0;
};

}  // namespace panecast
