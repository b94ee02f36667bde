#include "shortcuts/KeySymbolTable.h"

#include <array>

namespace panecast {

namespace {

struct Row {
    std::uint32_t keyCode;
    std::uint32_t keysym;         // the unshifted symbol, what is grabbed
    std::uint32_t shiftedKeysym;  // 0 when none; mapped back only
};

// Stored codes are the virtual key codes of a US keyboard; keysyms are X's (Latin-1 symbols are
// their own code, the function and cursor keys are in the 0xff00 block).
constexpr std::array<Row, 106> rows{{
    // letters: lower case is the key's symbol, upper case its shifted one
    {0, 'a', 'A'}, {11, 'b', 'B'}, {8, 'c', 'C'}, {2, 'd', 'D'}, {14, 'e', 'E'}, {3, 'f', 'F'},
    {5, 'g', 'G'}, {4, 'h', 'H'}, {34, 'i', 'I'}, {38, 'j', 'J'}, {40, 'k', 'K'}, {37, 'l', 'L'},
    {46, 'm', 'M'}, {45, 'n', 'N'}, {31, 'o', 'O'}, {35, 'p', 'P'}, {12, 'q', 'Q'}, {15, 'r', 'R'},
    {1, 's', 'S'}, {17, 't', 'T'}, {32, 'u', 'U'}, {9, 'v', 'V'}, {13, 'w', 'W'}, {7, 'x', 'X'},
    {16, 'y', 'Y'}, {6, 'z', 'Z'},
    // digits with the symbols above them
    {29, '0', ')'}, {18, '1', '!'}, {19, '2', '@'}, {20, '3', '#'}, {21, '4', '$'}, {23, '5', '%'},
    {22, '6', '^'}, {26, '7', '&'}, {28, '8', '*'}, {25, '9', '('},
    // punctuation
    {24, '=', '+'}, {27, '-', '_'}, {30, ']', '}'}, {33, '[', '{'}, {39, '\'', '"'}, {41, ';', ':'},
    {42, '\\', '|'}, {43, ',', '<'}, {44, '/', '?'}, {47, '.', '>'}, {50, '`', '~'},
    // Return, Tab (shift+Tab gives ISO_Left_Tab), Space, Delete (BackSpace), Escape
    {36, 0xff0d, 0}, {48, 0xff09, 0xfe20}, {49, ' ', 0}, {51, 0xff08, 0}, {53, 0xff1b, 0},
    // F1 to F15 (X keeps them in order from 0xffbe)
    {122, 0xffbe, 0}, {120, 0xffbf, 0}, {99, 0xffc0, 0}, {118, 0xffc1, 0}, {96, 0xffc2, 0},
    {97, 0xffc3, 0}, {98, 0xffc4, 0}, {100, 0xffc5, 0}, {101, 0xffc6, 0}, {109, 0xffc7, 0},
    {103, 0xffc8, 0}, {111, 0xffc9, 0}, {105, 0xffca, 0}, {107, 0xffcb, 0}, {113, 0xffcc, 0},
    // arrows
    {123, 0xff51, 0}, {126, 0xff52, 0}, {124, 0xff53, 0}, {125, 0xff54, 0},
    // navigation and editing: Home, End, Page Up, Page Down, Delete (forward), Insert (the key in
    // the place of a Mac keyboard's Help)
    {115, 0xff50, 0}, {119, 0xff57, 0}, {116, 0xff55, 0}, {121, 0xff56, 0}, {117, 0xffff, 0}, {114, 0xff63, 0},
    // F16 to F20 (their Mac codes) and F21 to F24 (no Mac key: codes of their own past the Mac range)
    {106, 0xffcd, 0}, {64, 0xffce, 0}, {79, 0xffcf, 0}, {80, 0xffd0, 0}, {90, 0xffd1, 0},
    {0x80, 0xffd2, 0}, {0x81, 0xffd3, 0}, {0x82, 0xffd4, 0}, {0x83, 0xffd5, 0},
    // Print, Pause and Menu: no Mac key either
    {0x84, 0xff61, 0}, {0x85, 0xff13, 0}, {0x86, 0xff67, 0},
    // the keypad: the digits with NumLock on; with it off the same keys report the navigation
    // keysyms in the second column, which map back to the keypad key
    {82, 0xffb0, 0xff9e}, {83, 0xffb1, 0xff9c}, {84, 0xffb2, 0xff99}, {85, 0xffb3, 0xff9b},
    {86, 0xffb4, 0xff96}, {87, 0xffb5, 0xff9d}, {88, 0xffb6, 0xff98}, {89, 0xffb7, 0xff95},
    {91, 0xffb8, 0xff97}, {92, 0xffb9, 0xff9a}, {65, 0xffae, 0xff9f}, {76, 0xff8d, 0},
    {69, 0xffab, 0}, {78, 0xffad, 0}, {67, 0xffaa, 0}, {75, 0xffaf, 0}, {81, 0xffbd, 0},
}};

}  // namespace

std::optional<std::uint32_t> KeySymbolTable::keysymForKeyCode(std::uint32_t keyCode) {
    for (const auto& row : rows)
        if (row.keyCode == keyCode) return row.keysym;
    return std::nullopt;
}

std::optional<std::uint32_t> KeySymbolTable::keyCodeForKeysym(std::uint32_t keysym) {
    for (const auto& row : rows)
        if (row.keysym == keysym || (row.shiftedKeysym != 0 && row.shiftedKeysym == keysym)) return row.keyCode;
    return std::nullopt;
}

}  // namespace panecast
