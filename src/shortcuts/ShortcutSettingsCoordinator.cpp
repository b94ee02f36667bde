#include "shortcuts/ShortcutSettingsCoordinator.h"

#include "support/MainQueue.h"

namespace panecast {

using StartupRecoveryState = GlobalShortcuts::StartupRecoveryState;

ShortcutSettingsCoordinator::ShortcutSettingsCoordinator(AppSettings& settings,
                                                         std::shared_ptr<GlobalShortcuts> globalShortcuts,
                                                         GlobalShortcuts::Handlers handlers)
    : settings_(settings), globalShortcuts_(std::move(globalShortcuts)), handlers_(std::move(handlers)) {}

std::shared_ptr<ShortcutSettingsCoordinator> ShortcutSettingsCoordinator::create(
    AppSettings& settings, std::shared_ptr<GlobalShortcuts> globalShortcuts, GlobalShortcuts::Handlers handlers) {
    auto coordinator =
        std::make_shared<ShortcutSettingsCoordinator>(settings, std::move(globalShortcuts), std::move(handlers));
    coordinator->start();
    return coordinator;
}

void ShortcutSettingsCoordinator::start() {
    appliedBindings_ = settings_.shortcutBindings().value();
    StartupRecoveryState state;
    if (globalShortcuts_->install(handlers_, appliedBindings_)) {
        settings_.persistShortcutBindings(appliedBindings_);
        state = StartupRecoveryState::ready;
    } else if (globalShortcuts_->install(handlers_, GlobalShortcuts::defaultBindings())) {
        appliedBindings_ = GlobalShortcuts::defaultBindings();
        settings_.setShortcutBindings(appliedBindings_);
        settings_.persistShortcutBindings(appliedBindings_);
        state = StartupRecoveryState::recoveredToDefaults;
    } else {
        // Neither set could be registered: the stored one stays, for a later change to fix.
        state = StartupRecoveryState::failed;
    }
    globalShortcuts_->setStartupRecoveryState(state);

    // Subscribed only now, so the recovery above does not come back as a change.
    std::weak_ptr<ShortcutSettingsCoordinator> weak = weak_from_this();
    cancellables_ = settings_.shortcutBindings().subscribe(
        [weak](const ShortcutBindings& bindings) {
            if (auto self = weak.lock()) self->apply(bindings);
        },
        SubscribeOptions{.removeDuplicates = true, .dropFirst = true});
}

void ShortcutSettingsCoordinator::apply(const ShortcutBindings& bindings) {
    if (isRestoring_) return;
    if (globalShortcuts_->install(handlers_, bindings)) {
        appliedBindings_ = bindings;
        settings_.persistShortcutBindings(appliedBindings_);
        globalShortcuts_->setStartupRecoveryState(StartupRecoveryState::ready);
        return;
    }
    // The setting is being announced right now; put it back once the announcement is over.
    std::weak_ptr<ShortcutSettingsCoordinator> weak = weak_from_this();
    postToMain([weak, restored = appliedBindings_]() mutable { revert(weak, std::move(restored)); });
}

void ShortcutSettingsCoordinator::revert(std::weak_ptr<ShortcutSettingsCoordinator> weak, ShortcutBindings bindings) {
    auto self = weak.lock();
    if (!self) return;
    // A later change registered meanwhile: the setting already shows what is in force.
    if (self->appliedBindings_ != bindings) return;
    self->isRestoring_ = true;
    self->settings_.setShortcutBindings(std::move(bindings));
    self->isRestoring_ = false;
}

}  // namespace panecast
