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

struct ShortcutBinding {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    std::string characters;

    friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;

    // {"keyCode":1,"modifiers":4352,"characters":"S"}; all three keys required.
    nlohmann::json toJson() const;
    static Result<ShortcutBinding> fromJson(const nlohmann::json& json);
};

using ShortcutBindings = std::map<ShortcutAction, ShortcutBinding>;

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
