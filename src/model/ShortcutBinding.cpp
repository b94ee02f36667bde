/*
 * Converts shortcut actions and key bindings between their stored form, their display text and the
 * numbers that get registered. A stored binding enters through fromJson, which checks types and
 * ranges but not isValid, so a caller that cares about usability asks that separately. For
 * display, the key-code table takes precedence and the recorded characters are only the fallback,
 * upper-cased by the UTF-8 helpers in the middle. Duplicate detection compares key code and
 * modifiers and ignores the characters.
 */
#include "model/ShortcutBinding.h"

#include <vector>

#include "model/CaptureSource.h"

namespace panecast {

std::string_view rawValue(ShortcutAction action) {
    switch (action) {
        case ShortcutAction::startStop: return "startStop";
        case ShortcutAction::showPicker: return "showPicker";
        case ShortcutAction::showWindow: return "showWindow";
        case ShortcutAction::hideToggle: return "hideToggle";
    }
    return "";
}

// Scans the names that rawValue gives, so a new action needs both a case there and an entry in
// allShortcutActions to be found here.
std::optional<ShortcutAction> shortcutActionFromRawValue(std::string_view raw) {
    for (auto a : allShortcutActions)
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

// Writes exactly the three keys that fromJson requires; renaming one here would make bindings
// already stored fail to decode.
nlohmann::json ShortcutBinding::toJson() const {
    return nlohmann::json{{"keyCode", keyCode}, {"modifiers", modifiers}, {"characters", characters}};
}

// Fails at the first problem, checking keyCode, then modifiers, then characters. Unknown extra
// keys are ignored.
Result<ShortcutBinding> ShortcutBinding::fromJson(const nlohmann::json& json) {
    auto fail = [](DecodingErrorCode c, std::string d) {
        return PlatformError{kDecodingErrorDomain, static_cast<std::int64_t>(c), std::move(d)};
    };
    if (!json.is_object()) return fail(DecodingErrorCode::typeMismatch, "Expected an object");
    ShortcutBinding b;
    for (const char* key : {"keyCode", "modifiers"}) {
        auto it = json.find(key);
        if (it == json.end()) return fail(DecodingErrorCode::keyNotFound, std::string("No value for key ") + key);
        // A number with a fraction part, even 1.0, is a float to the JSON library and is refused
        // here.
        if (!it->is_number_integer())
            return fail(DecodingErrorCode::typeMismatch, std::string("Expected an integer for ") + key);
        // The library holds integers as signed or unsigned, so each is compared in its own type:
        // read as signed, a huge unsigned value could turn negative. After this check the value
        // lies in 0 to 0xffffffff and the narrowing below loses nothing.
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 0xffffffffULL
                                     : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0xffffffffLL))
            return fail(DecodingErrorCode::dataCorrupted, std::string("Number out of range for ") + key);
        (std::string_view(key) == "keyCode" ? b.keyCode : b.modifiers) =
            static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    auto it = json.find("characters");
    if (it == json.end()) return fail(DecodingErrorCode::keyNotFound, "No value for key characters");
    if (!it->is_string()) return fail(DecodingErrorCode::typeMismatch, "Expected a string for characters");
    b.characters = it->get<std::string>();
    return b;
}

namespace {

// Upper case of one code point for the scripts a keyboard produces as plain characters (Latin,
// Greek, Cyrillic); anything else stays as it is.
char32_t upperCodePoint(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    // Upper case lies 0x20 below, as in 0xE9 to 0xC9. 0xF7 is the division sign, not a letter, and
    // 0xFF is left out because its capital is at 0x178, outside this block.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    if (c == 0xFF) return 0x178;
    // The excluded points do not follow the pairing. 0x131, 0x149 and 0x17F are odd, for instance,
    // and would otherwise become the point just below, which is not their upper case.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs upper/lower case as even/odd, shifted by one between
        // U+0139 and U+0148 and between U+0179 and U+017E.
        bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // 0x101 is odd and unshifted, so it becomes 0x100; 0x13A is even in a shifted range, so it
        // becomes 0x139.
        bool lower = shifted ? (c % 2 == 0) : (c % 2 == 1);
        return lower ? c - 1 : c;
    }
    // Final sigma 0x3C2 has no capital 0x20 below it; it shares 0x3A3 with the ordinary sigma,
    // hence the separate line.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    // This second Cyrillic row has its capitals 0x50 below: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// The size of the code point picks one to four bytes; each byte after the first carries six bits.
// 0xC9 gives 0xC0 | 3 and 0x80 | 9, the bytes C3 89.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Upper-cases UTF-8 text; bytes that are not valid UTF-8 are kept as they are.
std::string upperCased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // Must come before the loop, which reads text[i + k] only while valid holds, so a sequence
        // cut off at the end is never read past the text.
        bool valid = length > 0 && i + length <= text.size();
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; valid && k < length; ++k) {
            auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Only one byte is copied before decoding resumes, so a good character right after a
        // broken lead byte is still upper-cased.
        if (!valid) {
            out += text[i];
            ++i;
            continue;
        }
        appendUtf8(out, upperCodePoint(c));
        i += length;
    }
    return out;
}

}  // namespace

