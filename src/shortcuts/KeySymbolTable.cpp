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
constexpr std::array<Row, 71> rows{{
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
