/*
 * Checks the shortcut actions, their default bindings and the JSON form of a binding. Action names
 * are the keys of the saved bindings, and a binding is stored as three required fields. Reading
 * gives either a complete binding or an error, with no field filled in by default.
 */
#include "model/ShortcutBinding.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace panecast {
namespace {

using nlohmann::json;

// Renaming an action would make bindings saved under the old name look like an unknown action, so
// the names are checked in both directions.
TEST(ShortcutBinding, actionsKeepTheirOrderAndStoredNames) {
    const char* names[] = {"startStop", "showPicker", "showWindow", "hideToggle"};
    ASSERT_EQ(allShortcutActions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rawValue(allShortcutActions[i]), names[i]);
        EXPECT_EQ(shortcutActionFromRawValue(names[i]), allShortcutActions[i]);
    }
    EXPECT_EQ(shortcutActionFromRawValue("StartStop"), std::nullopt);
}

TEST(ShortcutBinding, defaultsAreControlCommandWithSPWH) {
    const auto& d = defaultShortcutBindings();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at(ShortcutAction::startStop), (ShortcutBinding{1, 0x1100, "S"}));
    EXPECT_EQ(d.at(ShortcutAction::showPicker), (ShortcutBinding{35, 0x1100, "P"}));
    EXPECT_EQ(d.at(ShortcutAction::showWindow), (ShortcutBinding{13, 0x1100, "W"}));
    EXPECT_EQ(d.at(ShortcutAction::hideToggle), (ShortcutBinding{4, 0x1100, "H"}));
    // Comparing addresses shows that repeated calls return the same object and do not build a new
    // map.
    EXPECT_EQ(&d, &defaultShortcutBindings());
}

// Each comparison changes one field and leaves the other two alone. Case counts in the characters:
// "s" and "S" are different bindings even with the same key and modifiers.
TEST(ShortcutBinding, equalityAndHashUseAllThreeFields) {
    ShortcutBinding a{1, 0x1100, "s"};
    EXPECT_NE(a, (ShortcutBinding{1, 0x1100, "S"}));
    EXPECT_NE(a, (ShortcutBinding{1, 0x1000, "s"}));
    EXPECT_NE(a, (ShortcutBinding{2, 0x1100, "s"}));
    std::unordered_set<ShortcutBinding> set{a, {1, 0x1100, "S"}, a};
    EXPECT_EQ(set.size(), 2u);
}

// Empty characters are valid, but a missing characters key is not. Both numbers are unsigned
// 32-bit, so 4294967295 is read while 4294967296, -1 and 1.5 fail. Numbers stored as text are not
// converted.
TEST(ShortcutBinding, storedFormRequiresAllThreeKeysOfTheRightType) {
    struct Case {
        const char* text;
        std::optional<ShortcutBinding> expected;
    };
    const Case cases[] = {
        {R"({"keyCode":1,"modifiers":4352,"characters":"S"})", ShortcutBinding{1, 4352, "S"}},
        {R"({"characters":"","modifiers":0,"keyCode":122,"note":true})", ShortcutBinding{122, 0, ""}},
        {R"({"keyCode":4294967295,"modifiers":4294967295,"characters":"x"})",
         ShortcutBinding{4294967295u, 4294967295u, "x"}},
        {R"({"keyCode":1,"modifiers":4352})", std::nullopt},
        {R"({"modifiers":4352,"characters":"S"})", std::nullopt},
        {R"({"keyCode":1,"characters":"S"})", std::nullopt},
        {R"({"keyCode":"1","modifiers":4352,"characters":"S"})", std::nullopt},
        {R"({"keyCode":1,"modifiers":4352,"characters":83})", std::nullopt},
        {R"({"keyCode":-1,"modifiers":4352,"characters":"S"})", std::nullopt},
        {R"({"keyCode":1,"modifiers":4294967296,"characters":"S"})", std::nullopt},
        {R"({"keyCode":1.5,"modifiers":4352,"characters":"S"})", std::nullopt},
        {R"([1,4352,"S"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = ShortcutBinding::fromJson(json::parse(c.text));
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << c.text;
            EXPECT_EQ(*result, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(result.ok()) << c.text;
        }
    }
}

TEST(ShortcutBinding, writtenFormReadsBackEqual) {
    // The combined modifiers are 0x1300, and the symbol takes more than one byte in UTF-8, so both
    // a merged bit mask and non-ASCII text make the round trip.
    ShortcutBinding b{49, 0x1100 | 0x200, "␣"};
    auto back = ShortcutBinding::fromJson(json::parse(b.toJson().dump()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);
}

}  // namespace
}  // namespace panecast
