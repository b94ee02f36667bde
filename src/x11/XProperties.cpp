/*
 * Turns GetProperty replies into numbers and UTF-8 text. A caller sends requestProperty(), then
 * passes the reply, which may be null, to the decoder for the kind of value it expects. The
 * decoders check type and format before they touch the value, and return copies, so the reply
 * stays the caller's to free. For text, the property's type decides how the bytes are converted.
 */
#include "x11/XProperties.h"

#include <algorithm>
#include <cstring>

#include "x11/CompoundText.h"

namespace panecast {

xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    // The length is in 32-bit units: 256 Ki units is 1 MiB, far above any name or list we read.
    return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256 * 1024);
}

std::optional<std::vector<std::uint32_t>> propertyCardinals(const xcb_get_property_reply_t* reply) {
    // Type NONE is how the server answers for a property that does not exist.
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
    // The length is in bytes, so 12 bytes give 3 items. An existing but empty property gives an
    // empty vector, not an absent one.
    int n = xcb_get_property_value_length(reply) / 4;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    return std::vector<std::uint32_t>(v, v + n);
}

std::optional<std::uint32_t> propertyCardinal(const xcb_get_property_reply_t* reply) {
    auto v = propertyCardinals(reply);
    if (!v || v->empty()) return std::nullopt;
    return v->front();
}

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch < 0x80) {
            out += char(ch);
        } else {
            // Latin-1 values equal their code points, and those from 0x80 up need two bytes: 0xe9
            // becomes 0xc3 0xa9.
            out += char(0xc0 | (ch >> 6));
            out += char(0x80 | (ch & 0x3f));
        }
    }
    return out;
}

// Each pass of the loop copies one whole valid sequence or replaces a single bad byte, so valid
// input comes back unchanged. stringItemToUtf8 relies on that.
std::string sanitizeUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The lead byte fixes the length. A stray continuation byte, or 0xf8 and above, matches no
        // branch and leaves len at 0, which counts as invalid.
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        }
        // The bounds test comes before the continuation bytes are read, so a sequence cut off by
        // the end of the text is not read past it.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid either.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff))
            ok = false;
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            // Skips only the bad byte, so a valid character after it survives: 0xc3 followed by
            // 'A' gives U+FFFD and then 'A'.
            ++i;
        }
    }
    return out;
}

std::optional<std::string> propertyText(const xcb_get_property_reply_t* reply, xcb_atom_t compoundText) {
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    std::string raw(static_cast<const char*>(xcb_get_property_value(reply)),
                    std::size_t(xcb_get_property_value_length(reply)));
    // Some clients include the terminating NUL in the value.
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    if (reply->type == XCB_ATOM_STRING) return latin1ToUtf8(raw);
    if (compoundText != XCB_ATOM_NONE && reply->type == compoundText) return compoundTextToUtf8(raw);
    return sanitizeUtf8(raw);
}

std::string stringItemToUtf8(const std::string& text) {
    // Xlib types WM_CLASS as STRING whatever it holds, and programs put UTF-8 names there; a
    // valid multi-byte UTF-8 sequence is all but impossible in real Latin-1 text.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Text that sanitizing leaves unchanged was valid already. The bytes 0xc3 0xa9 are kept, while
    // a lone 0xe9 is converted from Latin-1.
    if (!ascii && sanitizeUtf8(text) == text) return text;
    return latin1ToUtf8(text);
}

std::vector<std::string> propertyStrings(const xcb_get_property_reply_t* reply) {
    std::vector<std::string> out;
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return out;
    const char* v = static_cast<const char*>(xcb_get_property_value(reply));
    int n = xcb_get_property_value_length(reply);
    std::string current;
    for (int i = 0; i < n; ++i) {
        // Every NUL ends an item, even an empty one, so positions in the list are kept.
        if (v[i] == '\0') {
            out.push_back(reply->type == XCB_ATOM_STRING ? stringItemToUtf8(current) : sanitizeUtf8(current));
            current.clear();
        } else {
            current += v[i];
        }
    }
    // A last item without its NUL still counts, while nothing is added after a final NUL: "a\0b\0"
    // and "a\0b" both give two items.
    if (!current.empty()) out.push_back(reply->type == XCB_ATOM_STRING ? stringItemToUtf8(current) : sanitizeUtf8(current));
    return out;
}

}  // namespace panecast
