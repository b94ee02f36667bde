#pragma once
// The ScreenCast portal's restore token: what lets a later session of the same monitors start
// without the chooser. The portal hands out a new one with every started session and takes
// each one once, so the stored token is replaced (or dropped) after every Start.

#include <optional>
#include <string>
#include <string_view>

namespace panecast::wayland {

// Where the token of the monitors' session is kept in the settings store.
inline constexpr const char* kScreenCastRestoreTokenKey = "panecast.screenCastRestoreToken";

// The stored text as a token to pass to SelectSources; absent when there is none or when it is
// not something the portal could have given (a hand edit, a damaged file).
std::optional<std::string> usableRestoreToken(const std::optional<std::string>& stored);

// What to store after a Start: the new token, or nothing when the portal gave none (or an
// unusable one) - the old one is spent either way.
std::optional<std::string> tokenToStoreAfterStart(const std::optional<std::string>& returned);

// Whether a session that failed while passing a token should be tried once more without it (the
// portal refuses a token it no longer knows, which must not lock the user out).
bool retryWithoutToken(bool passedToken, bool cancelledByUser);

}  // namespace panecast::wayland
