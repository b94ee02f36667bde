// Which source the session shows: the initial choice, the trackers' reports, follow-mode and
// manual-list changes, and the user's ticking of sources.

#include <algorithm>
#include <utility>

#include "session/AppController.h"
#include "sources/ActiveDisplayTracker.h"
#include "sources/ActiveSourceResolver.h"

namespace panecast {

void AppController::logSourceResolution(const std::string& reason) {
    sourceLogger().notice(str("source resolution mode=", rawValue(settings_->followMode().value()),
                              " manualCandidates=", settings_->manualSources().value().size(),
                              " availableDisplays=", latestAvailableDisplayIDs_.size(), " reason=", reason));
}

std::optional<CaptureSource> AppController::autoDisplaySource(std::optional<std::uint32_t> preferredDisplayID) {
    if (latestAvailableDisplayIDs_.empty()) {
        logSourceResolution("availableDisplayUnavailable");
        return std::nullopt;
    }
    if (!preferredDisplayID) {
        logSourceResolution("displayIDUnavailable");
        return CaptureSource::display(latestAvailableDisplayIDs_.front());
    }
    const auto& ids = latestAvailableDisplayIDs_;
    if (std::find(ids.begin(), ids.end(), *preferredDisplayID) != ids.end()) {
        return CaptureSource::display(*preferredDisplayID);
    }
    logSourceResolution("displayIDNotEnumerated");
    return CaptureSource::display(ids.front());
}

std::optional<CaptureSource> AppController::initialSource() {
    if (isAutoFollow(settings_->followMode().value())) {
        // The focused application's display follows as soon as tracking starts.
        return autoDisplaySource(displayIDUnderMouse_());
    }
    const auto& manual = settings_->manualSources().value();
    if (manual.size() == 1) return manual.front();
    if (auto active = sourceResolver_->currentSource().value()) return active;
    if (manual.empty()) {
        logSourceResolution("manualCandidatesUnavailable");
        return std::nullopt;
    }
    return manual.front();
}

void AppController::startSourceTracking() {
    FollowMode mode = settings_->followMode().value();
    if (isAutoFollow(mode)) {
        displayTracker_->setMode(mode);
        displayTracker_->start();
        return;
    }
    std::vector<CaptureSource> manual = settings_->manualSources().value();
    sourceResolver_->setCandidates(manual);
    if (manual.size() >= 2) sourceResolver_->start();
}

void AppController::stopTrackers() {
    displayTracker_->stop();
    sourceResolver_->stop();
}

FollowMode AppController::followMode() const {
    return followModeBeingApplied_.value_or(settings_->followMode().value());
}

void AppController::handleFollowModeChange(FollowMode mode) {
    // Reports of the tracker started below must be judged by the new mode, not by the one the
    // setting still holds while it announces the change.
    struct Applying {
        std::optional<FollowMode>& slot;
        std::optional<FollowMode> previous;
        ~Applying() { slot = previous; }
    } applying{followModeBeingApplied_, std::exchange(followModeBeingApplied_, mode)};

    needsDiscardedManualWindowRecovery_ = false;
    displayTracker_->setMode(mode);
    // A start sequence or recovery under way decides what follows.
    if (isHandlingSourceFailure()) return;
    if (isAutoFollow(mode)) {
        sourceResolver_->stop();
        if (state().isLive()) {
            displayTracker_->setMode(mode);
            displayTracker_->start();
        }
        return;
    }
    displayTracker_->stop();
    if (state().isLive()) applyManualSources(settings_->manualSources().value());
}

void AppController::applyManualSources(const std::vector<CaptureSource>& sources) {
    needsDiscardedManualWindowRecovery_ = false;
    if (isHandlingSourceFailure()) return;
    // The list may be the settings' own, which the resolver's report can change under us.
    std::vector<CaptureSource> list = sources;
    const auto reportedBefore = sourceResolver_->currentSource().value();
    sourceResolver_->setCandidates(list);
    if (!state().isLive()) return;
    Weak weak = weak_from_this();
    if (list.size() == 1) {
        sourceResolver_->stop();
        spawn(switchTo(weak, list.front(), true));
    } else if (list.size() >= 2) {
        sourceResolver_->start();
        // A new report drives the switch. When the resolver keeps the candidate it already held
        // (picked while another mode was shown) there is no report, yet that candidate must be
        // shown now.
        const auto& active = sourceResolver_->currentSource().value();
        if (active && active == reportedBefore && active != activeSource_.value()) {
            spawn(switchTo(weak, *active, true));
        }
    } else {
        sourceResolver_->stop();
        spawn(waitForSource(weak));
    }
}

void AppController::toggleSource(const CaptureSource& source, const std::optional<WindowOwnerIdentity>& owner) {
    const auto& manual = settings_->manualSources().value();
    bool ticked = std::find(manual.begin(), manual.end(), source) != manual.end();
    std::optional<ManualWindowSelection> selection;
    if (source.isWindow() && owner) selection = ManualWindowSelection{source.identifier(), *owner};
    if (!ticked && source.isWindow() && !owner) {
        logPlain("[panecast] skipped manual window selection without owner identity");
        return;
    }
    if (settings_->followMode().value() != FollowMode::manual) {
        settings_->setFollowMode(FollowMode::manual);
        settings_->setManualSources({});
    }
    settings_->toggleManualSource(source, selection);
}

}  // namespace panecast
