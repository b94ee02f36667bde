#include "shortcuts/GlobalShortcuts.h"

#include <vector>

#include "support/Log.h"

namespace panecast {

namespace {

// Stands in where no desktop registrar was installed: hot keys are simply not available.
class UnavailableHotKeyRegistrar final : public HotKeyRegistrar {
public:
    std::int32_t installHandler(Delivery) override { return HotKeyStatus::internalErr; }
    std::int32_t registerHotKey(std::uint32_t, std::uint32_t, std::uint32_t) override {
        return HotKeyStatus::internalErr;
    }
    std::int32_t unregister(std::uint32_t) override { return HotKeyStatus::paramErr; }
};

std::shared_ptr<GlobalShortcuts>& sharedRegistry() {
    static std::shared_ptr<GlobalShortcuts> registry;
    return registry;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const GlobalShortcuts::OperationFailure& f) {
    using Kind = GlobalShortcuts::OperationFailure::Kind;
    switch (f.kind()) {
        case Kind::eventHandler: return os << "eventHandler(" << f.status() << ")";
        case Kind::registration: return os << "registration(" << f.status() << ")";
        case Kind::unregistration: return os << "unregistration(" << f.status() << ")";
        case Kind::cleanup: return os << "cleanup(" << f.status() << ")";
        case Kind::restoration: return os << "restoration(" << f.status() << ")";
        case Kind::invalid: return os << "invalid";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, GlobalShortcuts::StartupRecoveryState state) {
    using State = GlobalShortcuts::StartupRecoveryState;
    switch (state) {
        case State::ready: return os << "ready";
        case State::recoveredToDefaults: return os << "recoveredToDefaults";
        case State::failed: return os << "failed";
    }
    return os;
}

GlobalShortcuts::GlobalShortcuts(std::shared_ptr<HotKeyRegistrar> registrar) : registrar_(std::move(registrar)) {}

std::shared_ptr<GlobalShortcuts> GlobalShortcuts::create(std::shared_ptr<HotKeyRegistrar> registrar) {
    return std::make_shared<GlobalShortcuts>(std::move(registrar));
}

std::shared_ptr<GlobalShortcuts> GlobalShortcuts::shared() {
    auto& registry = sharedRegistry();
    if (!registry) registry = create(std::make_shared<UnavailableHotKeyRegistrar>());
    return registry;
}

void GlobalShortcuts::setShared(std::shared_ptr<GlobalShortcuts> registry) { sharedRegistry() = std::move(registry); }

bool GlobalShortcuts::install(const Handlers& handlers, const Bindings& bindings) {
    // 1. A set in which two actions share a key combination is refused as a whole.
    if (auto duplicates = duplicateShortcutActions(bindings); !duplicates.empty()) {
        duplicateActions_.set(std::move(duplicates));
        operationFailures_.set({});
        return false;
    }

    // 2. So is one with an action that cannot be registered at all.
    OperationFailures failures;
    for (auto action : allShortcutActions) {
        auto handler = handlers.find(action);
        auto binding = bindings.find(action);
        if (handler == handlers.end() || !handler->second || binding == bindings.end() || !binding->second.isValid())
            failures.emplace(action, OperationFailure::invalid());
    }
    if (!failures.empty()) {
        duplicateActions_.set({});
        operationFailures_.set(std::move(failures));
        return false;
    }

    // 3. Presses are delivered to whatever registry is still alive.
    std::weak_ptr<GlobalShortcuts> weak = weak_from_this();
    std::int32_t handlerStatus = registrar_->installHandler([weak](std::uint32_t id) {
        if (auto self = weak.lock()) self->deliver(id);
    });
    if (handlerStatus != HotKeyStatus::ok) {
        for (auto action : allShortcutActions) failures.emplace(action, OperationFailure::eventHandler(handlerStatus));
        duplicateActions_.set({});
        operationFailures_.set(std::move(failures));
        return false;
    }

    // 4. Only a new key combination needs the platform; new characters alone do not.
    std::vector<Action> changed;
    for (auto action : allShortcutActions) {
        const auto& binding = bindings.at(action);
        auto current = registrations_.find(action);
        if (current == registrations_.end() || current->second.binding.registrationKey() != binding.registrationKey())
            changed.push_back(action);
    }
    ActionSet changedSet(changed.begin(), changed.end());

    // 5. Keep the registrations as they are now, to put back if this install fails.
    const Registrations previous = registrations_;
    ActionSet unregistered;

    // 6. Release the old keys of the changed actions first, so a swap of two keys works.
    for (auto action : changed) {
        auto current = registrations_.find(action);
        if (current == registrations_.end()) continue;
        std::int32_t status = registrar_->unregister(current->second.id);
        if (status == HotKeyStatus::ok) {
            registrations_.erase(current);
            unregistered.insert(action);
        } else {
            failures.insert_or_assign(action, OperationFailure::unregistration(status));
        }
    }

    // 7. An old key could not be released: put back those that were, and register nothing new.
    if (!failures.empty()) {
        restorePrevious(previous, unregistered, failures);
        publishFailure(failures);
        return false;
    }

    // 8. Register the new keys, each under an identifier never used before.
    Registrations pending;
    for (auto action : changed) {
        const auto& binding = bindings.at(action);
        std::uint32_t id = nextID_++;
        std::int32_t status = registrar_->registerHotKey(binding.keyCode, binding.modifiers, id);
        if (status == HotKeyStatus::ok) {
            pending.emplace(action, Registration{id, binding, handlers.at(action)});
        } else {
            failures.insert_or_assign(action, OperationFailure::registration(status));
            logPlain(str("[panecast] RegisterEventHotKey failed for ", rawValue(action), " (", binding.display(),
                         "), status=", status));
        }
    }

    // 9. All or nothing: take back what this install registered, then put the old keys back.
    if (!failures.empty()) {
        for (auto& [action, registration] : pending) {
            std::int32_t status = registrar_->unregister(registration.id);
            if (status != HotKeyStatus::ok) {
                // The key is still live and delivers to its handler, so keep it as registered.
                registrations_.insert_or_assign(action, registration);
                failures.insert_or_assign(action, OperationFailure::cleanup(status));
            }
        }
        restorePrevious(previous, changedSet, failures);
        publishFailure(failures);
        return false;
    }

    // 10. Keep handlers and characters current also for the keys that stayed.
    for (auto& [action, registration] : pending) registrations_.insert_or_assign(action, std::move(registration));
    for (auto& [action, registration] : registrations_) {
        auto handler = handlers.find(action);
        auto binding = bindings.find(action);
        if (handler == handlers.end() || binding == bindings.end()) continue;
        registration = Registration{registration.id, binding->second, handler->second};
    }
    duplicateActions_.set({});
    operationFailures_.set({});
    registeredActions_.set(registeredNow());
    return true;
}

void GlobalShortcuts::restorePrevious(const Registrations& previous, const ActionSet& actions,
                                      OperationFailures& failures) {
    for (auto action : actions) {
        if (registrations_.count(action)) continue;
        auto old = previous.find(action);
        if (old == previous.end()) continue;
        const auto& registration = old->second;
        std::int32_t status =
            registrar_->registerHotKey(registration.binding.keyCode, registration.binding.modifiers, registration.id);
        if (status == HotKeyStatus::ok) {
            registrations_.insert_or_assign(action, registration);
        } else {
            failures.insert_or_assign(action, OperationFailure::restoration(status));
            logPlain(str("[panecast] failed to restore previous shortcut for ", rawValue(action), ", status=", status));
        }
    }
}

void GlobalShortcuts::publishFailure(const OperationFailures& failures) {
    duplicateActions_.set({});
    operationFailures_.set(failures);
    registeredActions_.set(registeredNow());
}

GlobalShortcuts::ActionSet GlobalShortcuts::registeredNow() const {
    ActionSet actions;
    for (const auto& [action, registration] : registrations_) actions.insert(action);
    return actions;
}

void GlobalShortcuts::deliver(std::uint32_t id) {
    for (const auto& [action, registration] : registrations_) {
        if (registration.id != id) continue;
        // A copy: the handler may install new bindings, which replaces this registration.
        Handler handler = registration.handler;
        if (handler) handler();
        return;
    }
}

}  // namespace panecast
