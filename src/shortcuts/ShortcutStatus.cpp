/*
 * Turns what the shortcut registry and the desktop report into the Japanese wording, symbol and
 * tint of the settings window. Inputs::of takes one snapshot of the registry, and the row status
 * and the summary are both decided from it, so using the same snapshot for both keeps them
 * consistent. Each rule chain returns at the first match, so the order of the checks is the
 * priority of the messages. The overloads that take a desktop kind hand registry refusals to the
 * plain ones and otherwise judge by the desktop's own states. Nothing is stored between calls.
 */
#include "shortcuts/ShortcutStatus.h"

#include <algorithm>

namespace panecast {

// The views point at string literals, so they stay valid after the call.
std::string_view shortcutActionName(ShortcutAction action) {
    switch (action) {
        case ShortcutAction::startStop: return "画面共有 開始 / 停止";
        case ShortcutAction::showPicker: return "プレビューから選ぶ";
        case ShortcutAction::showWindow: return "出力ウィンドウを表示";
        case ShortcutAction::hideToggle: return "出力ウィンドウの非表示モードをトグル";
    }
    // Reached only for a value outside the enumerators. Without a default label, compilers can
    // warn when a new action has no name here.
    return {};
}

// Only the kind picks the sentence; the platform status stored beside it is not shown.
std::string_view operationFailureText(GlobalShortcuts::OperationFailure::Kind kind) {
    using Kind = GlobalShortcuts::OperationFailure::Kind;
    switch (kind) {
        case Kind::eventHandler: return "macOSのショートカット受付を開始できません";
        case Kind::registration: return "macOSで登録できません。別の組み合わせを選んでください";
        case Kind::unregistration: return "以前のショートカットを解除できません。変更は適用されていません";
        case Kind::cleanup: return "失敗した変更を解除できません。表示と実際のキーが異なる可能性があります";
        case Kind::restoration: return "以前のショートカットを復元できません。ショートカットは未適用です";
        case Kind::invalid: return "保存済みショートカットが無効です";
    }
    return {};
}

ShortcutStatus::Inputs ShortcutStatus::Inputs::of(const GlobalShortcuts& registry) {
    // The order must follow the member declarations: the registered and duplicate sets have the
    // same type, so swapping them would still compile.
    return {registry.registeredActions().value(), registry.operationFailures().value(),
            registry.duplicateActions().value(), registry.startupRecoveryState().value()};
}

ShortcutStatus ShortcutStatus::of(ShortcutAction action, const Inputs& inputs) {
    // A duplicate is named even when a failure is recorded for the same action: it is what the
    // user has to change.
    if (inputs.duplicateActions.count(action))
        return {"ほかの操作と重複しています", StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange};
    // Must come before the registered check, since an action can be in both: when a failed change
    // was put back, the old key is registered while the failure is still recorded.
    if (auto it = inputs.operationFailures.find(action); it != inputs.operationFailures.end())
        return {std::string(operationFailureText(it->second.kind())), StatusSymbol::exclamationmarkTriangleFill,
                StatusTint::orange};
    if (inputs.registeredActions.count(action))
        return {"適用済み", StatusSymbol::checkmarkCircleFill, StatusTint::green};
    return {"未適用", StatusSymbol::circle, StatusTint::secondary};
}

namespace {

bool allActionsRegistered(const GlobalShortcuts::ActionSet& registered) {
    return std::all_of(allShortcutActions.begin(), allShortcutActions.end(),
                       [&](ShortcutAction a) { return registered.count(a) > 0; });
}

std::string failureSummary(const ShortcutStatus::Inputs& inputs) {
    using Kind = GlobalShortcuts::OperationFailure::Kind;
    // Cleanup goes first because a key from the failed install is still held, so neither sentence
    // below would describe the keys really in force.
    bool cleanupFailed = std::any_of(inputs.operationFailures.begin(), inputs.operationFailures.end(),
                                     [](const auto& entry) { return entry.second.kind() == Kind::cleanup; });
    if (cleanupFailed) return "変更の後始末に失敗しました。表示と実際のキーが異なる可能性があります。";
    // All four registered despite a refusal means the earlier keys are still in force, as after a
    // set with duplicates, which is refused before anything is touched.
    if (allActionsRegistered(inputs.registeredActions))
        return "変更は適用されていません。以前の有効なショートカットを維持しています。";
    return "以前の設定を完全には復元できませんでした。一部のショートカットは未適用です。";
}

}  // namespace

RegistrationSummary RegistrationSummary::of(const ShortcutStatus::Inputs& inputs) {
    using State = GlobalShortcuts::StartupRecoveryState;
    if (inputs.startupRecoveryState == State::failed)
        return {Variant::recoveryFailed, "既定のショートカットへの復旧に失敗しました",
                StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange,
                "保存済み設定と既定値のどちらも完全には適用できませんでした。各操作の状態を確認してください"};
    // Registration alone is not enough: after a refused change the four old keys are still
    // registered, and the summary has to report the refusal.
    if (inputs.operationFailures.empty() && inputs.duplicateActions.empty() &&
        allActionsRegistered(inputs.registeredActions)) {
        std::optional<std::string> note;
        if (inputs.startupRecoveryState == State::recoveredToDefaults)
            note = "保存済み設定を既定のショートカットへ復旧しました";
        // The count 4 is written into the text, so it has to change together with
        // allShortcutActions.
        return {Variant::allRegistered, "グローバルショートカット 4件を登録済み", StatusSymbol::checkmarkCircleFill,
                StatusTint::green, note};
    }
    return {Variant::notRegistered, "登録できていないショートカットがあります", StatusSymbol::exclamationmarkTriangleFill,
            StatusTint::orange, failureSummary(inputs)};
}

}  // namespace panecast

