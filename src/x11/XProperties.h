#pragma once
// Reading window properties: small decoders of GetProperty replies, and a batch helper that
// sends the property requests of many windows first and reads the replies afterwards.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x11/XConnection.h"

namespace panecast {

// Sends GetProperty for the whole value (up to 1 MiB) of any type.
xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property);

// The 32-bit items of a reply (CARDINAL, WINDOW, ATOM...); absent when the property is missing
// or not 32-bit.
std::optional<std::vector<std::uint32_t>> propertyCardinals(const xcb_get_property_reply_t* reply);
// The first 32-bit item; absent when there is none.
std::optional<std::uint32_t> propertyCardinal(const xcb_get_property_reply_t* reply);
// The text of an 8-bit property, as UTF-8: STRING is converted from Latin-1, `compoundText`
// (the COMPOUND_TEXT atom, where the caller has it) decoded as X compound text, anything else
// (UTF8_STRING) read as UTF-8 with invalid sequences replaced; absent when missing or not 8-bit.
std::optional<std::string> propertyText(const xcb_get_property_reply_t* reply, xcb_atom_t compoundText = XCB_ATOM_NONE);
// The 8-bit items split at NUL bytes (WM_CLASS: instance, then class).
std::vector<std::string> propertyStrings(const xcb_get_property_reply_t* reply);

// Replaces invalid UTF-8 sequences by U+FFFD, so that text from other clients is always valid.
std::string sanitizeUtf8(const std::string& text);
std::string latin1ToUtf8(const std::string& text);
// One item of a STRING list such as WM_CLASS: kept as UTF-8 where it already is valid UTF-8
// with non-ASCII bytes, else read as Latin-1.
std::string stringItemToUtf8(const std::string& text);

}  // namespace panecast
