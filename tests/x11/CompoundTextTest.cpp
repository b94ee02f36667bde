/*
 * Checks compoundTextToUtf8, which turns X Compound Text bytes into UTF-8, with two tables of byte
 * strings and the text expected for each. The first table holds well-formed input in several
 * character sets, the second damaged or unsupported input that has to end in U+FFFD or vanish.
 * Both loops use EXPECT_EQ, so a failing row names itself through its label and the rows after it
 * still run.
 */
#include "x11/CompoundText.h"

#include <gtest/gtest.h>

namespace panecast {
namespace {

TEST(CompoundText, DecodesTheSetsLegacyClientsUse) {
    struct Case {
        const char* what;
        // In the Big5 row the two length bytes carry seven bits each: 0x80 0x89 means 0 * 128 + 9,
        // which covers the six characters of big5-0, the 0x02 that ends the name and two text
        // bytes.
        std::string bytes;
        std::string text;
    } cases[] = {
        {"xterm's title: JIS X 0208 in GL, back to ASCII", "xterm \x1b$(B%F%9%H\x1b(B", "xterm テスト"},
        {"the short designation, never switched back", "\x1b$B%F%9%H", "テスト"},
        {"JIS X 0208 in GR", "\x1b$)B\xa5\xc6\xa5\xb9 ok", "テス ok"},
        {"Latin-1 right half by default", "caf\xe9", "café"},
        {"ISO 8859-5", "\x1b-L\xbf\xe0\xd8\xd2\xd5\xe2", "Привет"},
        {"GB 2312", "\x1b$(AVPND\x1b(B!", "中文!"},
        {"KS C 5601", "\x1b$(CGQ", "한"},
        {"JIS X 0201 katakana in GR", "\x1b)I\xb1\xb2", "ｱｲ"},
        {"JIS X 0201 Roman", "\x1b(J\\~", "¥‾"},
        {"a UTF-8 segment", "a\x1b%G日本\x1b%@b", "a日本b"},
        {"an extended segment in Big5", std::string("\x1b%/1\x80\x89" "big5-0\x02\xa4\xa4", 15), "中"},
    };
    for (const auto& c : cases) EXPECT_EQ(compoundTextToUtf8(c.bytes), c.text) << c.what;
}

TEST(CompoundText, WhatCannotBeDecodedIsReplacedOrDroppedNeverPassedOn) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a set it does not know", "\x1b$(Gab\x1b(B!", "\xef\xbf\xbd!"},
        {"half a two-byte character", "\x1b$(B%", "\xef\xbf\xbd"},
        {"a two-byte code JIS X 0208 does not have", "\x1b$(B\x7e\x7e", "\xef\xbf\xbd"},
        {"control characters and direction marks", std::string("a\x01" "b\x9b" "1]c\x9b]", 9), "abc"},
        {"an escape cut short", "abc\x1b$", "abc"},
        {"an extended segment without its name's end", "x\x1b%/1\x80\x85" "abc", "x\xef\xbf\xbd"},
        {"invalid UTF-8 in a UTF-8 segment", "\x1b%G\xff\x1b%@", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(compoundTextToUtf8(c.bytes), c.text) << c.what;
}

}  // namespace
}  // namespace panecast