std::string ShortcutBinding::display() const {
    std::string text;
    if (modifiers & ModifierMask::control) text += "\u2303";  // ⌃
    if (modifiers & ModifierMask::option) text += "\u2325";   // ⌥
    if (modifiers & ModifierMask::shift) text += "\u21E7";    // ⇧
    if (modifiers & ModifierMask::command) text += "\u2318";  // ⌘
    // The name wins over the characters: key code 49 shows as Space even if a blank was recorded.
    if (auto name = specialKeyName(keyCode))
        text += *name;
    else
        text += upperCased(characters);
    return text;
}

// The views point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> ShortcutBinding::specialKeyName(std::uint32_t keyCode) {
    switch (keyCode) {
        case 36: return "\u21A9";  // ↩
        case 48: return "\u21E5";  // ⇥
        case 49: return "Space";
        case 51: return "\u232B";  // ⌫
        case 53: return "\u238B";  // ⎋
        case 96: return "F5";
        case 97: return "F6";
        case 98: return "F7";
        case 99: return "F3";
        case 100: return "F8";
        case 101: return "F9";
        case 103: return "F11";
        case 105: return "F13";
        case 107: return "F14";
        case 109: return "F10";
        case 111: return "F12";
        case 113: return "F15";
        case 118: return "F4";
        case 120: return "F2";
        case 122: return "F1";
        case 123: return "\u2190";  // ←
        case 124: return "\u2192";  // →
        case 125: return "\u2193";  // ↓
        case 126: return "\u2191";  // ↑
        // Keys past the Mac function row that X keyboards have and X can grab.
        case 115: return "\u2196";  // ↖ Home
        case 119: return "\u2198";  // ↘ End
        case 116: return "\u21DE";  // ⇞ Page Up
        case 121: return "\u21DF";  // ⇟ Page Down
        case 117: return "\u2326";  // ⌦ forward Delete
        case 114: return "Insert";
        case 106: return "F16";
        case 64: return "F17";
        case 79: return "F18";
        case 80: return "F19";
        case 90: return "F20";
        case 0x80: return "F21";
        case 0x81: return "F22";
        case 0x82: return "F23";
        case 0x83: return "F24";
        case 0x84: return "Print";
        case 0x85: return "Pause";
        case 0x86: return "Menu";
        // The keypad digits skip 90, which is F20 above, so they cannot be computed from the key
        // code.
        case 82: return "Keypad 0";
        case 83: return "Keypad 1";
        case 84: return "Keypad 2";
        case 85: return "Keypad 3";
        case 86: return "Keypad 4";
        case 87: return "Keypad 5";
        case 88: return "Keypad 6";
        case 89: return "Keypad 7";
        case 91: return "Keypad 8";
        case 92: return "Keypad 9";
        case 65: return "Keypad .";
        case 76: return "Keypad Enter";
        case 69: return "Keypad +";
        case 78: return "Keypad -";
        case 67: return "Keypad *";
        case 75: return "Keypad /";
        case 81: return "Keypad =";
        default: return std::nullopt;
    }
}

bool ShortcutBinding::isFunctionKey(std::uint32_t keyCode) {
    switch (keyCode) {
        case 96: case 97: case 98: case 99: case 100: case 101: case 103: case 105:
        case 107: case 109: case 111: case 113: case 118: case 120: case 122:
            return true;
        default:
            return false;
    }
}

// F5 (96) passes with no modifiers, while F16 (106) has a name but is not in isFunctionKey, so it
// needs one.
bool ShortcutBinding::isValid() const { return modifiers != 0 || isFunctionKey(keyCode); }

// Control and command together give 0x1000 | 0x100 = 0x1100, stored as 4352. With nothing held the
// mask is 0, which isValid accepts only for function keys.
std::uint32_t ShortcutBinding::carbonModifiers(const KeyModifiers& from) {
    std::uint32_t mask = 0;
    if (from.command) mask |= ModifierMask::command;
    if (from.shift) mask |= ModifierMask::shift;
    if (from.option) mask |= ModifierMask::option;
    if (from.control) mask |= ModifierMask::control;
    return mask;
}

// Groups the bound actions by registration key and returns every member of a group of two or more,
// not just the later ones. Actions without a binding are skipped and so never collide.
ShortcutActionSet duplicateShortcutActions(const ShortcutBindings& bindings) {
    std::map<ShortcutBinding::RegistrationKey, std::vector<ShortcutAction>> groups;
    for (auto action : allShortcutActions) {
        auto it = bindings.find(action);
        if (it != bindings.end()) groups[it->second.registrationKey()].push_back(action);
    }
    ShortcutActionSet duplicates;
    for (const auto& [key, actions] : groups)
        if (actions.size() >= 2) duplicates.insert(actions.begin(), actions.end());
    return duplicates;
}

// Built on the first call and shared from then on; callers that want to change bindings work on a
// copy.
const ShortcutBindings& defaultShortcutBindings() {
    static const ShortcutBindings bindings{
        {ShortcutAction::startStop, {1, ModifierMask::control | ModifierMask::command, "S"}},
        {ShortcutAction::showPicker, {35, ModifierMask::control | ModifierMask::command, "P"}},
        {ShortcutAction::showWindow, {13, ModifierMask::control | ModifierMask::command, "W"}},
        {ShortcutAction::hideToggle, {4, ModifierMask::control | ModifierMask::command, "H"}},
    };
    return bindings;
}

}  // namespace panecast
