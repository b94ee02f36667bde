/*
 * Checks how capture sources, window owners and manual selections are read from JSON, written back
 * and compared. Reading returns a result that holds either a value or an error, so the tests check
 * ok() before they use the value. The tables sit on the edges of the number ranges and on missing,
 * extra or wrongly typed keys. The remaining tests fix what counts as equal, since the types are
 * also used as members of hash sets.
 */
#include "model/CaptureSource.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace panecast {
namespace {

using nlohmann::json;

// The text must be well-formed JSON, because json::parse throws on anything else before the reader
// under test is reached. The name becomes part of the test name, so it has to be unique and made
// of letters, digits or underscores.
struct SourceReadCase {
    const char* name;
    const char* text;
    std::optional<CaptureSource> expected;  // nothing: the read fails
};

class CaptureSourceReading : public testing::TestWithParam<SourceReadCase> {};

TEST_P(CaptureSourceReading, readsOrFails) {
    const auto& c = GetParam();
    auto result = CaptureSource::fromJson(json::parse(c.text));
    if (c.expected) {
        // Stops the test here on failure, since the next line dereferences the result.
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, *c.expected);
    } else {
        EXPECT_FALSE(result.ok());
    }
}

// Exactly one known case key must be present. Unknown keys are not counted, so display plus
// "extra" reads as display 1, while "screen" alone counts as no case at all. Identifiers are
// unsigned 32-bit integers: 4294967295 is the largest that fits, and 4294967296, -1 and 1.5 fail
// instead of being wrapped or rounded.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSourceReading,
    testing::Values(
        SourceReadCase{"display", R"({"display":{"_0":1}})", CaptureSource::display(1)},
        SourceReadCase{"window", R"({"window":{"_0":4711}})", CaptureSource::window(4711)},
        SourceReadCase{"unknownOuterKeyIsSkipped", R"({"display":{"_0":1},"extra":5})", CaptureSource::display(1)},
        SourceReadCase{"unknownInnerKeyIsIgnored", R"({"window":{"_0":7,"x":"y"}})", CaptureSource::window(7)},
        SourceReadCase{"largestIdentifier", R"({"window":{"_0":4294967295}})", CaptureSource::window(4294967295u)},
        SourceReadCase{"bothCases", R"({"display":{"_0":1},"window":{"_0":2}})", std::nullopt},
        SourceReadCase{"noCase", R"({})", std::nullopt},
        SourceReadCase{"onlyUnknownKeys", R"({"screen":{"_0":1}})", std::nullopt},
        SourceReadCase{"missingIdentifier", R"({"window":{}})", std::nullopt},
        SourceReadCase{"identifierAboveUnsigned32", R"({"window":{"_0":4294967296}})", std::nullopt},
        SourceReadCase{"negativeIdentifier", R"({"window":{"_0":-1}})", std::nullopt},
        SourceReadCase{"fractionalIdentifier", R"({"display":{"_0":1.5}})", std::nullopt},
        SourceReadCase{"identifierAsText", R"({"display":{"_0":"1"}})", std::nullopt},
        SourceReadCase{"payloadNotAnObject", R"({"display":1})", std::nullopt},
        SourceReadCase{"notAnObject", R"([{"display":{"_0":1}}])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Two case keys and none at all are the same error, down to the message. Code that reports it
// cannot tell the two apart.
TEST(CaptureSourceJson, wrongNumberOfCaseKeysFailsWithTheTypeMismatchDescription) {
    for (const char* text : {R"({"display":{"_0":1},"window":{"_0":2}})", "{}"}) {
        auto result = CaptureSource::fromJson(json::parse(text));
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().domain, kDecodingErrorDomain);
        EXPECT_EQ(result.error().code, static_cast<std::int64_t>(DecodingErrorCode::typeMismatch));
        EXPECT_EQ(result.error().message, "Invalid number of keys found, expected one.");
    }
}

// The stored text depends on this exact form, so a change to the key names or spacing would show
// up here before it makes saved lists differ.
TEST(CaptureSourceJson, writesCompactFormWithCaseNameAndUnderscoreZero) {
    EXPECT_EQ(CaptureSource::display(1).toJson().dump(), R"({"display":{"_0":1}})");
    EXPECT_EQ(CaptureSource::window(4711).toJson().dump(), R"({"window":{"_0":4711}})");
    EXPECT_EQ(CaptureSource::window(4294967295u).toJson().dump(), R"({"window":{"_0":4294967295}})");
}

// Going through dump() and parse() tests the real text form, including the escaped quotes and the
// non-ASCII characters, and not just the JSON object in memory.
TEST(CaptureSourceJson, everyPersistedTypeReadsBackEqualFromItsText) {
    for (auto s : {CaptureSource::display(0), CaptureSource::display(5), CaptureSource::window(4294967295u)}) {
        auto back = CaptureSource::fromJson(json::parse(s.toJson().dump()));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, s);
    }
    // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int
    // before the minus sign is applied.
    WindowOwnerIdentity owner{-2147483647 - 1, "/usr/bin/gedit \"quoted\" 日本語"};
    auto ownerBack = WindowOwnerIdentity::fromJson(json::parse(owner.toJson().dump()));
    ASSERT_TRUE(ownerBack.ok());
    EXPECT_EQ(*ownerBack, owner);

    ManualWindowSelection selection{4294967295u, {2147483647, "/opt/app/bin/app"}};
    auto selectionBack = ManualWindowSelection::fromJson(json::parse(selection.toJson().dump()));
    ASSERT_TRUE(selectionBack.ok());
    EXPECT_EQ(*selectionBack, selection);
}

