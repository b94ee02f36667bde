#pragma once
// ShortcutSettingsCoordinator: keeps the stored shortcut bindings and the registered hot keys in
// step. At creation it registers the stored bindings, falling back to the defaults when they
// cannot be registered; afterwards every change of the setting is registered, persisted only
// when it was registered, and put back one main-queue task later when it was not, so the
// setting always shows the keys really in force. Main thread only.

#include <memory>

#include "model/AppSettings.h"
#include "shortcuts/GlobalShortcuts.h"
#include "support/Subscription.h"

namespace panecast {

class ShortcutSettingsCoordinator : public std::enable_shared_from_this<ShortcutSettingsCoordinator> {
public:
    // Runs the start-up registration at once, then follows the setting. `settings` and
    // `globalShortcuts` must outlive the coordinator.
    static std::shared_ptr<ShortcutSettingsCoordinator> create(AppSettings& settings,
                                                               std::shared_ptr<GlobalShortcuts> globalShortcuts,
                                                               GlobalShortcuts::Handlers handlers);

    // The bindings last registered successfully (at first: the stored ones).
    const ShortcutBindings& appliedBindings() const { return appliedBindings_; }

    ShortcutSettingsCoordinator(AppSettings& settings, std::shared_ptr<GlobalShortcuts> globalShortcuts,
                                GlobalShortcuts::Handlers handlers);  // use create()

private:
    void start();
    void apply(const ShortcutBindings& bindings);
    static void revert(std::weak_ptr<ShortcutSettingsCoordinator> weak, ShortcutBindings bindings);

    AppSettings& settings_;
    std::shared_ptr<GlobalShortcuts> globalShortcuts_;
    GlobalShortcuts::Handlers handlers_;
    ShortcutBindings appliedBindings_;
    bool isRestoring_ = false;
    Subscription cancellables_;
};

}  // namespace panecast
