/*
 * Checks the rules that turn the application's shortcuts into GNOME settings and read them back:
 * accelerator and portal spellings, quoting of the command, GVariant text and the list of custom
 * keybindings. The last test joins them, building a set of GNOME keybindings from the same helpers
 * and asking which state each action is in. Everything works on plain strings and structs, so no
 * desktop or settings service is needed.
 */
#include <gtest/gtest.h>

#include "wayland/GnomeShortcutRules.h"

namespace panecast::wayland {
namespace {

// Characters may be left out where the key code alone names the key, as with 96 for F5 or 36 for
// Return.
ShortcutBinding binding(std::uint32_t keyCode, std::uint32_t modifiers, std::string characters = {}) {
    return {keyCode, modifiers, std::move(characters)};
}

constexpr std::uint32_t kControlCommand = ModifierMask::control | ModifierMask::command;

TEST(GnomeShortcutRulesTest, BindingsBecomeGnomeAccelerators) {
    struct Case {
        ShortcutBinding binding;
        std::optional<std::string> accelerator;
    };
    // Modifiers come out in a fixed order, and option and command become Alt and Super. The letter
    // is lowercased: key code 1 with "S" gives s. A key code without a name gives no accelerator
    // at all, not one made of modifiers alone.
    const Case cases[] = {
        {binding(1, kControlCommand, "S"), "<Control><Super>s"},
        {binding(96, 0), "F5"},
        {binding(43, ModifierMask::option | ModifierMask::shift, ","), "<Shift><Alt>comma"},
        {binding(36, ModifierMask::control), "<Control>Return"},
        {binding(49, ModifierMask::command), "<Super>space"},
        {binding(83, ModifierMask::control), "<Control>KP_1"},
        {binding(0x82, ModifierMask::command), "<Super>F23"},
        {binding(0x7f, ModifierMask::command), std::nullopt},  // no such key
    };
    for (const auto& c : cases) EXPECT_EQ(gnomeAccelerator(c.binding), c.accelerator) << c.binding.display();
}

// The portal has its own spelling: Super is LOGO, parts are joined by plus signs, and ALT comes
// before SHIFT where the accelerator puts Shift first. The strings are compared exactly, so one
// form cannot stand in for the other.
TEST(GnomeShortcutRulesTest, BindingsBecomePortalTriggers) {
    EXPECT_EQ(portalTrigger(binding(1, kControlCommand, "S")), "CTRL+LOGO+s");
    EXPECT_EQ(portalTrigger(binding(43, ModifierMask::option | ModifierMask::shift, ",")), "ALT+SHIFT+comma");
    EXPECT_EQ(portalTrigger(binding(96, 0)), "F5");
    EXPECT_EQ(portalTrigger(binding(0x7f, ModifierMask::command)), std::nullopt);
}

// Primary and Ctrl count as Control, Mod4 as Super and Mod1 as Alt, while the order of modifiers
// and the case of the key are ignored. A different set of modifiers still has to differ. Both the
// empty text and "disabled" become empty, meaning no shortcut.
TEST(GnomeShortcutRulesTest, AcceleratorsCompareWhateverTheirSpelling) {
    EXPECT_EQ(normalisedAccelerator("<Primary><Mod4>S"), normalisedAccelerator("<Super><Control>s"));
    EXPECT_EQ(normalisedAccelerator("<Ctrl><Alt>Delete"), normalisedAccelerator("<Mod1><Control>delete"));
    EXPECT_NE(normalisedAccelerator("<Super>s"), normalisedAccelerator("<Super><Shift>s"));
    EXPECT_EQ(normalisedAccelerator(""), "");
    EXPECT_EQ(normalisedAccelerator("disabled"), "");
}

TEST(GnomeShortcutRulesTest, TheCommandRunsOurExecutableWhateverItsPathHolds) {
    // GLib's shell-like parser reads a single-quoted word literally; a quote inside it is ended,
    // escaped and reopened.
    EXPECT_EQ(glibShellQuote("/usr/bin/panecast"), "'/usr/bin/panecast'");
    EXPECT_EQ(glibShellQuote("/opt/it's $(rm -rf ~)/panecast"), "'/opt/it'\\''s $(rm -rf ~)/panecast'");
    // The path is quoted as a whole, so the space in it does not split the command into two words.
    // The action's name follows outside the quotes as an argument.
    auto entry = ourCustomKeybinding(ShortcutAction::showPicker, binding(35, kControlCommand, "P"), "/a b/panecast");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->command, "'/a b/panecast' --action showPicker");
    EXPECT_EQ(entry->binding, "<Control><Super>p");
    EXPECT_EQ(entry->name, "Panecast: プレビューから選ぶ");
}

TEST(GnomeShortcutRulesTest, GVariantTextRoundTrips) {
    const std::vector<std::string> texts = {"plain", "it's", "back\\slash", "line\nbreak", "日本語", ""};
    for (const auto& t : texts) {
        // A single string parses to a list of one, which lets the same parser read plain values
        // and arrays.
        auto parsed = parseGVariantStrings(gvariantString(t));
        ASSERT_TRUE(parsed) << gvariantString(t);
        EXPECT_EQ(*parsed, std::vector<std::string>{t});
    }
    EXPECT_EQ(parseGVariantStrings(gvariantStrings(texts)), texts);
    // An empty array carries no element from which its type could be inferred, so GVariant text
    // needs the annotation in front.
    EXPECT_EQ(gvariantStrings({}), "@as []");
}

TEST(GnomeShortcutRulesTest, GsettingsOutputIsRead) {
    using V = std::vector<std::string>;
    EXPECT_EQ(parseGVariantStrings("@as []"), V{});
    // An empty string inside a list is an element of its own and must not be dropped.
    EXPECT_EQ(parseGVariantStrings("['', '<Super>F1']"), (V{"", "<Super>F1"}));
    EXPECT_EQ(parseGVariantStrings("[\"it's\", 'b']"), (V{"it's", "b"}));
    EXPECT_EQ(parseGVariantStrings("'<Super>l'"), V{"<Super>l"});
    EXPECT_EQ(parseGVariantStrings("'\\u65e5'"), V{"日"});
    // Other types, an unclosed list or string, a missing comma and text after the end are all
    // refused outright. No partial list is returned, so the caller can tell unreadable output from
    // an empty list.
    for (const char* bad : {"", "true", "uint32 0", "['a'", "['a' 'b']", "'open", "['a'] x"})
        EXPECT_FALSE(parseGVariantStrings(bad)) << bad;
}

TEST(GnomeShortcutRulesTest, OnlyOurPathsAreEverAddedOrRemoved) {
    const std::string other = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
    // Ends like one of our paths but lies in another directory, so ownership has to be judged by
    // the whole path and not by its last part.
    const std::string lookalike = "/elsewhere/panecast-startStop/";
    const std::vector<std::string> list = {other, customKeybindingPath(ShortcutAction::startStop), lookalike};
    EXPECT_TRUE(isOurCustomKeybindingPath(customKeybindingPath(ShortcutAction::hideToggle)));
    EXPECT_FALSE(isOurCustomKeybindingPath(other));
    EXPECT_FALSE(isOurCustomKeybindingPath(lookalike));
    EXPECT_EQ(customListWithoutOurs(list), (std::vector<std::string>{other, lookalike}));
    // The path for startStop is already in the list. It must appear once in the result, after the
    // foreign entries, which keep their own order.
    EXPECT_EQ(customListWithOurs(list, {ShortcutAction::startStop, ShortcutAction::showWindow}),
              (std::vector<std::string>{other, lookalike, customKeybindingPath(ShortcutAction::startStop),
                                        customKeybindingPath(ShortcutAction::showWindow)}));
}

TEST(GnomeShortcutRulesTest, EachActionStandsAgainstWhatGnomeBinds) {
    using State = DesktopShortcuts::State;
    const std::string exe = "/usr/bin/panecast";
    const ShortcutBindings bindings = defaultShortcutBindings();
    const std::vector<ShortcutAction> offered = {ShortcutAction::startStop, ShortcutAction::showPicker,
                                                 ShortcutAction::showWindow};
    GnomeKeybindings gnome;
    // Starts with every offered action correctly registered, so each change below is the only
    // reason for the state it leads to.
    for (auto action : offered) {
        gnome.customList.push_back(customKeybindingPath(action));
        gnome.customEntries[customKeybindingPath(action)] = *ourCustomKeybinding(action, bindings.at(action), exe);
    }
    // Another custom shortcut on ⌃⌘P, a built-in one on ⌃⌘W, and our ⌃⌘S edited in GNOME's settings.
    const std::string other = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom3/";
    gnome.customList.push_back(other);
    gnome.customEntries[other] = {"mine", "true", "<Primary><Super>P"};
    // The empty string stands for a built-in action with no shortcut and must not conflict with
    // anything.
    gnome.builtIn = {"<Super>l", "<Control><Super>w", ""};
    gnome.customEntries[customKeybindingPath(ShortcutAction::startStop)].binding = "<Super>s";

    // The entry for startStop is listed but now holds another accelerator, so it counts as not
    // added. The other two are still listed intact, yet a clash with a foreign shortcut outweighs
    // that: "<Primary><Super>P" equals our <Control><Super>p once normalised. hideToggle was not
    // among the offered actions.
    auto states = gnomeShortcutStates(gnome, bindings, exe, offered);
    EXPECT_EQ(states.at(ShortcutAction::startStop), State::notAdded);
    EXPECT_EQ(states.at(ShortcutAction::showPicker), State::conflict);
    EXPECT_EQ(states.at(ShortcutAction::showWindow), State::conflict);
    EXPECT_EQ(states.at(ShortcutAction::hideToggle), State::notOffered);

    // Listed entries that run another program are not ours to count as registered either.
    gnome.builtIn.clear();
    // Only the entry goes; its path stays in customList. A listed path with no entry behind it
    // must not disturb the states below.
    gnome.customEntries.erase(other);
    gnome.customEntries[customKeybindingPath(ShortcutAction::startStop)] =
        *ourCustomKeybinding(ShortcutAction::startStop, bindings.at(ShortcutAction::startStop), exe);
    // The stored commands name the old path, so with a different executable the same accelerators
    // no longer count as registered. Asking again with the original path shows that nothing else
    // was wrong.
    states = gnomeShortcutStates(gnome, bindings, "/moved/panecast", offered);
    EXPECT_EQ(states.at(ShortcutAction::startStop), State::notAdded);
    states = gnomeShortcutStates(gnome, bindings, exe, offered);
    for (auto action : offered) EXPECT_EQ(states.at(action), State::registered);
}

}  // namespace
}  // namespace panecast::wayland
