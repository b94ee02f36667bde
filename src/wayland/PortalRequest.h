#pragma once
// The rules of a desktop-portal request that hold without a bus: the object paths the portal
// gives our requests and sessions, the handle tokens we pick for them, whose Response signal we
// believe, and what a response code means. A Request's path is known before the call is made
// (it is built from our unique bus name and our token), so we listen on it first and no answer
// can slip past.

#include <cstdint>
#include <string>
#include <string_view>

namespace panecast::wayland {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// ":1.42" -> "1_42", as the portal writes the sender into its object paths.
std::string senderPathElement(std::string_view uniqueName);
// The Request object the portal creates for a call made with this handle_token.
std::string requestPath(std::string_view uniqueName, std::string_view handleToken);
// The Session object the portal creates for CreateSession with this session_handle_token.
std::string sessionPath(std::string_view uniqueName, std::string_view sessionToken);

// A fresh token: "panecast_<serial>_<random hex>", only characters an object path allows.
std::string makeHandleToken(std::uint64_t serial, std::uint32_t random);
// Whether `token` may be used as a handle token (an object path element of [A-Za-z0-9_]).
bool isValidHandleToken(std::string_view token);

// A Response signal is ours only when the portal itself sent it (its unique name, not the
// well-known one any client could claim to speak for) on the path of our pending request.
bool isResponseForRequest(std::string_view sender, std::string_view path, std::string_view portalUniqueName,
                          std::string_view expectedPath);

// The response codes of org.freedesktop.portal.Request.Response.
enum class PortalResponse { success, cancelled, failed };
PortalResponse portalResponse(std::uint32_t code);

}  // namespace panecast::wayland
