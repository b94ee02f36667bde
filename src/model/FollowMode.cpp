/*
 * Maps each follow mode to a stored name and a window title; the reverse lookup scans those same
 * names, so the two directions cannot disagree.
 */
#include "model/FollowMode.h"

namespace panecast {

std::string_view rawValue(FollowMode mode) {
    switch (mode) {
        case FollowMode::mouse: return "mouse";
        case FollowMode::focusedApp: return "focusedApp";
        case FollowMode::manual: return "manual";
    }
    // Reached only by a value outside the enumerators, which is then named as mouse.
    return "mouse";
}

std::optional<FollowMode> followModeFromRawValue(std::string_view raw) {
    for (FollowMode m : allFollowModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

std::string_view title(FollowMode mode) {
    switch (mode) {
        case FollowMode::mouse: return "マウス位置（自動追従）";
        case FollowMode::focusedApp: return "フォーカス中のアプリ（自動追従）";
        case FollowMode::manual: return "手動で選択";
    }
    return "";
}

}  // namespace panecast
