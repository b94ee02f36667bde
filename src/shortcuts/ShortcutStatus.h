#pragma once
// What the settings window says about the global shortcuts: the display name of each action,
// the status of one action and the registration summary, decided from the registry's published
// values. Plain values, so the wording and the order of the rules are tested without a toolkit;
// the view maps the symbol and tint roles onto its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shortcuts/DesktopShortcuts.h"
#include "shortcuts/GlobalShortcuts.h"

namespace panecast {

// "画面共有 開始 / 停止", "プレビューから選ぶ", "出力ウィンドウを表示", "出力ウィンドウの非表示モードをトグル".
std::string_view shortcutActionName(ShortcutAction action);

// The symbols and colours the statuses use, by role.
enum class StatusSymbol { exclamationmarkTriangleFill, checkmarkCircleFill, circle };
enum class StatusTint { orange, green, secondary };

struct ShortcutStatus {
    std::string text;
    StatusSymbol symbol = StatusSymbol::circle;
    StatusTint tint = StatusTint::secondary;

    friend bool operator==(const ShortcutStatus&, const ShortcutStatus&) = default;

    // The registry's state as the view reads it.
    struct Inputs {
        GlobalShortcuts::ActionSet registeredActions;
        GlobalShortcuts::OperationFailures operationFailures;
        GlobalShortcuts::ActionSet duplicateActions;
        GlobalShortcuts::StartupRecoveryState startupRecoveryState = GlobalShortcuts::StartupRecoveryState::ready;

        static Inputs of(const GlobalShortcuts& registry);
    };

    // A duplicate first, then a recorded failure, then registered ("適用済み"), else "未適用".
    static ShortcutStatus of(ShortcutAction action, const Inputs& inputs);
    // Where the desktop holds the keys: a duplicate or a recorded failure as above, then what
    // the desktop binds for the action.
    static ShortcutStatus of(ShortcutAction action, const Inputs& inputs, DesktopShortcuts::Kind kind,
                             DesktopShortcuts::State state);
};

// The words for a recorded failure of an action.
std::string_view operationFailureText(GlobalShortcuts::OperationFailure::Kind kind);

// The summary below the shortcut rows: exactly one of three variants.
struct RegistrationSummary {
    enum class Variant {
        recoveryFailed,  // neither the stored bindings nor the defaults could be applied at start-up
        allRegistered,   // all four registered, nothing refused or failed
        notRegistered,   // anything else
    };

    Variant variant = Variant::notRegistered;
    std::string headline;
    StatusSymbol symbol = StatusSymbol::exclamationmarkTriangleFill;
    StatusTint tint = StatusTint::orange;
    // The smaller line below the headline; none for all registered without a recovery.
    std::optional<std::string> detail;

    friend bool operator==(const RegistrationSummary&, const RegistrationSummary&) = default;

    static RegistrationSummary of(const ShortcutStatus::Inputs& inputs);
    // Where the desktop holds the keys: whether it binds every offered action, and what the
    // last change of its bindings could not do (`error`, empty when nothing failed).
    static RegistrationSummary of(const ShortcutStatus::Inputs& inputs, DesktopShortcuts::Kind kind,
                                  const DesktopShortcuts::States& states, const std::string& error);
};

// The texts of the offer to let the desktop bind the shortcuts.
struct DesktopShortcutsOffer {
    // Beside the button: what adding does (before), or how to take it back (after).
    std::string note;
    std::string buttonTitle;
    static DesktopShortcutsOffer of(DesktopShortcuts::Kind kind, bool added);
    // The confirmation before anything is added: its title, the question with the lines of what
    // will be added, and the two buttons.
    static std::string confirmationTitle(DesktopShortcuts::Kind kind);
    static std::string confirmationText(DesktopShortcuts::Kind kind, const std::vector<std::string>& lines);
    static std::string confirmButtonTitle(DesktopShortcuts::Kind kind);
    static std::string cancelButtonTitle() { return "キャンセル"; }
};

}  // namespace panecast
