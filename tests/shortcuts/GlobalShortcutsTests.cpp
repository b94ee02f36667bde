/*
 * Checks how GlobalShortcuts moves from one set of hot keys to another, against a fake registrar
 * that records the calls it gets and can be told to refuse them. A typical test installs the
 * defaults, sets a status code for a key, installs changed bindings, then compares the recorded
 * calls, the published failures and registered actions, and the handlers that ran. Identifiers
 * rise from 1, so after the four defaults the next registration attempt takes 5. Presses travel
 * through a manual queue, so no handler runs until the queue is drained.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fakes/FakeHotKeyRegistrar.h"
#include "shortcuts/GlobalShortcuts.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
using Failure = GlobalShortcuts::OperationFailure;
using Key = ShortcutBinding::RegistrationKey;

constexpr std::uint32_t cmd = ModifierMask::command, opt = ModifierMask::option, ctrl = ModifierMask::control;
// Key code and modifier mask of each default. Control (0x1000) with command (0x100) gives the
// 0x1100 seen in the recorded calls.
constexpr Key defaultS{1, ctrl | cmd}, defaultP{35, ctrl | cmd}, defaultW{13, ctrl | cmd}, defaultH{4, ctrl | cmd};
const ShortcutActionSet allActions{Action::startStop, Action::showPicker, Action::showWindow, Action::hideToggle};

// Holds one registry wired to a fake registrar, with a captured log and a run list. The queue is
// declared first and so destroyed last, after the registry whose presses it carries. The handlers
// capture the fixture itself, which is why they can append to `runs`.
class GlobalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogSink(log);
        installHandlers(0);
    }
    // The sink is set through a free function, not through the fixture, so it is taken out again
    // before the next test.
    void TearDown() override { setLogSink(nullptr); }

    // Handlers that count their runs under `generation`, so a test can tell old ones from new.
    void installHandlers(int generation) {
        handlers.clear();
        // The generation is captured by value, so handlers the registry took earlier go on
        // reporting their old number after this map is rebuilt.
        for (auto action : allShortcutActions)
            handlers[action] = [this, action, generation] { runs.push_back({action, generation}); };
    }
    bool install(const ShortcutBindings& bindings) { return registry->install(handlers, bindings); }
    // A press of `key`, run through the queue as the platform would deliver it.
    void press(Key key) {
        registrar->press(key);
        // The registrar's press only queues the handler; without draining here `runs` would still
        // be unchanged when the caller looks at it.
        queue.runUntilIdle();
    }
    // The defaults are in force, and no failure is published.
    void installDefaults() {
        ASSERT_TRUE(install(GlobalShortcuts::defaultBindings()));
        // Forgets the first four registrations, so tests compare just the calls their own install
        // makes. The identifiers 1 to 4 stay in use.
        registrar->calls.clear();
    }
    // The defaults with one action replaced; the other three keep their keys, so an install of the
    // result should leave them alone.
    ShortcutBindings with(Action action, ShortcutBinding binding) {
        auto b = GlobalShortcuts::defaultBindings();
        b[action] = std::move(binding);
        return b;
    }

    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeHotKeyRegistrar> registrar = std::make_shared<FakeHotKeyRegistrar>();
    std::shared_ptr<GlobalShortcuts> registry = GlobalShortcuts::create(registrar);
    GlobalShortcuts::Handlers handlers;
    std::vector<std::pair<Action, int>> runs;
};

TEST_F(GlobalShortcutsTest, firstInstallRegistersEveryActionInCaseOrderAndPublishesThem) {
    EXPECT_TRUE(install(GlobalShortcuts::defaultBindings()));
    // A recorded call reads key code/modifiers#identifier: "register 35/0x1100#2" is key 35 with
    // control and command under identifier 2. The event handler has to come first, before any key
    // is registered.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler", "register 1/0x1100#1",
                                                          "register 35/0x1100#2", "register 13/0x1100#3",
                                                          "register 4/0x1100#4"}));
    EXPECT_EQ(registry->registeredActions().value(), allActions);
    EXPECT_TRUE(registry->operationFailures().value().empty());
    EXPECT_TRUE(registry->duplicateActions().value().empty());
    EXPECT_EQ(registry->startupRecoveryState().value(), GlobalShortcuts::StartupRecoveryState::ready);
    EXPECT_TRUE(log->plainLines().empty());
}

TEST_F(GlobalShortcutsTest, pressesReachTheirHandlerOneTaskLaterAndUnknownIdentifiersDoNothing) {
    installDefaults();
    registrar->press(defaultW);
    EXPECT_TRUE(runs.empty());  // never inside the platform's callback
    queue.runUntilIdle();
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::showWindow, 0}}));

    // 99 was never handed out: the defaults hold 1 to 4. Such a press must neither run a handler
    // nor disturb the count.
    registrar->pressID(99);
    queue.runUntilIdle();
    EXPECT_EQ(runs.size(), 1u);

    // A press already on its way when the registry goes away is dropped.
    registrar->press(defaultS);
    // The press is queued before the registry is released and the queue drained after it, so the
    // queued task must cope with a registry that is gone.
    registry.reset();
    queue.runUntilIdle();
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(GlobalShortcutsTest, aHandlerMayInstallNewBindingsWhileItRuns) {
    installDefaults();
    // Generation 1 for startStop alone. It records its run before installing, so the order in
    // `runs` shows the old handler finished its part first.
    handlers[Action::startStop] = [this] {
        runs.push_back({Action::startStop, 1});
        // Replaces every registration, this handler's own included.
        installHandlers(2);
        EXPECT_TRUE(install(with(Action::startStop, {1, ctrl | opt, "S"})));
    };
    // The keys are those already in force, so this install just swaps in the handler above.
    ASSERT_TRUE(install(GlobalShortcuts::defaultBindings()));
    press(defaultS);
    // The new key exists only because the handler's install took effect, and generation 2 shows
    // that the handlers given in that nested call are the ones now used.
    press(Key{1, ctrl | opt});
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::startStop, 1}, {Action::startStop, 2}}));
}

TEST_F(GlobalShortcutsTest, duplicateKeysAreRefusedWithNothingTouched) {
    installDefaults();
    // A failure left from before is cleared by the refusal.
    registrar->installHandlerStatus = -1;
    // The keys are fine here, but the event handler fails with -1, which leaves published failures
    // behind while the earlier registrations stay in force.
    ASSERT_FALSE(install(GlobalShortcuts::defaultBindings()));
    registrar->installHandlerStatus = 0;
    registrar->calls.clear();

    // hideToggle takes startStop's key 1 with the same modifiers. The lower-case "s" makes no
    // difference, because characters are not part of the comparison. Both actions are reported,
    // not just the later one.
    EXPECT_FALSE(install(with(Action::hideToggle, {1, ctrl | cmd, "s"})));
    EXPECT_EQ(registry->duplicateActions().value(), (ShortcutActionSet{Action::startStop, Action::hideToggle}));
    EXPECT_TRUE(registry->operationFailures().value().empty());
    EXPECT_EQ(registry->registeredActions().value(), allActions);
    // Not even installHandler is called: duplicates are found before the registrar is touched, so
    // the old key for hideToggle still works below.
    EXPECT_TRUE(registrar->calls.empty());
    press(defaultH);
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::hideToggle, 0}}));
}

TEST_F(GlobalShortcutsTest, anActionThatCannotBeRegisteredAtAllMarksOnlyItselfInvalid) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer; each row damages the
        // handlers or the bindings of showPicker and leaves the other three actions intact.
        void (*spoil)(GlobalShortcuts::Handlers&, ShortcutBindings&);
    } cases[] = {
        {"binding without modifiers", [](auto&, auto& b) { b[Action::showPicker] = {0, 0, ""}; }},
        {"no binding", [](auto&, auto& b) { b.erase(Action::showPicker); }},
        {"no handler", [](auto& h, auto&) { h.erase(Action::showPicker); }},
        {"empty handler", [](auto& h, auto&) { h[Action::showPicker] = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registrar and registry for each row, so no failure or registration carries over
        // from the row before.
        auto fresh = std::make_shared<FakeHotKeyRegistrar>();
        auto registryUnderTest = GlobalShortcuts::create(fresh);
        auto h = handlers;
        auto b = GlobalShortcuts::defaultBindings();
        c.spoil(h, b);
        EXPECT_FALSE(registryUnderTest->install(h, b));
        EXPECT_EQ(registryUnderTest->operationFailures().value(),
                  (GlobalShortcuts::OperationFailures{{Action::showPicker, Failure::invalid()}}));
        EXPECT_TRUE(registryUnderTest->duplicateActions().value().empty());
        EXPECT_TRUE(registryUnderTest->registeredActions().value().empty());
        // One unusable action stops the whole install before the first platform call, though the
        // failure names showPicker alone.
        EXPECT_TRUE(fresh->calls.empty());
    }
}

TEST_F(GlobalShortcutsTest, aFailingEventHandlerFailsAllFourAndRegistersNothing) {
    registrar->installHandlerStatus = -9868;
    EXPECT_FALSE(install(GlobalShortcuts::defaultBindings()));
    GlobalShortcuts::OperationFailures expected;
    // The event handler serves every key, so its status is reported for each action rather than
    // for one.
    for (auto action : allShortcutActions) expected.emplace(action, Failure::eventHandler(-9868));
    EXPECT_EQ(registry->operationFailures().value(), expected);
    EXPECT_TRUE(registry->registeredActions().value().empty());
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler"}));
}

TEST_F(GlobalShortcutsTest, unchangedKeysAreNotRegisteredAgainButTakeTheNewHandlersAndCharacters) {
    installDefaults();
    EXPECT_TRUE(install(GlobalShortcuts::defaultBindings()));
    // The event handler is asked for on every install, even when no key changes; the missing
    // register and unregister calls are what this checks.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler"}));

    installHandlers(1);
    // "s" instead of "S" leaves key code and mask equal, so this counts as unchanged for the
    // registrar while the generation 1 handlers still take over.
    EXPECT_TRUE(install(with(Action::startStop, {1, ctrl | cmd, "s"})));
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler", "installHandler"}));
    press(defaultS);
    press(defaultP);
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::startStop, 1}, {Action::showPicker, 1}}));
}

TEST_F(GlobalShortcutsTest, changingOneActionReRegistersOnlyThatAction) {
    installDefaults();
    EXPECT_TRUE(install(with(Action::startStop, {1, ctrl | opt, "S"})));
    // 0x1800 is control (0x1000) with option (0x800). The old key is released before the new one
    // is registered, and the new one gets the next identifier, 5, instead of reusing 1.
    EXPECT_EQ(registrar->calls,
              (std::vector<std::string>{"installHandler", "unregister 1", "register 1/0x1800#5"}));
    EXPECT_EQ(registrar->idOf(defaultP), 2u);
    EXPECT_EQ(registrar->idOf(defaultW), 3u);
    EXPECT_EQ(registrar->idOf(defaultH), 4u);
    EXPECT_EQ(registrar->idOf(defaultS), std::nullopt);
    EXPECT_EQ(registry->registeredActions().value(), allActions);
}

TEST_F(GlobalShortcutsTest, swappingTwoKeysReleasesBothBeforeRegistering) {
    installDefaults();
    auto swapped = GlobalShortcuts::defaultBindings();
    std::swap(swapped[Action::startStop], swapped[Action::showPicker]);
    EXPECT_TRUE(install(swapped));
    // Each new key is the other action's old one, so registering before both releases would ask
    // for a key that is still held. Registration then follows action order: startStop takes key 35
    // as 5, showPicker key 1 as 6.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler", "unregister 1", "unregister 2",
                                                          "register 35/0x1100#5", "register 1/0x1100#6"}));
    press(defaultP);
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::startStop, 0}}));
}

TEST_F(GlobalShortcutsTest, aRefusedNewKeyBringsThePreviousKeyBackUnderItsPreviousIdentifier) {
    installDefaults();
    const Key held{1, ctrl | opt | cmd};
    registrar->registerStatus[held] = -9878;
    EXPECT_FALSE(install(with(Action::startStop, {1, ctrl | opt | cmd, "s"})));

    EXPECT_EQ(registry->operationFailures().value(),
              (GlobalShortcuts::OperationFailures{{Action::startStop, Failure::registration(-9878)}}));
    // Release 1, try the new key as 5, get refused, then register the old key again as 1. Reusing
    // 1 keeps the identifier the action had before, as the press further down confirms.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler", "unregister 1", "register 1/0x1900#5",
                                                          "register 1/0x1100#1"}));
    EXPECT_EQ(registrar->idOf(defaultS), 1u);
    EXPECT_EQ(registry->registeredActions().value(), allActions);
    EXPECT_EQ(log->plainLines(),
              (std::vector<std::string>{"[panecast] RegisterEventHotKey failed for startStop (⌃⌥⌘S), status=-9878"}));
    press(defaultS);
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::startStop, 0}}));

    // The identifier a failed registration took is not used again.
    registrar->registerStatus.clear();
    registrar->calls.clear();
    EXPECT_TRUE(install(with(Action::startStop, {1, ctrl | opt | cmd, "s"})));
    // 5 went to the refused attempt, so the retry takes 6.
    EXPECT_EQ(registrar->calls.back(), "register 1/0x1900#6");
}

TEST_F(GlobalShortcutsTest, aFailedReleaseOfAnOldKeyChangesNothingAndRestoresTheOthers) {
    installDefaults();
    registrar->unregisterStatus[defaultP] = -9870;
    auto changed = with(Action::startStop, {1, ctrl | opt, "S"});
    changed[Action::showPicker] = {35, ctrl | opt, "P"};
    EXPECT_FALSE(install(changed));

    EXPECT_EQ(registry->operationFailures().value(),
              (GlobalShortcuts::OperationFailures{{Action::showPicker, Failure::unregistration(-9870)}}));
    // startStop is already released when showPicker's release fails. The install stops there: no
    // new key is tried, and startStop's old key returns as 1. showPicker's key was never let go,
    // so it still has 2.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler", "unregister 1", "unregister 2",
                                                          "register 1/0x1100#1"}));
    EXPECT_EQ(registrar->idOf(defaultS), 1u);
    EXPECT_EQ(registrar->idOf(defaultP), 2u);
    EXPECT_EQ(registry->registeredActions().value(), allActions);
}

TEST_F(GlobalShortcutsTest, aKeyThatCannotBeTakenBackAfterAFailureStaysActiveAndCounted) {
    installDefaults();
    const Key newS{1, ctrl | opt}, newP{35, ctrl | opt};
    // startStop's new key is accepted, showPicker's is refused, and undoing the first then fails
    // as well.
    registrar->registerStatus[newP] = -9878;
    registrar->unregisterStatus[newS] = -9870;
    installHandlers(1);
    auto changed = with(Action::startStop, {1, ctrl | opt, "S"});
    changed[Action::showPicker] = {35, ctrl | opt, "P"};
    EXPECT_FALSE(install(changed));

    // Two different failures from one install: showPicker reports the refusal that started the
    // rollback, startStop the release that failed during it.
    EXPECT_EQ(registry->operationFailures().value(),
              (GlobalShortcuts::OperationFailures{{Action::startStop, Failure::cleanup(-9870)},
                                                  {Action::showPicker, Failure::registration(-9878)}}));
    // startStop keeps its new key (and its old one is not taken again); showPicker is back.
    EXPECT_EQ(registrar->idOf(newS), 5u);
    EXPECT_EQ(registrar->idOf(defaultS), std::nullopt);
    EXPECT_EQ(registrar->idOf(defaultP), 2u);
    EXPECT_EQ(registry->registeredActions().value(), allActions);
    press(newS);
    press(defaultP);
    // Handlers follow the key in force: startStop runs generation 1 with its new key, while
    // showPicker, rolled back, runs generation 0 again.
    EXPECT_EQ(runs, (std::vector<std::pair<Action, int>>{{Action::startStop, 1}, {Action::showPicker, 0}}));
}

TEST_F(GlobalShortcutsTest, aPreviousKeyThatCannotBeRestoredLeavesTheActionUnregistered) {
    installDefaults();
    const Key newS{1, ctrl | opt};
    // Both statuses are set after the defaults went in, so the old key is lost only when the
    // rollback tries to register it again.
    registrar->registerStatus[newS] = -9878;
    registrar->registerStatus[defaultS] = -9879;  // taken by someone else meanwhile
    EXPECT_FALSE(install(with(Action::startStop, {1, ctrl | opt, "S"})));

    // The published failure is the restoration, which replaces the registration failure for the
    // same action; the log keeps both.
    EXPECT_EQ(registry->operationFailures().value(),
              (GlobalShortcuts::OperationFailures{{Action::startStop, Failure::restoration(-9879)}}));
    EXPECT_EQ(registry->registeredActions().value(),
              (ShortcutActionSet{Action::showPicker, Action::showWindow, Action::hideToggle}));
    EXPECT_EQ(log->plainLines(),
              (std::vector<std::string>{"[panecast] RegisterEventHotKey failed for startStop (⌃⌥S), status=-9878",
                                        "[panecast] failed to restore previous shortcut for startStop, status=-9879"}));
    press(defaultS);
    press(newS);
    EXPECT_TRUE(runs.empty());

    // A later install registers it again as a changed action.
    registrar->registerStatus.clear();
    registrar->calls.clear();
    EXPECT_TRUE(install(GlobalShortcuts::defaultBindings()));
    // The three untouched actions keep their registrations, so only startStop is registered. It
    // gets 6, since 5 was spent on the refused key.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"installHandler", "register 1/0x1100#6"}));
    EXPECT_EQ(registry->registeredActions().value(), allActions);
}

TEST_F(GlobalShortcutsTest, oneRefusedKeyAtTheFirstInstallLeavesNoneRegistered) {
    // showWindow comes third in the order, so startStop and showPicker are registered before the
    // refusal and must be released again. With no earlier bindings there is nothing to restore.
    registrar->registerStatus[defaultW] = -9878;
    EXPECT_FALSE(install(GlobalShortcuts::defaultBindings()));
    EXPECT_EQ(registry->operationFailures().value(),
              (GlobalShortcuts::OperationFailures{{Action::showWindow, Failure::registration(-9878)}}));
    EXPECT_TRUE(registry->registeredActions().value().empty());
    EXPECT_TRUE(registrar->live.empty());
    EXPECT_EQ(log->plainLines(),
              (std::vector<std::string>{"[panecast] RegisterEventHotKey failed for showWindow (⌃⌘W), status=-9878"}));
}

TEST(GlobalShortcutsShared, withoutADesktopRegistrarEveryInstallFails) {
    auto shared = GlobalShortcuts::shared();
    EXPECT_EQ(shared, GlobalShortcuts::shared());
    GlobalShortcuts::Handlers handlers;
    // Every action gets a usable handler, so the failure below cannot come from an invalid action.
    for (auto action : allShortcutActions) handlers[action] = [] {};
    EXPECT_FALSE(shared->install(handlers, GlobalShortcuts::defaultBindings()));
    EXPECT_EQ(shared->operationFailures().value().at(Action::startStop).kind(), Failure::Kind::eventHandler);

    auto mine = GlobalShortcuts::create(std::make_shared<FakeHotKeyRegistrar>());
    GlobalShortcuts::setShared(mine);
    EXPECT_EQ(GlobalShortcuts::shared(), mine);
    // The shared registry outlives the test, so the fake-backed one is withdrawn before other
    // tests in the process can pick it up.
    GlobalShortcuts::setShared(nullptr);
}

}  // namespace
}  // namespace panecast
