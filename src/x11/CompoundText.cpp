/*
 * Turns text with ISO 2022 style switches into UTF-8 in one left-to-right pass. Two current sets
 * are kept, one for bytes below 0x80 and one for bytes from 0xa0 up; escape sequences replace
 * them, and each printable byte is read through the set its high bit selects. Simple sets are
 * written straight to the output, while those needing iconv gather in a pending run that is
 * converted when the set changes or something else must be written. Converters are cached per
 * thread, so repeated calls do not reopen them.
 */
#include "x11/CompoundText.h"

#include <iconv.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "x11/XProperties.h"

namespace panecast {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kCsi = 0x9b;
// U+FFFD in UTF-8.
constexpr const char* kReplacement = "\xef\xbf\xbd";

enum class Kind {
    ascii,
    jisRoman,     // ASCII with ¥ and ‾ in place of \ and ~
    jisKatakana,  // half-width katakana
    latin1,
    singleByte,   // a 96- or 94-set right half, through iconv as its 8-bit charset
    doubleByte,   // a 94×94 set, through iconv as its EUC form
    unknown,
};

// The code that reads a character needs nothing beyond this record. The width counts even for an
// unknown set: with 2, each pair of bytes gives one replacement instead of two.
struct Charset {
    Kind kind = Kind::unknown;
    const char* iconvName = nullptr;
    int width = 1;              // bytes per character
    unsigned char prefix = 0;   // EUC's single shift before each character (JIS X 0212)
};

// The same final byte means different sets in these three tables, so the intermediate bytes must
// pick the table: 'B' is ASCII here, ISO-8859-2 among the 96-sets and JIS X 0208 (through EUC-JP)
// among the double-byte ones.
Charset set94(unsigned char final) {
    switch (final) {
        case 'B': return {Kind::ascii};
        case 'J': return {Kind::jisRoman};
        case 'I': return {Kind::jisKatakana};
        default: return {Kind::unknown};
    }
}

Charset set96(unsigned char final) {
    switch (final) {
        case 'A': return {Kind::latin1};
        case 'B': return {Kind::singleByte, "ISO-8859-2"};
        case 'C': return {Kind::singleByte, "ISO-8859-3"};
        case 'D': return {Kind::singleByte, "ISO-8859-4"};
        case 'F': return {Kind::singleByte, "ISO-8859-7"};
        case 'G': return {Kind::singleByte, "ISO-8859-6"};
        case 'H': return {Kind::singleByte, "ISO-8859-8"};
        case 'L': return {Kind::singleByte, "ISO-8859-5"};
        case 'M': return {Kind::singleByte, "ISO-8859-9"};
        case 'T': return {Kind::singleByte, "TIS-620"};
        case 'V': return {Kind::singleByte, "ISO-8859-10"};
        case 'Y': return {Kind::singleByte, "ISO-8859-13"};
        case '_': return {Kind::singleByte, "ISO-8859-14"};
        case 'b': return {Kind::singleByte, "ISO-8859-15"};
        case 'f': return {Kind::singleByte, "ISO-8859-16"};
        default: return {Kind::unknown};
    }
}

Charset set94x94(unsigned char final) {
    switch (final) {
        case 'A': return {Kind::doubleByte, "EUC-CN", 2};
        case 'B': return {Kind::doubleByte, "EUC-JP", 2};
        case 'C': return {Kind::doubleByte, "EUC-KR", 2};
        // Shares the EUC-JP converter with 'B'; the 0x8f put before each pair is what tells iconv
        // to read it as JIS X 0212.
        case 'D': return {Kind::doubleByte, "EUC-JP", 2, 0x8f};
        default: return {Kind::unknown, nullptr, 2};
    }
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// One converter to UTF-8 per charset and thread, opened on first use; nullptr when the C
// library does not know the charset.
iconv_t converter(const std::string& charset) {
    // Thread-local because an iconv descriptor carries conversion state and cannot be used by two
    // threads at once. The descriptors are closed when the thread ends.
    thread_local std::map<std::string, std::unique_ptr<void, IconvCloser>> open;
    // Failures are remembered too, so a charset the library lacks costs one iconv_open per thread.
    thread_local std::map<std::string, bool> unknown;
    if (unknown.count(charset)) return nullptr;
    auto it = open.find(charset);
    if (it != open.end()) {
        iconv(static_cast<iconv_t>(it->second.get()), nullptr, nullptr, nullptr, nullptr);  // reset the state
        return static_cast<iconv_t>(it->second.get());
    }
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // iconv_open reports failure as (iconv_t)-1, not null, so the value must be tested before it
    // is given to the closer.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        unknown[charset] = true;
        return nullptr;
    }
    open.emplace(charset, std::unique_ptr<void, IconvCloser>(cd));
    return cd;
}

// Converts `bytes` of `charset` to UTF-8, one U+FFFD for each character (`unit` bytes) iconv
// cannot take.
void appendConverted(std::string& out, const std::string& charset, std::string bytes, std::size_t unit = 1) {
    iconv_t cd = converter(charset);
    // Without a converter the whole run becomes a single U+FFFD.
    if (!cd) {
        out += kReplacement;
        return;
    }
    char* in = bytes.data();
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char buffer[256];
        char* to = buffer;
        std::size_t toLeft = sizeof buffer;
        std::size_t r = iconv(cd, &in, &inLeft, &to, &toLeft);
        out.append(buffer, std::size_t(to - buffer));
        // E2BIG only means the 256-byte buffer is full: what fitted is already appended and the
        // loop goes on from where `in` stopped. Other errors leave `in` at the start of the
        // offending character.
        if (r == std::size_t(-1) && errno != E2BIG) {
            out += kReplacement;
            // Skipping a whole character keeps the following ones aligned: a rejected 3-byte JIS X
            // 0212 sequence is stepped over entirely, not re-read from its second byte. The bound
            // by inLeft covers a character cut off at the end.
            const std::size_t skip = std::min(inLeft, std::max<std::size_t>(unit, 1));
            in += skip;
            inLeft -= skip;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
}

// Writes at most three bytes, so it holds for code points up to U+FFFF; the highest one passed
// here is U+FF9F. U+00A5 becomes c2 a5.
void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

// An extended segment's encoding name ("big5-0", "iso8859-14") as iconv spells it.
std::string iconvNameOfSegment(std::string name) {
    // "big5-0" becomes "BIG5", while "iso8859-14" is only upper-cased, since just a literal "-0"
    // ending is cut.
    for (auto& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "-0") == 0) name.resize(name.size() - 2);
    return name;
}

// Holds a view, so the text must outlive the decoder, and the position and output are not reset,
// so run() is good for one call. Anything that appends to out_ directly must flush() first, or it
// would land ahead of characters still waiting in pending_.
class Decoder {
public:
    explicit Decoder(std::string_view text) : s_(text) {}