namespace panecast {

namespace {

bool isGnome(DesktopShortcuts::Kind kind) { return kind == DesktopShortcuts::Kind::gnomeCustomShortcuts; }

// "GNOME のショートカット" or "デスクトップのショートカット": where the keys are bound.
std::string boundBy(DesktopShortcuts::Kind kind) {
    return isGnome(kind) ? "GNOME のショートカット" : "デスクトップのショートカット";
}

}  // namespace

ShortcutStatus ShortcutStatus::of(ShortcutAction action, const Inputs& inputs, DesktopShortcuts::Kind kind,
                                  DesktopShortcuts::State state) {
    using State = DesktopShortcuts::State;
    // With a duplicate or failure present, the plain overload returns at one of its first two
    // checks, so its registered wording cannot appear here.
    if (inputs.duplicateActions.count(action) || inputs.operationFailures.count(action)) return of(action, inputs);
    switch (state) {
        case State::registered:
            return {boundBy(kind) + "に登録済み", StatusSymbol::checkmarkCircleFill, StatusTint::green};
        case State::conflict:
            // The std::string on the right makes the + valid, as the conditional yields a plain
            // character pointer.
            return {(isGnome(kind) ? "GNOME " : "デスクトップ") +
                        std::string("のほかのショートカットと重複しています。別の組み合わせを選んでください"),
                    StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange};
        case State::notAdded:
            return {boundBy(kind) + "に未追加", StatusSymbol::circle, StatusTint::secondary};
        case State::notOffered:
            return {"この環境では使えないため追加しません", StatusSymbol::circle, StatusTint::secondary};
    }
    return {"未適用", StatusSymbol::circle, StatusTint::secondary};
}

RegistrationSummary RegistrationSummary::of(const ShortcutStatus::Inputs& inputs, DesktopShortcuts::Kind kind,
                                            const DesktopShortcuts::States& states, const std::string& error) {
    using State = DesktopShortcuts::State;
    // What the registry refused (a duplicate, an invalid stored set) is said as everywhere.
    if (inputs.startupRecoveryState == GlobalShortcuts::StartupRecoveryState::failed ||
        !inputs.duplicateActions.empty() || !inputs.operationFailures.empty())
        return of(inputs);
    const std::string where = boundBy(kind);
    // An error outranks the counts, even when every offered action is registered.
    if (!error.empty())
        return {Variant::notRegistered, where + "を変更できませんでした", StatusSymbol::exclamationmarkTriangleFill,
                StatusTint::orange, error};
    int offered = 0, registered = 0, conflicts = 0;
    for (const auto& [action, state] : states) {
        // Actions that are not offered are left out of the total, so they cannot hold back the
        // all-registered result. Two registered, one conflict and one not offered give offered 3,
        // registered 2, conflicts 1, hence the conflict summary.
        if (state == State::notOffered) continue;
        ++offered;
        registered += state == State::registered;
        conflicts += state == State::conflict;
    }
    // Without the offered > 0 test, an empty map would compare 0 with 0 and announce 0 shortcuts
    // as registered; it falls through to the "not added" summary instead.
    if (offered > 0 && registered == offered)
        return {Variant::allRegistered, where + " " + std::to_string(registered) + "件を登録済み",
                StatusSymbol::checkmarkCircleFill, StatusTint::green, std::nullopt};
    if (conflicts > 0)
        return {Variant::notRegistered, (isGnome(kind) ? "GNOME " : "デスクトップ") +
                                            std::string("のほかのショートカットと重複しているものがあります"),
                StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange,
                "重複しているキーはほかのショートカットが先に受け付けるため、Panecast に届きません。別の組み合わせを選んでください。"};
    if (registered == 0)
        return {Variant::notRegistered, where + "に追加されていません", StatusSymbol::circle, StatusTint::secondary,
                std::nullopt};
    // Here some but not all offered actions are registered and none conflicts, so the rest are
    // simply not added.
    return {Variant::notRegistered,
            isGnome(kind) ? "一部の操作が GNOME のショートカットに追加されていません"
                          : "一部の操作がデスクトップのショートカットに追加されていません",
            StatusSymbol::exclamationmarkTriangleFill, StatusTint::orange,
            "もう一度追加すると、足りない操作も追加されます。"};
}

DesktopShortcutsOffer DesktopShortcutsOffer::of(DesktopShortcuts::Kind kind, bool added) {
    if (isGnome(kind)) {
        if (added)
            return {"Panecast でキーを変えると、追加した GNOME のショートカットも変わります。",
                    "GNOME のショートカットから削除"};
        return {"GNOME の設定の「キーボードショートカット」に、Panecast の操作を実行するカスタムショートカットを追加できます。",
                "GNOME のショートカットに追加…"};
    }
    if (added) return {"デスクトップにショートカットを登録しています。", "デスクトップへの登録をやめる"};
    return {"デスクトップのグローバルショートカットに Panecast の操作を登録できます。確認はデスクトップが行います。",
            "デスクトップに登録…"};
}

std::string DesktopShortcutsOffer::confirmationTitle(DesktopShortcuts::Kind kind) {
    return isGnome(kind) ? "GNOME のショートカットに追加" : "デスクトップに登録";
}

// The introduction ends in a newline and each line brings its own in front, so a blank line
// separates them: "A" and "B" become two bullets below it.
std::string DesktopShortcutsOffer::confirmationText(DesktopShortcuts::Kind kind, const std::vector<std::string>& lines) {
    std::string text = isGnome(kind)
                           ? "GNOME の設定の「キーボードショートカット」に、次のカスタムショートカットを追加します。\n"
                           : "デスクトップに、次のグローバルショートカットの登録を求めます。\n";
    for (const auto& line : lines) text += "\n・" + line;
    // The GNOME sentence quotes the removal button's title from DesktopShortcutsOffer::of, so the
    // two texts must be changed together.
    text += isGnome(kind) ? "\n\nほかのショートカットは変更しません。「GNOME のショートカットから削除」でいつでも取り除けます。"
                          : "\n\nこのあとデスクトップが確認を求めます。";
    return text;
}

std::string DesktopShortcutsOffer::confirmButtonTitle(DesktopShortcuts::Kind kind) {
    return isGnome(kind) ? "追加する" : "登録する";
}

}  // namespace panecast
