#pragma once
// Decoding X's COMPOUND_TEXT, the ISO 2022 encoding that Xlib clients (xterm, Motif and Xt
// programs) use for WM_NAME when the title does not fit Latin-1: GL starts as ASCII and GR as
// the right half of Latin-1, escape sequences switch either to another set.
//
// Known sets: ASCII, JIS X 0201 (Roman and Katakana), the ISO 8859 right halves and TIS-620,
// JIS X 0208, JIS X 0212, GB 2312 and KS C 5601 (converted through the C library's iconv as
// their EUC forms), UTF-8 segments (ESC % G ... ESC % @) and extended segments named by an
// encoding iconv knows. Characters of any other set, and bytes that do not form a character,
// become U+FFFD; control characters other than tab and newline are dropped. The result is
// always valid UTF-8.

#include <string>
#include <string_view>

namespace panecast {

std::string compoundTextToUtf8(std::string_view text);

}  // namespace panecast