    std::string run() {
        while (i_ < s_.size()) {
            const auto b = static_cast<unsigned char>(s_[i_]);
            if (b == kEsc) {
                escape();
            } else if (b == kCsi) {
                controlSequence();
            } else if (b == '\t' || b == '\n' || b == ' ') {
                flush();
                out_ += char(b);
                ++i_;
            } else if ((b > 0x20 && b < 0x7f) || b >= 0xa0) {
                character(b >= 0x80 ? gr_ : gl_);
            } else {
                ++i_;  // other controls and DEL carry nothing a title shows
            }
        }
        flush();
        return sanitizeUtf8(out_);
    }

private:
    // Reads one character at i_ and moves past it. Sets are looked up by the low seven bits, so
    // the same table serves whether the set sits in the lower or the upper half.
    void character(const Charset& set) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        const unsigned char v = b & 0x7f;
        // A 94-set has no character at 0x20/0x7f (0xa0/0xff in GR).
        const bool edge = v == 0x20 || v == 0x7f;
        if (set.kind == Kind::doubleByte || (set.kind == Kind::unknown && set.width == 2)) {
            // Both bytes of a pair must come from the same half. Otherwise only the first is used
            // up, so in 0x30 0xb1 the 0x30 becomes U+FFFD and 0xb1 is then read through the upper
            // set.
            if (i_ + 1 >= s_.size() || (static_cast<unsigned char>(s_[i_ + 1]) & 0x80) != (b & 0x80)) {
                flush();
                out_ += kReplacement;
                ++i_;
                return;
            }
            const unsigned char v2 = static_cast<unsigned char>(s_[i_ + 1]) & 0x7f;
            i_ += 2;
            if (set.kind == Kind::unknown || edge || v2 == 0x20 || v2 == 0x7f) {
                flush();
                out_ += kReplacement;
                return;
            }
            pend(set.iconvName, set.prefix ? 3 : 2);
            if (set.prefix) pending_ += char(set.prefix);
            // EUC wants the high bit on both bytes, whichever half they came from: 0x24 0x22 in
            // JIS X 0208 goes to iconv as a4 a2, which is U+3042.
            pending_ += char(v | 0x80);
            pending_ += char(v2 | 0x80);
            return;
        }
        ++i_;
        switch (set.kind) {
            case Kind::ascii:
                if (edge) break;
                flush();
                out_ += char(v);
                return;
            case Kind::jisRoman:
                if (edge) break;
                flush();
                appendCodePoint(out_, v == 0x5c ? U'\u00a5' : v == 0x7e ? U'\u203e' : char32_t(v));
                return;
            case Kind::jisKatakana:
                if (v < 0x21 || v > 0x5f) break;
                flush();
                // The 63 codes 0x21 to 0x5f map in order onto U+FF61 to U+FF9F: 0xb1 gives v =
                // 0x31 and so U+FF71.
                appendCodePoint(out_, U'\uff61' + (v - 0x21));
                return;
            case Kind::latin1:
                flush();
                // No edge test, because a 96-set does use its first and last places: 0xa0 is the
                // no-break space and 0xff is ÿ.
                appendCodePoint(out_, char32_t(v | 0x80));
                return;
            case Kind::singleByte:
                pend(set.iconvName, 1);
                pending_ += char(v | 0x80);
                return;
            default: break;
        }
        flush();
        out_ += kReplacement;
    }

