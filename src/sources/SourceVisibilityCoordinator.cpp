/*
 * Runs a source refresh as a coroutine and remembers an interrupted source between refreshes. A
 * run fetches a snapshot, sorts the remembered windows by verdict, lets the session react to
 * terminated ones, and then forgets the interrupted source, tries to resume it or leaves it for a
 * later run. handleStreamInterruption() and selectedSourcesDidChange() change that same source and
 * may be called while a run is suspended. For this reason the coroutine gives up its strong
 * pointer before each wait, takes it again afterwards and reads the member state afresh.
 */
#include "sources/SourceVisibilityCoordinator.h"

#include <algorithm>
#include <unordered_map>

namespace panecast {

namespace {

// Clears the refreshing flag on every way out of a refresh, also when the task is torn down
// while it waits.
class RefreshingScope {
public:
    RefreshingScope(std::weak_ptr<SourceVisibilityCoordinator> owner, bool* flag) : owner_(std::move(owner)), flag_(flag) {}
    RefreshingScope(const RefreshingScope&) = delete;
    RefreshingScope& operator=(const RefreshingScope&) = delete;
    ~RefreshingScope() {
        // The flag lives inside the coordinator, so an expired owner means the pointer must not be
        // written through.
        if (owner_.lock()) *flag_ = false;
    }

private:
    std::weak_ptr<SourceVisibilityCoordinator> owner_;
    bool* flag_;
};

// A session call whose session went away while it ran ends here as "skipped" instead of
// ending the refresh with it.
Task<void> awaitSessionCall(Task<void> call) {
    try {
        co_await std::move(call);
    } catch (const TaskCancelled&) {
    }
}

// An absent answer means the call was cancelled, while false is the session's own answer.
// Exceptions other than TaskCancelled still reach the caller.
Task<std::optional<bool>> awaitSessionAnswer(Task<bool> call) {
    std::optional<bool> answer;
    try {
        answer = co_await std::move(call);
    } catch (const TaskCancelled&) {
    }
    co_return answer;
}

}  // namespace

SourceVisibilityCoordinator::SourceVisibilityCoordinator(std::shared_ptr<SourceSnapshotListing> sourceLister,
                                                         std::shared_ptr<WindowExistenceChecking> windowExistenceChecker,
                                                         std::shared_ptr<SessionLockStateProviding> sessionLockState,
                                                         std::weak_ptr<SourceSessionControlling> sessionController)
    : sourceLister_(std::move(sourceLister)),
      windowExistenceChecker_(std::move(windowExistenceChecker)),
      sessionLockState_(std::move(sessionLockState)),
      sessionController_(std::move(sessionController)) {}

Task<Result<std::optional<SourceVisibilityRefresh>>> SourceVisibilityCoordinator::refresh(
    std::vector<ManualWindowSelection> selections, std::vector<CaptureSource> selectedSources,
    std::unordered_set<std::uint32_t> excludingWindowIDs) {
    return runRefresh(weak_from_this(), std::move(selections), std::move(selectedSources),
                      std::move(excludingWindowIDs));
}

Task<Result<std::optional<SourceVisibilityRefresh>>> SourceVisibilityCoordinator::runRefresh(
    std::weak_ptr<SourceVisibilityCoordinator> weak, std::vector<ManualWindowSelection> selections,
    std::vector<CaptureSource> selectedSources, std::unordered_set<std::uint32_t> excludingWindowIDs) {
    auto self = alive(weak);
    // This returns before the scope object exists; otherwise an overlapping call would clear the
    // flag that belongs to the run in progress.
    if (self->isRefreshing_) co_return std::optional<SourceVisibilityRefresh>();
    self->isRefreshing_ = true;
    RefreshingScope scope(weak, &self->isRefreshing_);

    // The lister gets a pointer of its own, so it outlives the wait even if the coordinator does
    // not.
    auto lister = self->sourceLister_;
    self.reset();
    Result<SourceLister::Snapshot> fetched = co_await lister->fetch(std::move(excludingWindowIDs));
    self = alive(weak);
    if (!fetched.ok()) co_return fetched.error();

    SourceVisibilityRefresh result{std::move(fetched).value(), {}, {}};
    std::unordered_map<CaptureSource, WindowExistence> verdicts;
    for (auto& selection : selections) {
        const SessionLockState lockState = self->sessionLockState_->state();
        const WindowExistence verdict = self->windowExistenceChecker_->existence(selection, lockState);
        const CaptureSource source = CaptureSource::window(selection.windowID);
        // If two selections share a window ID, the last verdict wins here, while the result sets
        // below collect the source for each verdict.
        verdicts.insert_or_assign(source, verdict);
        switch (verdict) {
            case WindowExistence::terminated:
                result.terminatedSources.insert(source);
                break;
            // Neither verdict proves that the window is gone, so the source is only reported as
            // unavailable and the session is not asked to stop.
            case WindowExistence::temporarilyUnavailable:
            case WindowExistence::unknown:
                result.unavailableSources.insert(source);
                break;
            case WindowExistence::exists:
                break;
        }
    }

    if (!result.terminatedSources.empty()) {
        if (auto controller = self->sessionController_.lock()) {
            Task<void> call = controller->safelyStopIfActiveSourceTerminated(result.terminatedSources);
            // The task has been created by now, so this coroutine need not hold the session or the
            // coordinator while it waits.
            controller.reset();
            self.reset();
            co_await awaitSessionCall(std::move(call));
            self = alive(weak);
        }
    }

    // Read only after the waits above, since an interruption may have been recorded or cleared in
    // the meantime.
    if (self->interruptedSource_) {
        const CaptureSource interrupted = *self->interruptedSource_;
        if (result.terminatedSources.contains(interrupted)) {
            self->interruptedSource_.reset();
            // A terminated source cannot come back, so the session is told to end its refresh;
            // this run still returns its result.
            if (auto controller = self->sessionController_.lock()) controller->cancelSourceRefresh();
        } else {
            bool visibleAgain = result.snapshot.onScreenSources.contains(interrupted);
            // Being on screen is enough for a display, but a window also needs the verdict
            // "exists". A window that is not among the selections has no verdict and is not
            // resumed, even when it is on screen.
            if (interrupted.isWindow()) {
                auto verdict = verdicts.find(interrupted);
                visibleAgain = visibleAgain && verdict != verdicts.end() && verdict->second == WindowExistence::exists;
            }
            // This is the selection as passed in when the run was requested. A removal reported
            // since then through selectedSourcesDidChange() has already cleared
            // interruptedSource_.
            const bool stillSelected =
                std::find(selectedSources.begin(), selectedSources.end(), interrupted) != selectedSources.end();
            if (visibleAgain && stillSelected) {
                if (auto controller = self->sessionController_.lock()) {
                    Task<bool> call = controller->resumeInterruptedSource(interrupted);
                    controller.reset();
                    self.reset();
                    // A false or absent answer leaves interruptedSource_ in place, so a later
                    // refresh can try again.
                    std::optional<bool> resumed = co_await awaitSessionAnswer(std::move(call));
                    self = alive(weak);
                    // Forget only the source that was resumed: another one may have been
                    // interrupted meanwhile.
                    if (resumed.value_or(false) && self->interruptedSource_ == interrupted) {
                        self->interruptedSource_.reset();
                    }
                }
            }
        }
    }

    co_return std::optional<SourceVisibilityRefresh>(std::move(result));
}

void SourceVisibilityCoordinator::selectedSourcesDidChange(const std::vector<CaptureSource>& sources) {
    if (!interruptedSource_) return;
    if (std::find(sources.begin(), sources.end(), *interruptedSource_) != sources.end()) return;
    interruptedSource_.reset();
    if (auto controller = sessionController_.lock()) controller->cancelSourceRefresh();
}

void SourceVisibilityCoordinator::handleStreamInterruption(const CaptureSource& source) {
    // Stored before the session is called, so interruptedSource() already names it during that
    // call. A newer interruption replaces an older one.
    interruptedSource_ = source;
    if (auto controller = sessionController_.lock()) controller->safelyStopAfterStreamInterruption(source);
}

}  // namespace panecast
