/*
 * Checks how the registry's published state becomes the text, symbol and tint shown for one
 * action, and the headline and detail shown for all of them. Both results are computed from the
 * same Inputs: registered actions, failures by action, duplicate actions and the start-up recovery
 * state. Most tests write the Inputs by hand, in tables whose rows let several conditions hold at
 * once and so pin down which one wins. The last test takes them from a real registry after a
 * successful install followed by a refused one, to show that such combinations do arise.
 */
#include "shortcuts/ShortcutStatus.h"

#include <gtest/gtest.h>

#include "fakes/FakeHotKeyRegistrar.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
using Failure = GlobalShortcuts::OperationFailure;
using State = GlobalShortcuts::StartupRecoveryState;
using Inputs = ShortcutStatus::Inputs;
using Variant = RegistrationSummary::Variant;

const GlobalShortcuts::ActionSet allActions{Action::startStop, Action::showPicker, Action::showWindow,
                                            Action::hideToggle};
// Everything but startStop. The first table asks for the status of startStop, so this set means
// "registered, but not this one"; for the summary it means that one key is missing.
const GlobalShortcuts::ActionSet threeActions{Action::showPicker, Action::showWindow, Action::hideToggle};

const char* kDuplicate = "ほかの操作と重複しています";
// The detail when a change was refused but all four actions are still registered, so the earlier
// keys go on working.
const char* kKeptPrevious = "変更は適用されていません。以前の有効なショートカットを維持しています。";
const char* kCleanupSummary = "変更の後始末に失敗しました。表示と実際のキーが異なる可能性があります。";
// The detail when at least one action has no registered key and no cleanup failure is recorded.
const char* kPartlyRestored = "以前の設定を完全には復元できませんでした。一部のショートカットは未適用です。";

// The order matters because the conditions overlap: after a refused change an action can be
// registered and a duplicate, or registered and failed, at the same time. Being registered is
// looked at only after both problems are ruled out.
TEST(ShortcutStatusTest, decidesDuplicateThenFailureThenRegisteredThenNotInForce) {
    struct Case {
        const char* name;
        // Written in the order registered actions, failures, duplicates. The recovery state is
        // left out of these rows because the status of a single action does not depend on it here.
        Inputs inputs;
        ShortcutStatus expected;
    };
    const ShortcutStatus registered{"適用済み", StatusSymbol::checkmarkCircleFill, StatusTint::green};
    const ShortcutStatus notInForce{"未適用", StatusSymbol::circle, StatusTint::secondary};
    const ShortcutStatus duplicate{kDuplicate, StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange};
    const ShortcutStatus cannotRegister{"macOSで登録できません。別の組み合わせを選んでください",
                                        StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange};
    // Each overlapping row settles one step of the order. With startStop registered, failed and
    // duplicate all at once, the result is the duplicate status; take the duplicate away and the
    // failure shows; a failure that belongs to showPicker leaves startStop registered.
    const Case cases[] = {
        {"registered", {allActions, {}, {}}, registered},
        {"nothing registered", {{}, {}, {}}, notInForce},
        {"only others registered", {threeActions, {}, {}}, notInForce},
        {"duplicate", {allActions, {}, {Action::startStop, Action::showPicker}}, duplicate},
        {"duplicate wins over a failure of the same action",
         {allActions, {{Action::startStop, Failure::registration(-9878)}}, {Action::startStop}},
         duplicate},
        {"failure wins over registered", {allActions, {{Action::startStop, Failure::registration(-9878)}}, {}},
         cannotRegister},
        {"a failure of another action leaves this one registered",
         {allActions, {{Action::showPicker, Failure::registration(-9878)}}, {}},
         registered},
    };
    // The row name is printed on a mismatch, as the loop would otherwise not tell which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(ShortcutStatus::of(Action::startStop, c.inputs), c.expected) << c.name;
}

// The text depends on the kind of failure alone; the numeric status is carried along but does not
// appear in it. Symbol and tint are the same for all six kinds.
TEST(ShortcutStatusTest, namesEveryKindOfFailure) {
    const std::pair<Failure, const char*> cases[] = {
        {Failure::eventHandler(-1), "macOSのショートカット受付を開始できません"},
        {Failure::registration(-9878), "macOSで登録できません。別の組み合わせを選んでください"},
        {Failure::unregistration(-1), "以前のショートカットを解除できません。変更は適用されていません"},
        {Failure::cleanup(-1), "失敗した変更を解除できません。表示と実際のキーが異なる可能性があります"},
        {Failure::restoration(-1), "以前のショートカットを復元できません。ショートカットは未適用です"},
        {Failure::invalid(), "保存済みショートカットが無効です"},
    };
    for (const auto& [failure, text] : cases) {
        // showWindow is also listed as registered, so each row shows in addition that this kind of
        // failure takes precedence over a working key.
        auto status = ShortcutStatus::of(Action::showWindow, {allActions, {{Action::showWindow, failure}}, {}});
        EXPECT_EQ(status.text, text);
        EXPECT_EQ(status.symbol, StatusSymbol::exclamationmarkTriangleFill);
        EXPECT_EQ(status.tint, StatusTint::orange);
    }
}

