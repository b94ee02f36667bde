// Every failure ends in a safe, explained state: a failed start or switch (with one fallback to
// another source), a stream that stopped by itself, a shown source whose owner quit, the return
// of an interrupted source, and the screen-recording permission.

#include <algorithm>

#include "capture/CaptureEngine.h"
#include "session/AppController.h"
#include "session/CaptureRecoveryPolicy.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"
#include "sources/SourceVisibilityCoordinator.h"

namespace panecast {

namespace {

bool isLookupFailure(const PlatformError& error) {
    auto engineError = CaptureEngine::engineError(error);
    return engineError == CaptureEngine::EngineError::displayNotFound ||
           engineError == CaptureEngine::EngineError::windowNotFound;
}

bool contains(const std::vector<CaptureSource>& list, const CaptureSource& source) {
    return std::find(list.begin(), list.end(), source) != list.end();
}

}  // namespace

void AppController::refreshIdlePermissionState() {
    if (state() != CaptureSessionState::stopped()) return;
    auto p = permissionAccess_.current();
    permissionStatus_.set(p);
    if (p != ScreenRecordingPermission::granted) setState(CaptureSessionState::permissionRequired(p));
}

Task<void> AppController::stopForRecovery(Weak weak, CaptureRecoveryReason reason) {
    Task<void> stopping = alive(weak)->haltCapture();
    co_await std::move(stopping);
    auto self = alive(weak);
    // A switch that finished while the engine was stopping may have shown its source again.
    self->presentSafeOutput();
    self->setState(CaptureSessionState::recoveryRequired(reason));
    // A manual session whose ticked sources are all missing keeps listing: the one that comes
    // back (a monitor plugged in, a window reopened) is shared as if it had been interrupted.
    if (reason == CaptureRecoveryReason::sourceUnavailable && self->settings_->followMode().value() == FollowMode::manual)
        self->scheduleSourceRefresh();
}

Task<void> AppController::stopForPermissionLoss(Weak weak, ScreenRecordingPermission permission) {
    Task<void> stopping = alive(weak)->haltCapture();
    co_await std::move(stopping);
    auto self = alive(weak);
    self->presentSafeOutput();
    self->permissionStatus_.set(permission);
    self->setState(CaptureSessionState::permissionRequired(permission));
}

Task<void> AppController::recoverFromSwitchFailure(Weak weak, PlatformError error, CaptureSource failedSource,
                                                   bool allowsFallback) {
    const bool sourceWasMissing = isLookupFailure(error);
    bool refreshWasScheduled = false;
    std::uint64_t generation = 0;
    std::optional<FailureHandling> handling;
    {
        auto self = alive(weak);
        generation = self->sessionGeneration_;
        refreshWasScheduled = self->sourceRefreshScheduler_->isScheduled();
        handling.emplace(weak);
        self->stopTrackers();
        self->sourceRefreshScheduler_->cancel();
    }
    co_await stopEngine(weak);

    std::optional<ScreenRecordingPermission> lostPermission;
    {
        auto self = alive(weak);
        self->presentSafeOutput();
        auto p = self->permissionAccess_.current();
        self->permissionStatus_.set(p);
        if (p != ScreenRecordingPermission::granted) {
            handling->end();
            lostPermission = p;
        }
    }
    if (lostPermission) {
        co_await stopForPermissionLoss(weak, *lostPermission);
        co_return;
    }

    co_await refresh(weak);

    std::optional<CaptureSource> next;
    {
        auto self = alive(weak);
        // Stopped and started again meanwhile: this failure belongs to the earlier session, and
        // falling back or stopping now would act on the new one. (The mark goes with the
        // handling, and only if no newer start or recovery holds it.)
        if (self->sessionGeneration_ != generation) co_return;
        // The user stopped, or the refresh itself stopped the session.
        if (!self->state().isLive()) co_return;
        std::vector<CaptureSource> candidates;
        std::unordered_set<CaptureSource> available;
        if (self->settings_->followMode().value() == FollowMode::manual) {
            candidates = self->settings_->manualSources().value();
            for (const auto& info : self->availableSources_.value().displays) available.insert(info.source);
            for (const auto& info : self->availableSources_.value().windows) available.insert(info.source);
        } else {
            for (auto id : self->latestAvailableDisplayIDs_) {
                candidates.push_back(CaptureSource::display(id));
                available.insert(CaptureSource::display(id));
            }
        }
        next = CaptureRecoveryPolicy::nextSource(failedSource, candidates, available);
    }

    if (allowsFallback && next) {
        co_await switchTo(weak, *next, false);
        auto self = alive(weak);
        handling->end();
        if (refreshWasScheduled && self->state() == CaptureSessionState::running()) {
            self->startSourceTracking();
            self->scheduleSourceRefresh();
        }
        co_return;
    }

    handling->end();
    co_await stopForRecovery(weak, sourceWasMissing ? CaptureRecoveryReason::sourceUnavailable
                                                    : CaptureRecoveryReason::switchFailed);
}

void AppController::captureStreamDidStop() {
    if (!state().isLive()) return;
    auto interrupted = activeSource_.value();
    if (!interrupted) interrupted = captureEngine_->currentSource();
    if (!interrupted) return;
    sourceVisibilityCoordinator().handleStreamInterruption(*interrupted);
}

void AppController::safelyStopAfterStreamInterruption(const CaptureSource&) {
    if (!state().isLive()) return;
    stopTrackers();
    presentSafeOutput();
    auto p = permissionAccess_.current();
    permissionStatus_.set(p);
    // The stream is already gone and the periodic refresh keeps running: it may bring the
    // source back through resumeInterruptedSource.
    setState(p != ScreenRecordingPermission::granted ? CaptureSessionState::permissionRequired(p)
                                                     : CaptureSessionState::recoveryRequired(
                                                           CaptureRecoveryReason::streamStopped));
}

Task<void> AppController::safelyStopIfActiveSourceTerminated(std::unordered_set<CaptureSource> terminated) {
    return stopActiveSourceIfTerminated(weak_from_this(), std::move(terminated));
}

Task<void> AppController::stopActiveSourceIfTerminated(Weak weak, std::unordered_set<CaptureSource> terminated) {
    {
        auto self = alive(weak);
        auto active = self->activeSource_.value();
        if (!active || !terminated.contains(*active)) co_return;
    }
    co_await waitForSource(weak);
}

Task<bool> AppController::resumeInterruptedSource(CaptureSource source) {
    return resume(weak_from_this(), source, CaptureRecoveryReason::streamStopped);
}

Task<bool> AppController::resume(Weak weak, CaptureSource source, CaptureRecoveryReason waitingIn) {
    {
        auto self = alive(weak);
        if (self->state() != CaptureSessionState::recoveryRequired(waitingIn)) co_return false;
        if (!contains(self->settings_->manualSources().value(), source)) co_return false;
        self->setState(CaptureSessionState::starting());
        ++self->sessionGeneration_;
    }
    co_await switchTo(weak, source, false);
    auto self = alive(weak);
    if (self->state() == CaptureSessionState::running()) {
        self->startSourceTracking();
        self->scheduleSourceRefresh();
        // The resolver reports only changes: when it already held another candidate before the
        // stream stopped (the pointer moved on meanwhile), that one is due now.
        const auto& picked = self->sourceResolver_->currentSource().value();
        if (self->settings_->followMode().value() == FollowMode::manual && picked && picked != source) {
            spawn(switchTo(weak, *picked, true));
        }
        co_return true;
    }
    if (self->permissionStatus_.value() != ScreenRecordingPermission::granted) co_return false;
    // Back to waiting for the source, replacing the recovery state the failed switch left. A
    // session the user stopped or started anew meanwhile is left alone: going back to waiting
    // would override that choice and could resume sharing after the user stopped it.
    if (contains(self->settings_->manualSources().value(), source) &&
        self->state().kind() == CaptureSessionState::Kind::recoveryRequired) {
        self->setState(CaptureSessionState::recoveryRequired(waitingIn));
        self->scheduleSourceRefresh();
    }
    co_return false;
}

void AppController::cancelSourceRefresh() {
    // Only the refresh that waited for the interrupted source ends: the coordinator may still
    // remember a source of an earlier session, and a running session, or one waiting for any of
    // its ticked sources, keeps its own refresh.
    if (state() == CaptureSessionState::recoveryRequired(CaptureRecoveryReason::streamStopped))
        sourceRefreshScheduler_->cancel();
}

}  // namespace panecast
