// Keeping the source lists, the known displays and the unavailable manual sources up to date,
// dropping manual sources whose owner quit, and the one-time repair of a manual mode whose
// remembered windows belonged to an earlier run.

#include <algorithm>

#include "session/AppController.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"
#include "sources/SourceVisibilityCoordinator.h"

namespace panecast {

// The coroutine receives a weak pointer, so a suspended refresh does not by itself keep the
// controller alive.
Task<void> AppController::refreshAvailableSources() { return refresh(weak_from_this()); }

// Runs in two scoped blocks with the listing awaited between them. `self` exists only inside those
// blocks, so it is not held across a suspension and has to be obtained again afterwards, when
// settings and state may have changed. Follow-up work that must itself be awaited is noted in
// locals and started after the second block has closed.
Task<void> AppController::refresh(Weak weak) {
    Task<Result<std::optional<SourceVisibilityRefresh>>> refreshing;
    {
        auto self = alive(weak);
        // Only the output window is left out here; the overlay is never listed as a source anyway.
        std::unordered_set<std::uint32_t> excluded;
        if (auto* window = self->outputWindow_->window()) {
            // Numbers below 1 are left out before the cast, since -1 would otherwise become the ID
            // 4294967295.
            if (window->windowNumber() >= 1) excluded.insert(static_cast<std::uint32_t>(window->windowNumber()));
        }
        std::vector<ManualWindowSelection> selections;
        for (const auto& [id, selection] : self->settings_->manualWindowSelections()) selections.push_back(selection);
        refreshing = self->sourceVisibilityCoordinator().refresh(std::move(selections),
                                                                 self->settings_->manualSources().value(), excluded);
    }
    auto outcome = co_await std::move(refreshing);

    std::optional<ScreenRecordingPermission> lostPermission;
    std::optional<CaptureSource> cameBack;
    {
        auto self = alive(weak);
        if (outcome.ok()) {
            // No result: another refresh is still under way, and it will update everything.
            if (!outcome.value()) co_return;
            const SourceVisibilityRefresh& r = *outcome.value();
            // Rebuilt before anything below picks a display, because autoDisplaySource() chooses
            // only from this list.
            self->latestAvailableDisplayIDs_.clear();
            for (const auto& info : r.snapshot.lists.displays) {
                if (auto id = info.source.displayID()) self->latestAvailableDisplayIDs_.push_back(*id);
            }
            self->unavailableManualSources_.set(r.unavailableSources);
            // The ticked sources whose old list entry may survive this refresh. With A and B
            // ticked and B terminated, only A is retained: if the new listing lacks A, its
            // previous entry stays, while B's disappears.
            std::unordered_set<CaptureSource> retained;
            for (const auto& source : self->settings_->manualSources().value()) {
                if (!r.terminatedSources.contains(source)) retained.insert(source);
            }
            self->availableSources_.set(self->lists(r.snapshot.lists, retained));
            self->pruneTerminatedManualSources(r.terminatedSources);
            ++self->completedSourceRefreshes_;
            // Asked after the pruning, so the manual list it walks is the one left once terminated
            // sources were removed.
            cameBack = self->tickedSourceBack(r);
            // Following automatically with nothing shown: the tracker's report was dropped while
            // no display was known (a failed listing), and the tracker reports only changes.
            if (isAutoFollow(self->followMode()) && self->state() == CaptureSessionState::waitingForSource() &&
                !self->isHandlingSourceFailure()) {
                if (auto source = self->autoDisplaySource(self->displayTracker_->currentDisplay().value()))
                    spawn(switchTo(weak, *source, true));
            }
        } else {
            // After a failed listing the old IDs no longer count, and autoDisplaySource() returns
            // nothing until a listing succeeds. availableSources_ is not touched and keeps its
            // last entries.
            self->latestAvailableDisplayIDs_.clear();
            auto p = self->permissionAccess_.current();
            self->permissionStatus_.set(p);
            // Missing permission ends the session only if one is live. Otherwise the failure is
            // handled like any other listing error, with the new permission status already
            // published above.
            if (p != ScreenRecordingPermission::granted && self->state().isLive()) {
                lostPermission = p;
            } else {
                // Without a listing no ticked window can be confirmed, so all of them are marked
                // unavailable. Ticked displays are left unmarked.
                std::unordered_set<CaptureSource> windows;
                for (const auto& source : self->settings_->manualSources().value()) {
                    if (source.isWindow()) windows.insert(source);
                }
                self->unavailableManualSources_.set(std::move(windows));
                sourceLogger().error(
                    str("failed to list sources domain=", outcome.error().domain, " code=", outcome.error().code));
            }
        }
    }
    // At most one of these two runs: cameBack is set only after a successful listing,
    // lostPermission only after a failed one.
    if (cameBack) co_await resume(weak, *cameBack, CaptureRecoveryReason::sourceUnavailable);
    if (lostPermission) co_await stopForPermissionLoss(weak, *lostPermission);
}

// Decides whether a session that ended for lack of a source can resume, and with which one. Any
// other state, or a mode other than manual, gives nothing, so a refresh does not restart a session
// the user stopped.
std::optional<CaptureSource> AppController::tickedSourceBack(const SourceVisibilityRefresh& r) {
    if (state() != CaptureSessionState::recoveryRequired(CaptureRecoveryReason::sourceUnavailable)) return std::nullopt;
    if (settings_->followMode().value() != FollowMode::manual) return std::nullopt;
    std::vector<CaptureSource> available;
    for (const auto& source : settings_->manualSources().value()) {
        bool listed = false;
        // A window has to be on screen and be neither unavailable nor terminated; a display only
        // has to appear in the new listing.
        if (source.isWindow()) {
            listed = r.snapshot.onScreenSources.contains(source) && !r.unavailableSources.contains(source) &&
                     !r.terminatedSources.contains(source);
        } else {
            for (const auto& info : r.snapshot.lists.displays) listed = listed || info.source == source;
        }
        if (listed) available.push_back(source);
    }
    if (available.empty()) return std::nullopt;
    // The resumed session's resolver then moves on to the candidate the user works with.
    const auto& picked = sourceResolver_->currentSource().value();
    // The resolver's current source wins if it is back; otherwise manual-list order decides. With
    // A, B, C ticked and B and C back, a resolver holding C gives C, and one holding A gives B.
    if (picked && std::find(available.begin(), available.end(), *picked) != available.end()) return picked;
    return available.front();
}

// Keeps fresh entries first and in their order, then appends previous entries that are retained
// but not listed. Fresh [A, B], previous [B, C, D] and retaining {C} give [A, B, C]. Since the
// caller publishes the result, it is the `previous` of the next refresh, so a missing source stays
// listed for as long as it is retained.
SourceLister::Lists AppController::lists(const SourceLister::Lists& fresh,
                                         const std::unordered_set<CaptureSource>& retaining) const {
    auto merge = [&retaining](const std::vector<CaptureSourceInfo>& current,
                              const std::vector<CaptureSourceInfo>& previous) {
        std::unordered_set<CaptureSource> listed;
        for (const auto& info : current) listed.insert(info.source);
        std::vector<CaptureSourceInfo> merged = current;
        for (const auto& info : previous) {
            if (retaining.contains(info.source) && !listed.contains(info.source)) {
                merged.push_back(info);
                listed.insert(info.source);  // at most one entry per source
            }
        }
        return merged;
    };
    const auto& previous = availableSources_.value();
    return SourceLister::Lists{merge(fresh.displays, previous.displays), merge(fresh.windows, previous.windows)};
}

void AppController::pruneTerminatedManualSources(const std::unordered_set<CaptureSource>& terminated) {
    if (terminated.empty()) return;
    logPlain(str("[panecast] pruned ", terminated.size(), " terminated manual source(s)"));
    settings_->removeManualSources(terminated);
}

void AppController::recoverManualModeAfterWindowDiscardIfNeeded() {
    if (!needsDiscardedManualWindowRecovery_) return;
    // The flag stays set on this path. Switching to mouse following now would leave
    // autoDisplaySource() with no display to choose.
    if (latestAvailableDisplayIDs_.empty()) {
        // Tried again at the next start.
        logSourceResolution("discardedManualWindowsNoDisplay");
        return;
    }
    needsDiscardedManualWindowRecovery_ = false;
    // Logged before the mode changes, because the log line reads the follow mode from the settings
    // and should show the one being left.
    logSourceResolution("discardedManualWindows");
    settings_->setFollowMode(FollowMode::mouse);
}

}  // namespace panecast