// A failed recovery is decided first and overrides everything else. After that, all registered
// requires all four actions and no recorded failure or duplicate; whatever remains is not
// registered.
TEST(RegistrationSummaryTest, choosesOneOfThreeVariantsInOrder) {
    struct Case {
        const char* name;
        Inputs inputs;
        Variant variant;
        // Absent only when everything is registered and no recovery took place; the other outcomes
        // in the table come with an explanation.
        std::optional<std::string> detail;
    };
    const std::optional<std::string> recoveryNote = "保存済み設定を既定のショートカットへ復旧しました";
    const std::optional<std::string> recoveryFailed =
        "保存済み設定と既定値のどちらも完全には適用できませんでした。各操作の状態を確認してください";
    // Within the not-registered variant the detail has an order of its own. A cleanup failure of
    // any action comes first, even beside a restoration failure. Otherwise the registered set
    // decides: all four means the previous keys were kept, fewer means they were only partly
    // restored. So threeActions with a restoration failure gives kPartlyRestored, and the same set
    // with a cleanup failure added gives kCleanupSummary.
    const Case cases[] = {
        {"all registered", {allActions, {}, {}, State::ready}, Variant::allRegistered, std::nullopt},
        {"all registered after recovering the defaults",
         {allActions, {}, {}, State::recoveredToDefaults},
         Variant::allRegistered,
         recoveryNote},
        {"recovery failed, even with everything registered",
         {allActions, {}, {}, State::failed},
         Variant::recoveryFailed,
         recoveryFailed},
        {"recovery failed, whatever else holds",
         {{}, {{Action::startStop, Failure::cleanup(-1)}}, {Action::showPicker}, State::failed},
         Variant::recoveryFailed,
         recoveryFailed},
        {"all registered but a failure still recorded",
         {allActions, {{Action::startStop, Failure::registration(-9878)}}, {}, State::ready},
         Variant::notRegistered,
         kKeptPrevious},
        {"all registered but a cleanup failure recorded",
         {allActions, {{Action::startStop, Failure::cleanup(-1)}}, {}, State::ready},
         Variant::notRegistered,
         kCleanupSummary},
        {"a cleanup failure among others",
         {threeActions,
          {{Action::startStop, Failure::restoration(-1)}, {Action::showPicker, Failure::cleanup(-1)}},
          {},
          State::ready},
         Variant::notRegistered,
         kCleanupSummary},
        {"refused duplicate with the previous keys in force",
         {allActions, {}, {Action::startStop, Action::showPicker}, State::ready},
         Variant::notRegistered,
         kKeptPrevious},
        {"one action without its key", {threeActions, {{Action::startStop, Failure::restoration(-1)}}, {}, State::ready},
         Variant::notRegistered, kPartlyRestored},
        {"nothing registered yet", {{}, {}, {}, State::ready}, Variant::notRegistered, kPartlyRestored},
    };
    for (const auto& c : cases) {
        auto summary = RegistrationSummary::of(c.inputs);
        EXPECT_EQ(summary.variant, c.variant) << c.name;
        EXPECT_EQ(summary.detail, c.detail) << c.name;
    }
}

TEST(RegistrationSummaryTest, headlinesCarryTheirSymbolAndColour) {
    auto ok = RegistrationSummary::of({allActions, {}, {}, State::ready});
    // The headline contains the count, 4, so adding an action changes this text as well as the
    // sets above.
    EXPECT_EQ(ok.headline, "グローバルショートカット 4件を登録済み");
    EXPECT_EQ(ok.symbol, StatusSymbol::checkmarkCircleFill);
    EXPECT_EQ(ok.tint, StatusTint::green);

    auto failed = RegistrationSummary::of({allActions, {}, {}, State::failed});
    EXPECT_EQ(failed.headline, "既定のショートカットへの復旧に失敗しました");
    EXPECT_EQ(failed.tint, StatusTint::orange);

    // No failure and no duplicate is recorded here; the missing startStop alone is enough for the
    // warning headline.
    auto missing = RegistrationSummary::of({threeActions, {}, {}, State::ready});
    EXPECT_EQ(missing.headline, "登録できていないショートカットがあります");
    EXPECT_EQ(missing.symbol, StatusSymbol::exclamationmarkTriangleFill);
    EXPECT_EQ(missing.tint, StatusTint::orange);
}

// The inputs are read from the registry as it publishes them after real installs.
TEST(ShortcutStatusTest, readsTheRegistryAfterARefusedDuplicate) {
    // Declared before the registry so that it outlives it. It is never run, because the results of
    // an install can be read as soon as the call returns.
    ManualMainQueue queue;
    auto registrar = std::make_shared<FakeHotKeyRegistrar>();
    auto registry = GlobalShortcuts::create(registrar);
    GlobalShortcuts::Handlers handlers;
    // The handlers may be empty because no key is pressed; only the published state matters.
    for (auto action : allShortcutActions) handlers[action] = [] {};
    // This install has to succeed first: the refused one below can keep previous keys in force
    // only if there are some.
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));

    auto bindings = GlobalShortcuts::defaultBindings();
    // Copying startStop's binding puts two actions on one key, which makes the next install refuse
    // the whole set.
    bindings[Action::showPicker] = bindings[Action::startStop];
    ASSERT_FALSE(registry->install(handlers, bindings));

    // Has to be read after the refused install, since that is what publishes the duplicates.
    auto inputs = Inputs::of(*registry);
    EXPECT_EQ(ShortcutStatus::of(Action::startStop, inputs).text, kDuplicate);
    EXPECT_EQ(ShortcutStatus::of(Action::showPicker, inputs).text, kDuplicate);
    // showWindow takes no part in the clash and still holds its key from the first install, so it
    // reads as applied although the latest install was refused.
    EXPECT_EQ(ShortcutStatus::of(Action::showWindow, inputs).text, "適用済み");
    // All four actions remain registered from the first install, which selects the text about
    // keeping the previous shortcuts.
    EXPECT_EQ(RegistrationSummary::of(inputs).detail, kKeptPrevious);
}

}  // namespace
}  // namespace panecast