    // Characters of an iconv charset are collected and converted a run at a time.
    void pend(const char* charset, std::size_t unit) {
        // Comparing pointers is enough, as the names are string literals: two equal names at
        // different addresses would only cause an earlier flush. The unit is compared as well
        // because JIS X 0208 and JIS X 0212 share a charset name but skip 2 and 3 bytes on an
        // error.
        if (pendingCharset_ != charset || pendingUnit_ != unit) flush();
        pendingCharset_ = charset;
        pendingUnit_ = unit;
    }
    void flush() {
        if (pending_.empty()) return;
        appendConverted(out_, pendingCharset_, std::move(pending_), pendingUnit_);
        // A moved-from string has no guaranteed content, so it is cleared before the next run is
        // gathered.
        pending_.clear();
    }

    void escape() {
        flush();
        // ESC, intermediate bytes 0x20–0x2f, a final byte 0x30–0x7e.
        std::size_t j = i_ + 1;
        while (j < s_.size() && static_cast<unsigned char>(s_[j]) >= 0x20 && static_cast<unsigned char>(s_[j]) <= 0x2f) ++j;
        // An escape sequence cut off by the end of the text is dropped.
        if (j >= s_.size()) {
            i_ = s_.size();
            return;
        }
        const std::string_view inter = s_.substr(i_ + 1, j - i_ - 1);
        const auto final = static_cast<unsigned char>(s_[j]);
        // Must be set before the dispatch, since both segment readers start at i_, just after the
        // final byte. They also rely on the flush above when they write to out_.
        i_ = j + 1;
        if (inter == "(")
            gl_ = set94(final);
        else if (inter == ")")
            gr_ = set94(final);
        else if (inter == "-")
            gr_ = set96(final);
        else if (inter == "$(" || (inter == "$" && final >= 'A' && final <= 'C'))
            gl_ = set94x94(final);
        else if (inter == "$)")
            gr_ = set94x94(final);
        else if (inter == "%" && final == 'G')
            utf8Segment();
        else if (inter == "%/" && final >= '0' && final <= '4')
            extendedSegment();
        // Anything else (ESC % @ outside a segment, unknown designations) switches nothing.
    }

    // ESC % G: UTF-8 up to ESC % @ or the end.
    void utf8Segment() {
        const std::size_t end = s_.find("\x1b%@", i_);
        const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
        out_ += sanitizeUtf8(std::string(s_.substr(i_, stop - i_)));
        // The 3 steps over the closing ESC % @, which is not handed to escape().
        i_ = end == std::string_view::npos ? s_.size() : end + 3;
    }

    // ESC % / F M L: M and L give the length of what follows (7 bits each, high bit set): the
    // encoding's name, STX, then the text in that encoding.
    void extendedSegment() {
        if (i_ + 2 > s_.size()) {
            i_ = s_.size();
            return;
        }
        // M = 0x80 and L = 0x8b give 11: six bytes of "big5-0", the STX and four bytes of text.
        // Two 7-bit halves allow at most 16383.
        const std::size_t length = (std::size_t(static_cast<unsigned char>(s_[i_]) & 0x7f) << 7) |
                                   (static_cast<unsigned char>(s_[i_ + 1]) & 0x7f);
        i_ += 2;
        // A length reaching past the end is cut to what is left. The position moves beyond the
        // segment before its content is examined, so one without an STX is skipped whole for a
        // single U+FFFD.
        const std::string_view segment = s_.substr(i_, std::min(length, s_.size() - i_));
        i_ += segment.size();
        const std::size_t stx = segment.find('\x02');
        if (stx == std::string_view::npos) {
            out_ += kReplacement;
            return;
        }
        const std::string bytes(segment.substr(stx + 1));
        if (!bytes.empty()) appendConverted(out_, iconvNameOfSegment(std::string(segment.substr(0, stx))), bytes);
    }

    // CSI ... final (direction marks): nothing to show.
    void controlSequence() {
        flush();
        ++i_;
        // Parameter bytes are skipped up to a final byte in 0x40 to 0x7e, which is dropped as
        // well: 0x9b '1' ']' leaves nothing. Without a final byte the rest of the text is
        // consumed.
        while (i_ < s_.size() && !(static_cast<unsigned char>(s_[i_]) >= 0x40 && static_cast<unsigned char>(s_[i_]) <= 0x7e))
            ++i_;
        if (i_ < s_.size()) ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Charset gl_{Kind::ascii};
    Charset gr_{Kind::latin1};
    std::string out_;
    std::string pending_;
    const char* pendingCharset_ = nullptr;
    std::size_t pendingUnit_ = 1;
};

}  // namespace

std::string compoundTextToUtf8(std::string_view text) { return Decoder(text).run(); }

}  // namespace panecast
