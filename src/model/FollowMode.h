#pragma once
// How the shared source is chosen.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace panecast {

enum class FollowMode { mouse, focusedApp, manual };

inline constexpr std::array<FollowMode, 3> allFollowModes{FollowMode::mouse, FollowMode::focusedApp, FollowMode::manual};

// The stored name: "mouse", "focusedApp", "manual".
std::string_view rawValue(FollowMode mode);
// Exact, case-sensitive match of a stored name.
std::optional<FollowMode> followModeFromRawValue(std::string_view raw);
// The title the settings window shows.
std::string_view title(FollowMode mode);
inline bool isAutoFollow(FollowMode mode) { return mode != FollowMode::manual; }

}  // namespace panecast
