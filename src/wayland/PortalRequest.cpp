/*
 * Builds the object paths and tokens of portal calls and judges their answers, by string work
 * alone. A token from makeHandleToken goes into requestPath, whose result is the expectedPath that
 * isResponseForRequest compares with.
 */
#include "wayland/PortalRequest.h"

#include <cstdio>

namespace panecast::wayland {

std::string senderPathElement(std::string_view uniqueName) {
    if (uniqueName.starts_with(':')) uniqueName.remove_prefix(1);
    std::string element(uniqueName);
    for (char& c : element)
        if (c == '.') c = '_';
    return element;
}

// ":1.42" and "t1" give "/org/freedesktop/portal/desktop/request/1_42/t1".
std::string requestPath(std::string_view uniqueName, std::string_view handleToken) {
    return std::string(kPortalPath) + "/request/" + senderPathElement(uniqueName) + "/" + std::string(handleToken);
}

std::string sessionPath(std::string_view uniqueName, std::string_view sessionToken) {
    return std::string(kPortalPath) + "/session/" + senderPathElement(uniqueName) + "/" + std::string(sessionToken);
}

std::string makeHandleToken(std::uint64_t serial, std::uint32_t random) {
    char buffer[64];
    // Serial 7 and random 255 give "panecast_7_000000ff". The longest result has 38 characters, so
    // the buffer never cuts one short.
    std::snprintf(buffer, sizeof buffer, "panecast_%llu_%08x", static_cast<unsigned long long>(serial), random);
    return buffer;
}

bool isValidHandleToken(std::string_view token) {
    if (token.empty() || token.size() > 255) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool isResponseForRequest(std::string_view sender, std::string_view path, std::string_view portalUniqueName,
                          std::string_view expectedPath) {
    // An unknown portal name matches nothing; without the empty test, an empty sender would equal
    // it.
    return !portalUniqueName.empty() && portalUniqueName.starts_with(':') && sender == portalUniqueName &&
           path == expectedPath;
}

PortalResponse portalResponse(std::uint32_t code) {
    switch (code) {
        case 0: return PortalResponse::success;
        case 1: return PortalResponse::cancelled;
        // Any code other than 0 and 1 counts as a failure.
        default: return PortalResponse::failed;
    }
}

}  // namespace panecast::wayland