// Both keys of each type are required, and extra ones are ignored. The process number is signed,
// so -1 is accepted while 2147483648 and -2147483649 are one step out of range; windowID is
// unsigned and rejects -9. An owner that fails to read fails the whole selection.
TEST(CaptureSourceJson, ownerAndSelectionRequireTheirKeysAndRanges) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case owners[] = {
        {R"({"processID":12,"bundleIdentifier":"/usr/bin/x","more":1})", true},
        {R"({"processID":-1,"bundleIdentifier":""})", true},
        {R"({"bundleIdentifier":"/usr/bin/x"})", false},
        {R"({"processID":12})", false},
        {R"({"processID":2147483648,"bundleIdentifier":"x"})", false},
        {R"({"processID":-2147483649,"bundleIdentifier":"x"})", false},
        {R"({"processID":"12","bundleIdentifier":"x"})", false},
        {R"({"processID":12,"bundleIdentifier":7})", false},
    };
    for (const auto& c : owners) EXPECT_EQ(WindowOwnerIdentity::fromJson(json::parse(c.text)).ok(), c.ok) << c.text;

    const Case selections[] = {
        {R"({"windowID":9,"owner":{"processID":1,"bundleIdentifier":"b"}})", true},
        {R"({"owner":{"processID":1,"bundleIdentifier":"b"}})", false},
        {R"({"windowID":9})", false},
        {R"({"windowID":4294967296,"owner":{"processID":1,"bundleIdentifier":"b"}})", false},
        {R"({"windowID":-9,"owner":{"processID":1,"bundleIdentifier":"b"}})", false},
        {R"({"windowID":9,"owner":{"processID":1}})", false},
    };
    for (const auto& c : selections)
        EXPECT_EQ(ManualWindowSelection::fromJson(json::parse(c.text)).ok(), c.ok) << c.text;
}

// The kind takes part in equality, so inserting display 5, window 5 and display 5 again leaves two
// members.
TEST(CaptureSourceValues, aDisplayAndAWindowWithTheSameNumberAreDifferentSetMembers) {
    EXPECT_NE(CaptureSource::display(5), CaptureSource::window(5));
    std::unordered_set<CaptureSource> set{CaptureSource::display(5), CaptureSource::window(5), CaptureSource::display(5)};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(CaptureSource::window(5)));
}

// The id stays the same when a window changes its title, but equality also covers the title and
// subtitle. Use the id to find the same source again and equality to notice that its text changed.
TEST(CaptureSourceValues, listedSourcesShareAnIdButDifferByText) {
    CaptureSourceInfo a{CaptureSource::window(3), "Editor", std::string("gedit"), WindowOwnerIdentity{10, "/usr/bin/gedit"}};
    CaptureSourceInfo b = a;
    b.title = "Editor - other file";
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);

    CaptureSourceInfo noSubtitle = a;
    noSubtitle.subtitle.reset();
    EXPECT_NE(a, noSubtitle);
    // The second `a` is a duplicate, so four insertions leave three members.
    std::unordered_set<CaptureSourceInfo> set{a, b, noSubtitle, a};
    EXPECT_EQ(set.size(), 3u);
}

// The process number is part of the identity, so a restarted application with the same path is a
// different owner, and a selection made for the first run does not match the second.
TEST(CaptureSourceValues, ownersOfTheSameApplicationInDifferentRunsAreNotEqual) {
    WindowOwnerIdentity firstRun{100, "/usr/bin/gedit"};
    WindowOwnerIdentity secondRun{101, "/usr/bin/gedit"};
    EXPECT_NE(firstRun, secondRun);
    EXPECT_NE((WindowOwnerIdentity{100, "/usr/bin/Gedit"}), firstRun);  // exact string comparison
    EXPECT_NE((ManualWindowSelection{1, firstRun}), (ManualWindowSelection{1, secondRun}));
    std::unordered_set<WindowOwnerIdentity> owners{firstRun, secondRun, firstRun};
    EXPECT_EQ(owners.size(), 2u);
}

}  // namespace
}  // namespace panecast
