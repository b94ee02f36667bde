/*
 * Checks the rules of a single shortcut as plain data: how a key code, a modifier mask and
 * recorded characters become display text, when a binding may be used, and when two bindings
 * collide. It also checks the table that translates key codes to X11 keysyms and back. The two
 * halves meet in one sweep, which requires a keysym for every key code below 256 that has a
 * special name. No registrar or queue is involved, so each test stands alone.
 */
#include <gtest/gtest.h>

#include "model/ShortcutBinding.h"
#include "shortcuts/KeySymbolTable.h"

namespace panecast {
namespace {

constexpr std::uint32_t cmd = ModifierMask::command, shift = ModifierMask::shift, opt = ModifierMask::option,
                        ctrl = ModifierMask::control;

// The expected order is control, option, shift, command, then the key. A special name is tried
// first, then the upper-cased characters, so key 49 shows "Space" and not the blank it recorded.
TEST(ShortcutBindingDisplay, showsModifiersInFixedOrderThenTheKey) {
    struct Case {
        ShortcutBinding binding;
        const char* shown;
    } cases[] = {
        {{1, ctrl | cmd, "S"}, "⌃⌘S"},
        {{96, opt, ""}, "⌥F5"},
        {{49, shift, " "}, "⇧Space"},
        {{0, cmd | shift | opt | ctrl, "a"}, "⌃⌥⇧⌘A"},      // the mask has no order of its own
        {{0, cmd, "a"}, "⌘A"},                               // characters are upper-cased
        {{0, ctrl, ""}, "⌃"},                                // nothing recorded: only the symbols
        {{122, 0, "whatever"}, "F1"},                        // a special name wins over characters
        {{36, cmd, "\r"}, "⌘↩"},
        {{48, ctrl, "\t"}, "⌃⇥"},
        {{51, cmd, ""}, "⌘⌫"},
        {{53, cmd, ""}, "⌘⎋"},
        {{123, ctrl, ""}, "⌃←"},
        {{124, ctrl, ""}, "⌃→"},
        {{125, ctrl, ""}, "⌃↓"},
        {{126, ctrl, ""}, "⌃↑"},
        {{41, opt, "é"}, "⌥É"},                              // beyond ASCII too
        {{41, opt, "ж"}, "⌥Ж"},
        {{41, opt, "\xff"}, "⌥\xff"},                        // bytes that are not UTF-8 stay
    };
    // The expected text doubles as the failure message, which identifies the row.
    for (const auto& c : cases) EXPECT_EQ(c.binding.display(), c.shown) << c.shown;
}

TEST(ShortcutBindingDisplay, defaultBindingsShowAsControlCommandLetters) {
    // These strings are what a user sees for the defaults, so a changed default key has to be
    // changed here as well.
    const auto& d = defaultShortcutBindings();
    EXPECT_EQ(d.at(ShortcutAction::startStop).display(), "⌃⌘S");
    EXPECT_EQ(d.at(ShortcutAction::showPicker).display(), "⌃⌘P");
    EXPECT_EQ(d.at(ShortcutAction::showWindow).display(), "⌃⌘W");
    EXPECT_EQ(d.at(ShortcutAction::hideToggle).display(), "⌃⌘H");
}

TEST(ShortcutBindingKeys, functionKeysAreExactlyF1ToF15AndHaveTheirNames) {
    // Key codes do not follow the F numbers (F1 is 122, F2 is 120, F3 is 99), so a range check
    // could not replace this list.
    const std::map<std::uint32_t, const char*> functionKeys{
        {122, "F1"}, {120, "F2"}, {99, "F3"},   {118, "F4"},  {96, "F5"},  {97, "F6"},  {98, "F7"},  {100, "F8"},
        {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"}};
    int count = 0;
    // Scans well past the highest listed code, 122, so that a code wrongly taken for a function
    // key shows up too.
    for (std::uint32_t code = 0; code < 512; ++code) {
        auto it = functionKeys.find(code);
        EXPECT_EQ(ShortcutBinding::isFunctionKey(code), it != functionKeys.end()) << code;
        if (it != functionKeys.end()) {
            EXPECT_EQ(ShortcutBinding::specialKeyName(code), std::string_view(it->second));
            ++count;
        }
    }
    // Counts the listed codes that the scan met. A code typed twice in the map would collapse into
    // one entry and bring this below 15.
    EXPECT_EQ(count, 15);
    // Other codes with no special name: letters, digits, punctuation, codes of no key.
    for (std::uint32_t code : {0u, 1u, 18u, 35u, 50u, 52u, 71u, 127u, 0x87u})
        EXPECT_EQ(ShortcutBinding::specialKeyName(code), std::nullopt) << code;
}

// A name does not make a key a function key in the sense of isFunctionKey: even F16, F20 and F24
// are refused without a modifier.
TEST(ShortcutBindingKeys, keysPastTheMacFunctionRowHaveNamesButNeedAModifier) {
    const std::map<std::uint32_t, const char*> names{
        {115, "↖"}, {119, "↘"}, {116, "⇞"}, {121, "⇟"}, {117, "⌦"}, {114, "Insert"}, {106, "F16"}, {90, "F20"},
        {0x83, "F24"}, {0x84, "Print"}, {83, "Keypad 1"}, {76, "Keypad Enter"}, {78, "Keypad -"}};
    for (const auto& [code, name] : names) {
        EXPECT_EQ(ShortcutBinding::specialKeyName(code), std::string_view(name)) << code;
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // commas inside the braces.
        EXPECT_FALSE((ShortcutBinding{code, 0, ""}.isValid())) << code;
    }
    EXPECT_EQ((ShortcutBinding{115, ModifierMask::control, ""}.display()), "⌃↖");
    // The recorded "1" is ignored in favour of the name, which keeps keypad 1 distinct from the
    // digit in the main row.
    EXPECT_EQ((ShortcutBinding{83, ModifierMask::control | ModifierMask::command, "1"}.display()), "⌃⌘Keypad 1");
}

TEST(ShortcutBindingValidity, needsAModifierUnlessTheKeyIsAFunctionKey) {
    EXPECT_TRUE((ShortcutBinding{122, 0, ""}.isValid()));    // F1 alone
    EXPECT_TRUE((ShortcutBinding{113, 0, ""}.isValid()));    // F15 alone
    EXPECT_FALSE((ShortcutBinding{0, 0, "a"}.isValid()));    // a plain letter
    // Space, Return, the arrow and Escape have special names, yet need a modifier just like the
    // digit does.
    for (std::uint32_t code : {18u, 49u, 36u, 123u, 53u})    // digit, Space, Return, arrow, Escape
        EXPECT_FALSE((ShortcutBinding{code, 0, ""}.isValid())) << code;
    // One modifier of any kind is enough, shift included.
    for (std::uint32_t mask : {cmd, shift, opt, ctrl}) EXPECT_TRUE((ShortcutBinding{0, mask, "a"}.isValid()));
}

TEST(ShortcutBindingModifiers, eachModifierMapsToItsBit) {
    // No modifier held gives an empty mask, which isValid accepts for function keys alone.
    EXPECT_EQ(ShortcutBinding::carbonModifiers({}), 0u);
    EXPECT_EQ(ShortcutBinding::carbonModifiers({.command = true}), 0x100u);
    EXPECT_EQ(ShortcutBinding::carbonModifiers({.shift = true}), 0x200u);
    EXPECT_EQ(ShortcutBinding::carbonModifiers({.option = true}), 0x800u);
    EXPECT_EQ(ShortcutBinding::carbonModifiers({.control = true}), 0x1000u);
    // The bits add up without overlap: 0x100 + 0x200 + 0x800 + 0x1000 = 0x1b00. Bit 0x400 lies
    // between shift and option and belongs to none of the four.
    EXPECT_EQ(ShortcutBinding::carbonModifiers({true, true, true, true}), 0x1b00u);
}

TEST(ShortcutBindingDuplicates, actionsSharingKeyAndModifiersCollideWhateverTheirCharacters) {
    ShortcutBindings bindings = defaultShortcutBindings();
    EXPECT_TRUE(duplicateShortcutActions(bindings).empty());

    // The map now holds key 1 with 0x1100 twice, under startStop and showWindow.
    bindings[ShortcutAction::showWindow] = {1, ctrl | cmd, "s"};  // same keys as startStop's "S"
    EXPECT_EQ(duplicateShortcutActions(bindings),
              (ShortcutActionSet{ShortcutAction::startStop, ShortcutAction::showWindow}));

    // hideToggle joins showPicker on key 35. The result is one flat set of colliding actions, so
    // it does not tell which action clashes with which.
    bindings[ShortcutAction::hideToggle] = {35, ctrl | cmd, "P"};  // a second group
    EXPECT_EQ(duplicateShortcutActions(bindings), (ShortcutActionSet{ShortcutAction::startStop, ShortcutAction::showPicker,
                                                                     ShortcutAction::showWindow,
                                                                     ShortcutAction::hideToggle}));

    // Same key, other modifiers: no collision; missing actions take no part.
    ShortcutBindings partial{{ShortcutAction::startStop, {1, ctrl | cmd, "S"}},
                             {ShortcutAction::showPicker, {1, ctrl | opt, "S"}}};
    // Key 1 appears with 0x1100 and with 0x1800, and the whole key and mask pair has to match for
    // a collision.
    EXPECT_TRUE(duplicateShortcutActions(partial).empty());

    // The registration key leaves the characters out, which is why a changed letter case neither
    // avoids a collision nor causes a new registration.
    EXPECT_EQ((ShortcutBinding{1, 0x1100, "s"}.registrationKey()), (ShortcutBinding{1, 0x1100, "S"}.registrationKey()));
}

// For printable keys the keysym equals the ASCII code of the unshifted symbol, so the rows can use
// character literals; the other keys use X11's 0xff.. values.
TEST(KeySymbolTable, mapsEveryNamedKeyBothWays) {
    struct Case {
        std::uint32_t keyCode;
        std::uint32_t keysym;
    } cases[] = {
        {0, 'a'},     {1, 's'},     {4, 'h'},     {13, 'w'},    {35, 'p'},    {6, 'z'},    {29, '0'},
        {18, '1'},    {25, '9'},    {24, '='},    {27, '-'},    {33, '['},    {30, ']'},   {39, '\''},
        {41, ';'},    {42, '\\'},   {43, ','},    {44, '/'},    {47, '.'},    {50, '`'},   {36, 0xff0d},
        {48, 0xff09}, {49, ' '},    {51, 0xff08}, {53, 0xff1b}, {122, 0xffbe}, {120, 0xffbf}, {99, 0xffc0},
        {118, 0xffc1}, {96, 0xffc2}, {97, 0xffc3}, {98, 0xffc4}, {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7},
        {103, 0xffc8}, {111, 0xffc9}, {105, 0xffca}, {107, 0xffcb}, {113, 0xffcc}, {123, 0xff51}, {126, 0xff52},
        {124, 0xff53}, {125, 0xff54},
        // navigation, editing, F16 to F24, Print/Pause/Menu and the keypad
        {115, 0xff50}, {119, 0xff57}, {116, 0xff55}, {121, 0xff56}, {117, 0xffff}, {114, 0xff63},
        {106, 0xffcd}, {64, 0xffce}, {79, 0xffcf}, {80, 0xffd0}, {90, 0xffd1}, {0x80, 0xffd2}, {0x83, 0xffd5},
        {0x84, 0xff61}, {0x85, 0xff13}, {0x86, 0xff67}, {82, 0xffb0}, {83, 0xffb1}, {92, 0xffb9},
        {65, 0xffae}, {76, 0xff8d}, {69, 0xffab}, {78, 0xffad}, {67, 0xffaa}, {75, 0xffaf}, {81, 0xffbd},
    };
    for (const auto& c : cases) {
        // Both directions are checked per row, so two key codes that claimed the same keysym would
        // fail on the way back for at least one of them.
        EXPECT_EQ(KeySymbolTable::keysymForKeyCode(c.keyCode), c.keysym) << c.keyCode;
        EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(c.keysym), c.keyCode) << c.keysym;
    }
    // Every key with a special name or a function key is in the table.
    for (std::uint32_t code = 0; code < 256; ++code)
        if (ShortcutBinding::specialKeyName(code)) {
            // Catches a key that was given a name but no table entry, including those with no row
            // above. It asks only that a keysym exists, not which one.
            EXPECT_TRUE(KeySymbolTable::keysymForKeyCode(code)) << code;
        }
}

TEST(KeySymbolTable, shiftedSymbolsMapBackToTheirKeyAndUnknownKeysToNothing) {
    // The way back is many to one: both 's' and 'S' lead to key 1, while key 1 yields just 's'.
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym('S'), 1u);
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym('!'), 18u);
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym('?'), 44u);
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(0xfe20), 48u);  // ISO_Left_Tab: shift+Tab
    EXPECT_EQ(KeySymbolTable::keysymForKeyCode(1), 's');       // the unshifted symbol is grabbed
    // The keypad with NumLock off reports navigation keysyms: they are still the keypad's keys.
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(0xff9c), 83u);  // KP_End: keypad 1
    // Key 65 itself maps to 0xffae, the keypad's decimal point, so two keysyms lead to this one
    // key.
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(0xff9f), 65u);  // KP_Delete: keypad .
    // A modifier pressed alone, an input method key and a letter of another script have no key
    // code here, so callers must handle an empty result.
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(0xffe1), std::nullopt);  // Shift_L
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(0xff23), std::nullopt);  // Henkan
    EXPECT_EQ(KeySymbolTable::keyCodeForKeysym(0x6c3), std::nullopt);   // Cyrillic_es
    // The highest code in the rows above is 0x86; the next one already has no keysym.
    EXPECT_EQ(KeySymbolTable::keysymForKeyCode(0x87), std::nullopt);
}

}  // namespace
}  // namespace panecast
