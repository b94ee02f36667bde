#pragma once
// GlobalShortcuts: the four action bindings as system-wide hot keys. install() applies a whole
// set of bindings as one transaction: a set with duplicate or invalid bindings is refused with
// nothing touched, only actions whose key combination changed are re-registered, and on any
// failure the previous keys are put back. The outcome is published per action for the
// settings window. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "model/ShortcutBinding.h"
#include "shortcuts/HotKeyRegistrar.h"
#include "support/Published.h"

namespace panecast {

class GlobalShortcuts : public std::enable_shared_from_this<GlobalShortcuts> {
public:
    using Action = ShortcutAction;
    using Handler = std::function<void()>;
    using Handlers = std::map<Action, Handler>;
    using Bindings = ShortcutBindings;
    using ActionSet = ShortcutActionSet;

    class OperationFailure {
    public:
        enum class Kind {
            eventHandler,    // receiving hot keys could not start; recorded for every action
            registration,    // the action's new key combination could not be registered
            unregistration,  // the action's old key combination could not be unregistered
            cleanup,         // after a failed install, a key this install registered stays registered
            restoration,     // the action's previous key could not be registered again
            invalid,         // no handler, no binding, or a binding that is not valid
        };

        static OperationFailure eventHandler(std::int32_t status) { return {Kind::eventHandler, status}; }
        static OperationFailure registration(std::int32_t status) { return {Kind::registration, status}; }
        static OperationFailure unregistration(std::int32_t status) { return {Kind::unregistration, status}; }
        static OperationFailure cleanup(std::int32_t status) { return {Kind::cleanup, status}; }
        static OperationFailure restoration(std::int32_t status) { return {Kind::restoration, status}; }
        static OperationFailure invalid() { return {Kind::invalid, 0}; }

        Kind kind() const { return kind_; }
        // The platform status; 0 for invalid.
        std::int32_t status() const { return status_; }

        friend bool operator==(const OperationFailure&, const OperationFailure&) = default;
        friend std::ostream& operator<<(std::ostream& os, const OperationFailure& f);

    private:
        OperationFailure(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}
        Kind kind_;
        std::int32_t status_;
    };
    using OperationFailures = std::map<Action, OperationFailure>;

    // How the stored bindings fared at start-up; written by the settings coordinator.
    enum class StartupRecoveryState { ready, recoveredToDefaults, failed };

    static std::shared_ptr<GlobalShortcuts> create(std::shared_ptr<HotKeyRegistrar> registrar);

    // The process-wide registry, for the application, which installs one over the desktop's
    // registrar and hands it to the controller and the settings window; without that, one whose
    // hot keys are unavailable (every install fails) is made on first use.
    static std::shared_ptr<GlobalShortcuts> shared();
    static void setShared(std::shared_ptr<GlobalShortcuts> registry);

    // control+command with S, P, W and H.
    static const Bindings& defaultBindings() { return defaultShortcutBindings(); }

    // Registers `bindings` with `handlers` as one transaction. True when every action is
    // registered with the requested binding.
    bool install(const Handlers& handlers, const Bindings& bindings);

    // The actions whose hot key is registered, as last published.
    const Published<ActionSet>& registeredActions() const { return registeredActions_; }
    // The failures of the last refused or failed install; empty after a successful one.
    const Published<OperationFailures>& operationFailures() const { return operationFailures_; }
    // The actions that shared a key combination in the last refused install.
    const Published<ActionSet>& duplicateActions() const { return duplicateActions_; }
    const Published<StartupRecoveryState>& startupRecoveryState() const { return startupRecoveryState_; }
    void setStartupRecoveryState(StartupRecoveryState state) { startupRecoveryState_.set(state); }

    // Runs the handler of the registration with this identifier; nothing for an unknown one.
    void deliver(std::uint32_t id);

    explicit GlobalShortcuts(std::shared_ptr<HotKeyRegistrar> registrar);  // use create()

private:
    struct Registration {
        std::uint32_t id = 0;
        ShortcutBinding binding;
        Handler handler;
    };
    using Registrations = std::map<Action, Registration>;

    void restorePrevious(const Registrations& previous, const ActionSet& actions, OperationFailures& failures);
    void publishFailure(const OperationFailures& failures);
    ActionSet registeredNow() const;

    std::shared_ptr<HotKeyRegistrar> registrar_;
    Registrations registrations_;
    std::uint32_t nextID_ = 1;
    Published<ActionSet> registeredActions_;
    Published<OperationFailures> operationFailures_;
    Published<ActionSet> duplicateActions_;
    Published<StartupRecoveryState> startupRecoveryState_{StartupRecoveryState::ready};
};

std::ostream& operator<<(std::ostream& os, GlobalShortcuts::StartupRecoveryState state);

}  // namespace panecast
