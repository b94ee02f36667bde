#pragma once
// Run at every source refresh: lists the sources, judges each remembered manual window (exists,
// out of sight for now, cannot be judged, gone for good), has the session stop safely when the
// shared source is gone, and brings back a source whose stream stopped unexpectedly once it is
// visible again. Main thread only; create with std::make_shared (its tasks hold it weakly).

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "model/CaptureSource.h"
#include "sources/SourceLister.h"
#include "sources/SourceVisibility.h"
#include "support/PlatformError.h"
#include "support/Task.h"

namespace panecast {

class SourceVisibilityCoordinator : public std::enable_shared_from_this<SourceVisibilityCoordinator> {
public:
    SourceVisibilityCoordinator(std::shared_ptr<SourceSnapshotListing> sourceLister,
                                std::shared_ptr<WindowExistenceChecking> windowExistenceChecker,
                                std::shared_ptr<SessionLockStateProviding> sessionLockState,
                                std::weak_ptr<SourceSessionControlling> sessionController = {});

    // One refresh. Gives no result (absent) at once when a refresh is already under way; fails
    // with the lister's error when the listing fails (nothing else is touched then).
    Task<Result<std::optional<SourceVisibilityRefresh>>> refresh(std::vector<ManualWindowSelection> selections,
                                                                 std::vector<CaptureSource> selectedSources,
                                                                 std::unordered_set<std::uint32_t> excludingWindowIDs);

    // The manual source list changed: an interrupted source that left it is forgotten, and the
    // repeating refresh that waited for it is cancelled.
    void selectedSourcesDidChange(const std::vector<CaptureSource>& sources);

    // The stream of `source` stopped unexpectedly: remember it for resuming, and have the
    // session stop safely.
    void handleStreamInterruption(const CaptureSource& source);

    bool isRefreshing() const { return isRefreshing_; }
    const std::optional<CaptureSource>& interruptedSource() const { return interruptedSource_; }

private:
    static Task<Result<std::optional<SourceVisibilityRefresh>>> runRefresh(
        std::weak_ptr<SourceVisibilityCoordinator> weak, std::vector<ManualWindowSelection> selections,
        std::vector<CaptureSource> selectedSources, std::unordered_set<std::uint32_t> excludingWindowIDs);

    std::shared_ptr<SourceSnapshotListing> sourceLister_;
    std::shared_ptr<WindowExistenceChecking> windowExistenceChecker_;
    std::shared_ptr<SessionLockStateProviding> sessionLockState_;
    std::weak_ptr<SourceSessionControlling> sessionController_;
    bool isRefreshing_ = false;
    std::optional<CaptureSource> interruptedSource_;
};

}  // namespace panecast
