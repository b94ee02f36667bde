#pragma once
// The values of the global shortcuts: the four actions and one key binding each. Key codes are
// the stored virtual key codes (0 is A, 1 S, 4 H, 13 W, 35 P, 36 Return, 48 Tab, 49 Space,
// 51 Delete, 53 Escape, 122 F1, ...) and modifiers the stored mask (command 0x100, shift 0x200,
// option 0x800, control 0x1000): both are a stored format, whatever keyboard API runs them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/PlatformError.h"

namespace panecast {

enum class ShortcutAction { startStop, showPicker, showWindow, hideToggle };

inline constexpr std::array<ShortcutAction, 4> allShortcutActions{
    ShortcutAction::startStop, ShortcutAction::showPicker, ShortcutAction::showWindow, ShortcutAction::hideToggle};

std::string_view rawValue(ShortcutAction action);
std::optional<ShortcutAction> shortcutActionFromRawValue(std::string_view raw);

namespace ModifierMask {
inline constexpr std::uint32_t command = 0x100;
inline constexpr std::uint32_t shift = 0x200;
inline constexpr std::uint32_t option = 0x800;
inline constexpr std::uint32_t control = 0x1000;
}  // namespace ModifierMask

// The modifier keys held with a key press, independent of any toolkit. Views convert their
// toolkit's flags into it (Meta/Super is command); keys such as caps lock have no field here,
// so they never become part of a binding.
struct KeyModifiers {
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;

    friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

struct ShortcutBinding {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    std::string characters;

    // What the hot-key service registers: key and modifiers, without the recorded characters.
    // Two bindings that differ only in their characters collide, and changing the characters
    // alone changes no registration.
    struct RegistrationKey {
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;
        friend auto operator<=>(const RegistrationKey&, const RegistrationKey&) = default;
    };
    RegistrationKey registrationKey() const { return {keyCode, modifiers}; }

    friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;

    // The modifier symbols always as ⌃⌥⇧⌘, then the key's special name if it has one, else the
    // recorded characters upper-cased: "⌃⌘S", "⌥F5", "⇧Space".
    std::string display() const;
    // "↩", "⇥", "Space", "⌫", "⎋", "F1"..."F24", the arrows, "↖" "↘" "⇞" "⇟" (Home, End, Page Up and
    // Down), "⌦" (forward Delete), "Insert", "Print", "Pause", "Menu" and "Keypad 0"..."Keypad Enter";
    // nothing for any other key.
    static std::optional<std::string_view> specialKeyName(std::uint32_t keyCode);
    // True for exactly the codes of F1 to F15.
    static bool isFunctionKey(std::uint32_t keyCode);
    // A binding needs a modifier unless its key is a function key.
    bool isValid() const;
    // The stored modifier mask of the given modifiers.
    static std::uint32_t carbonModifiers(const KeyModifiers& from);

    // {"keyCode":1,"modifiers":4352,"characters":"S"}; all three keys required.
    nlohmann::json toJson() const;
    static Result<ShortcutBinding> fromJson(const nlohmann::json& json);
};

using ShortcutBindings = std::map<ShortcutAction, ShortcutBinding>;
using ShortcutActionSet = std::set<ShortcutAction>;

// The actions whose bindings share a registration key with another action's, taken in case
// order; empty when all keys differ.
ShortcutActionSet duplicateShortcutActions(const ShortcutBindings& bindings);

// control+command with S, P, W and H.
const ShortcutBindings& defaultShortcutBindings();

}  // namespace panecast

template <>
struct std::hash<panecast::ShortcutBinding> {
    std::size_t operator()(const panecast::ShortcutBinding& b) const noexcept {
        std::size_t h = std::hash<std::uint32_t>()(b.keyCode);
        h ^= std::hash<std::uint32_t>()(b.modifiers) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::string>()(b.characters) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

template <>
struct std::hash<panecast::ShortcutBinding::RegistrationKey> {
    std::size_t operator()(const panecast::ShortcutBinding::RegistrationKey& k) const noexcept {
        return std::hash<std::uint64_t>()((std::uint64_t(k.keyCode) << 32) | k.modifiers);
    }
};
