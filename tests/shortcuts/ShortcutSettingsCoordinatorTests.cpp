/*
 * Runs the coordinator that links stored shortcut settings to the hot key registry, with an
 * in-memory store, a fake registrar and a hand-driven main queue. A test first builds the
 * settings, optionally over stored bindings, then starts the coordinator, which installs them at
 * once and falls back to the defaults if they are refused. Later changes travel from the settings
 * through the coordinator into a registry install, and are stored only if that install succeeds.
 * Reverting a refused change is posted to the queue, so a test sees the refused value until it
 * runs the queue.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fakes/FakeHotKeyRegistrar.h"
#include "model/AppSettings.h"
#include "shortcuts/ShortcutSettingsCoordinator.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
using State = GlobalShortcuts::StartupRecoveryState;
using Key = ShortcutBinding::RegistrationKey;

constexpr std::uint32_t cmd = ModifierMask::command, opt = ModifierMask::option, ctrl = ModifierMask::control;

// Replaces one entry of the defaults and leaves the other actions on their default keys. A binding
// that reuses one of those keys therefore makes a duplicate: showPicker on {1, ctrl | cmd}
// collides with startStop, whose default key that is.
ShortcutBindings with(Action action, ShortcutBinding binding) {
    auto b = GlobalShortcuts::defaultBindings();
    b[action] = std::move(binding);
    return b;
}

// Builds the bytes the settings expect to find in the store: one JSON object keyed by the raw
// value of each action. persisted() decodes the same form, so the two must change together.
std::vector<std::uint8_t> storedForm(const ShortcutBindings& bindings) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [action, binding] : bindings) json[std::string(rawValue(action))] = binding.toJson();
    auto text = json.dump();
    return {text.begin(), text.end()};
}

class ShortcutSettingsCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogSink(log);
        for (auto action : allShortcutActions) handlers[action] = [this, action] { runs.push_back(action); };
        // Every install publishes the failures exactly once, whatever its outcome.
        installCounter = registry->operationFailures().subscribe([this](const auto&) { ++installs; },
                                                                 SubscribeOptions{.dropFirst = true});
    }
    // The sink is installed through a free function and outlasts the fixture unless it is cleared,
    // so later tests would log into this one's sink.
    void TearDown() override { setLogSink(nullptr); }

    // Settings over a store holding `stored` (nothing stored when absent).
    void makeSettings(std::optional<ShortcutBindings> stored) {
        // The bytes must be in the store before AppSettings is built over it. setRaw does not
        // count as a write: the test where nothing registers stores a set this way and still
        // expects writes() to be 0.
        if (stored) store->setRaw(SettingsKey::shortcutBindings, storedForm(*stored));
        settings = std::make_unique<AppSettings>(store);
    }
    // Needs makeSettings first, because settings is null until then. The start-up install has
    // already happened when this returns.
    void startCoordinator() { coordinator = ShortcutSettingsCoordinator::create(*settings, registry, handlers); }
    // Reads what is in the store rather than what the settings hold in memory, so a test can tell
    // a stored value from one that was only set. Absent means nothing was ever stored. Every key
    // must name a known action and every value must decode, since both results are dereferenced
    // directly.
    std::optional<ShortcutBindings> persisted() const {
        auto text = store->dataText(SettingsKey::shortcutBindings);
        if (!text) return std::nullopt;
        ShortcutBindings bindings;
        auto json = nlohmann::json::parse(*text);
        for (auto& [key, value] : json.items())
            bindings[*shortcutActionFromRawValue(key)] = *ShortcutBinding::fromJson(value);
        return bindings;
    }
    int writes() const { return store->writeCount(SettingsKey::shortcutBindings); }

    // Declared first, so it exists before the other members are built and is still there while
    // they are destroyed.
    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::shared_ptr<InMemoryDefaultsStore> store = std::make_shared<InMemoryDefaultsStore>();
    // Stands before coordinator in the member order, so the coordinator, which is created from a
    // reference to these settings, is destroyed first.
    std::unique_ptr<AppSettings> settings;
    std::shared_ptr<FakeHotKeyRegistrar> registrar = std::make_shared<FakeHotKeyRegistrar>();
    std::shared_ptr<GlobalShortcuts> registry = GlobalShortcuts::create(registrar);
    std::shared_ptr<ShortcutSettingsCoordinator> coordinator;
    GlobalShortcuts::Handlers handlers;
    std::vector<Action> runs;
    // Still 0 when a test body begins: the subscription drops the value that is current when it is
    // made, and SetUp installs nothing.
    int installs = 0;
    // As the last member it is destroyed first, so its callback cannot touch installs after the
    // fixture has begun to go.
    Subscription installCounter;
};

TEST_F(ShortcutSettingsCoordinatorTest, storedBindingsThatRegisterArePersistedAndReady) {
    auto stored = with(Action::showWindow, {13, ctrl | opt, "W"});
    makeSettings(stored);
    startCoordinator();
    // One install is enough because the stored set registers at the first attempt, so the defaults
    // are never tried.
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(registry->startupRecoveryState().value(), State::ready);
    // A registration is identified by key code and modifiers alone; the label "W" plays no part in
    // the lookup.
    EXPECT_EQ(registrar->idOf(Key{13, ctrl | opt}), 3u);
    EXPECT_EQ(settings->shortcutBindings().value(), stored);
    EXPECT_EQ(persisted(), stored);
    EXPECT_EQ(coordinator->appliedBindings(), stored);

    registrar->press(Key{13, ctrl | opt});
    queue.runUntilIdle();
    EXPECT_EQ(runs, std::vector<Action>{Action::showWindow});
}

TEST_F(ShortcutSettingsCoordinatorTest, storedDuplicatesFallBackToTheDefaultsWhichAreRegisteredAndStored) {
    // Key code 1 with control and command is already startStop's default, so the stored set holds
    // that key twice. The different label does not keep the two apart.
    makeSettings(with(Action::hideToggle, {1, ctrl | cmd, "s"}));
    startCoordinator();
    queue.runUntilIdle();
    EXPECT_EQ(installs, 2);  // the stored set, then the defaults; the recovery itself applies nothing
    EXPECT_EQ(registry->startupRecoveryState().value(), State::recoveredToDefaults);
    EXPECT_EQ(registry->registeredActions().value().size(), 4u);
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
    EXPECT_EQ(persisted(), GlobalShortcuts::defaultBindings());
    // The one counted write is the defaults replacing the refused set.
    EXPECT_EQ(writes(), 1);

    // The first change that registers makes the state ready again.
    settings->setShortcutBindings(with(Action::startStop, {1, ctrl | opt, "S"}));
    // The queue is not run between the change and these checks: a change that registers takes
    // effect and is stored within the setter call.
    EXPECT_EQ(registry->startupRecoveryState().value(), State::ready);
    EXPECT_EQ(persisted(), with(Action::startStop, {1, ctrl | opt, "S"}));
}

TEST_F(ShortcutSettingsCoordinatorTest, whenNeitherStoredNorDefaultKeysRegisterTheStateIsFailedAndNothingIsStored) {
    auto stored = with(Action::startStop, {1, ctrl | opt, "S"});
    makeSettings(stored);
    // The stored set differs from the defaults only in startStop, so both contain this hideToggle
    // key. Refusing that single key makes both attempts fail.
    registrar->registerStatus[Key{4, ctrl | cmd}] = -9878;  // hideToggle's key, held elsewhere
    startCoordinator();
    queue.runUntilIdle();
    EXPECT_EQ(installs, 2);
    EXPECT_EQ(registry->startupRecoveryState().value(), State::failed);
    // One refused key leaves no action registered, not even those whose own keys were free.
    EXPECT_TRUE(registry->registeredActions().value().empty());
    EXPECT_EQ(settings->shortcutBindings().value(), stored);
    // The user's stored set survives a failed start, because neither it nor the defaults is
    // written back.
    EXPECT_EQ(writes(), 0);
    // Here appliedBindings returns the stored set although nothing is registered, so it must not
    // be read as proof that the keys are in force.
    EXPECT_EQ(coordinator->appliedBindings(), stored);
}

TEST_F(ShortcutSettingsCoordinatorTest, aRefusedChangeIsRevertedOneTaskLaterWithoutASecondInstall) {
    makeSettings(std::nullopt);
    startCoordinator();
    // Clears the traces of the start-up install so that the counts below belong to the refused
    // change alone.
    installs = 0;
    registrar->calls.clear();

    auto duplicate = with(Action::showPicker, {1, ctrl | cmd, "S"});
    settings->setShortcutBindings(duplicate);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(settings->shortcutBindings().value(), duplicate);  // until the deferred revert runs
    EXPECT_EQ(registry->duplicateActions().value(), (ShortcutActionSet{Action::startStop, Action::showPicker}));

    queue.runUntilIdle();
    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
    EXPECT_EQ(installs, 1);
    // Duplicates are found before the registrar is asked for anything, and the revert does not
    // install either, so neither step leaves a call.
    EXPECT_TRUE(registrar->calls.empty());
    // The duplicate marks outlive the revert, as no further install has replaced them.
    EXPECT_EQ(registry->duplicateActions().value(), (ShortcutActionSet{Action::startStop, Action::showPicker}));
    EXPECT_EQ(writes(), 1);  // only the start-up write

    // The same refused change made again is tried again.
    settings->setShortcutBindings(duplicate);
    // The revert put the defaults back into the settings, so the same duplicate counts as a change
    // once more.
    EXPECT_EQ(installs, 2);
}

TEST_F(ShortcutSettingsCoordinatorTest, aChangeWhoseKeyIsHeldElsewhereKeepsThePreviousKeysInForce) {
    makeSettings(std::nullopt);
    startCoordinator();
    const Key held{1, ctrl | opt};
    registrar->registerStatus[held] = -9878;
    settings->setShortcutBindings(with(Action::startStop, {1, ctrl | opt, "S"}));
    queue.runUntilIdle();

    EXPECT_EQ(settings->shortcutBindings().value(), GlobalShortcuts::defaultBindings());
    // The failure carries the status returned by the registrar and is still readable after the
    // revert has run.
    EXPECT_EQ(registry->operationFailures().value().at(Action::startStop),
              GlobalShortcuts::OperationFailure::registration(-9878));
    EXPECT_EQ(persisted(), GlobalShortcuts::defaultBindings());
    // The default startStop key must still fire, which shows that the refused install left the
    // earlier registration working.
    registrar->press(Key{1, ctrl | cmd});
    queue.runUntilIdle();
    EXPECT_EQ(runs, std::vector<Action>{Action::startStop});
}

TEST_F(ShortcutSettingsCoordinatorTest, settingEqualBindingsAgainInstallsNothing) {
    makeSettings(std::nullopt);
    startCoordinator();
    settings->setShortcutBindings(GlobalShortcuts::defaultBindings());
    auto changed = with(Action::showWindow, {13, ctrl | opt, "W"});
    settings->setShortcutBindings(changed);
    settings->setShortcutBindings(changed);
    // The defaults set again add nothing, the first changed set adds one, and its repetition adds
    // nothing: 1 + 0 + 1 + 0 = 2.
    EXPECT_EQ(installs, 2);  // start-up and the one real change
}

TEST_F(ShortcutSettingsCoordinatorTest, aChangeRegisteredBeforeAnEarlierRevertRunsIsNotOverwritten) {
    makeSettings(std::nullopt);
    startCoordinator();
    settings->setShortcutBindings(with(Action::showPicker, {1, ctrl | cmd, "S"}));  // refused
    auto accepted = with(Action::showPicker, {35, ctrl | opt, "P"});
    // Installed while the revert of the refused set is still queued. When that task runs it has to
    // leave this newer value alone.
    settings->setShortcutBindings(accepted);
    queue.runUntilIdle();
    EXPECT_EQ(settings->shortcutBindings().value(), accepted);
    EXPECT_EQ(coordinator->appliedBindings(), accepted);
    EXPECT_EQ(persisted(), accepted);
}

TEST_F(ShortcutSettingsCoordinatorTest, aCoordinatorThatIsGoneNeitherRevertsNorFollowsTheSetting) {
    makeSettings(std::nullopt);
    startCoordinator();
    auto duplicate = with(Action::showPicker, {1, ctrl | cmd, "S"});
    settings->setShortcutBindings(duplicate);
    // Dropped with its revert still queued. The task runs afterwards and must do nothing, so the
    // refused value stays in the settings.
    coordinator.reset();
    queue.runUntilIdle();
    EXPECT_EQ(settings->shortcutBindings().value(), duplicate);
    settings->setShortcutBindings(with(Action::showWindow, {13, ctrl | opt, "W"}));
    // Start-up and the refused duplicate make two; the change set after the coordinator was
    // dropped reaches no install.
    EXPECT_EQ(installs, 2);
}

}  // namespace
}  // namespace panecast
