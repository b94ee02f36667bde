/*
 * Checks restore tokens by length and bytes, both before use and before storing, and decides on a
 * second try.
 */
#include "wayland/ScreenCastRestoreToken.h"

namespace panecast::wayland {

namespace {
constexpr std::size_t kMaximumTokenLength = 1024;
}

std::optional<std::string> usableRestoreToken(const std::optional<std::string>& stored) {
    if (!stored || stored->empty() || stored->size() > kMaximumTokenLength) return std::nullopt;
    // Passes only bytes 0x21 to 0x7e: printable ASCII without the space.
    for (unsigned char c : *stored)
        if (c <= ' ' || c >= 0x7f) return std::nullopt;
    return stored;
}

std::optional<std::string> tokenToStoreAfterStart(const std::optional<std::string>& returned) {
    return usableRestoreToken(returned);
}

bool retryWithoutToken(bool passedToken, bool cancelledByUser) { return passedToken && !cancelledByUser; }

}  // namespace panecast::wayland
