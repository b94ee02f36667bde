/*
 * Holds the text rules for desktop shortcuts, without touching any setting itself. Key codes
 * become keysym names, and from these come the portal's triggers and GNOME's accelerators. Strings
 * and lists are written as GVariant text and parsed back from it. On top of that the code builds
 * our keybinding entries, adds them to or takes them out of GNOME's list, and compares a snapshot
 * of GNOME's settings with the entries we would write to give each action its state.
 */
#include "wayland/GnomeShortcutRules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>

#include "shortcuts/KeySymbolTable.h"
#include "shortcuts/ShortcutStatus.h"
#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

namespace {

constexpr std::string_view kCustomDirectory = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// Marks an entry as ours, together with the directory above. Entries written under another prefix
// would no longer be recognised, neither for removal nor for their state.
constexpr std::string_view kOurPrefix = "panecast-";

// X keysym names of the keys a binding can use that are not their own character.
std::optional<std::string> keysymName(std::uint32_t keysym) {
    // For these characters the keysym equals the ASCII code, so the character is its own name.
    // Capital letters are not covered and end as unknown.
    if ((keysym >= 'a' && keysym <= 'z') || (keysym >= '0' && keysym <= '9')) return std::string(1, char(keysym));
    // The function keys are numbered in one run from F1 to F24: 0xffc9 - 0xffbe is 11, plus 1
    // gives "F12".
    if (keysym >= 0xffbe && keysym <= 0xffd5) return "F" + std::to_string(keysym - 0xffbe + 1);
    // The keypad digits start at zero, so nothing is added: 0xffb5 gives "KP_5".
    if (keysym >= 0xffb0 && keysym <= 0xffb9) return "KP_" + std::to_string(keysym - 0xffb0);
    static const std::map<std::uint32_t, const char*> names = {
        {' ', "space"}, {'=', "equal"}, {'-', "minus"}, {']', "bracketright"}, {'[', "bracketleft"},
        {'\'', "apostrophe"}, {';', "semicolon"}, {'\\', "backslash"}, {',', "comma"}, {'/', "slash"},
        {'.', "period"}, {'`', "grave"}, {0xff0d, "Return"}, {0xff09, "Tab"}, {0xff08, "BackSpace"},
        {0xff1b, "Escape"}, {0xff51, "Left"}, {0xff52, "Up"}, {0xff53, "Right"}, {0xff54, "Down"},
        {0xff50, "Home"}, {0xff57, "End"}, {0xff55, "Page_Up"}, {0xff56, "Page_Down"}, {0xffff, "Delete"},
        {0xff63, "Insert"}, {0xff61, "Print"}, {0xff13, "Pause"}, {0xff67, "Menu"}, {0xffae, "KP_Decimal"},
        {0xff8d, "KP_Enter"}, {0xffab, "KP_Add"}, {0xffad, "KP_Subtract"}, {0xffaa, "KP_Multiply"},
        {0xffaf, "KP_Divide"}, {0xffbd, "KP_Equal"},
    };
    if (auto it = names.find(keysym); it != names.end()) return it->second;
    // An unknown key has no name, and both the trigger and the accelerator then come out empty
    // instead of naming a wrong key.
    return std::nullopt;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // The cast matters because tolower() is undefined for negative values, which a plain char can
    // hold for bytes from 0x80 up.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // Two bytes, the upper bits first: U+00E9 gives 0xc3 (0xc0 | 3) and 0xa9 (0x80 | 0x29).
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // Three bytes of 4, 6 and 6 bits: U+20AC becomes 0xe2 0x82 0xac.
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// One string literal at `pos` ('...' or "..."), escapes decoded; pos moves past it.
std::optional<std::string> parseLiteral(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
    // Only the same quote ends the literal, so the apostrophe in "it's" is an ordinary character
    // between double quotes.
    const char quote = text[pos++];
    std::string out;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == quote) return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, so the literal is malformed.
        if (pos >= text.size()) return std::nullopt;
        char e = text[pos++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'u':
            case 'U': {
                // The small u takes exactly four hex digits and the capital one eight; too few
                // characters or a non-hex one rejects the whole literal.
                const std::size_t digits = e == 'u' ? 4 : 8;
                if (pos + digits > text.size()) return std::nullopt;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    const char h = text[pos + i];
                    if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
                    // Each digit shifts the value by four bits: for 00e9 it runs 0, 0, 14 and then
                    // 14 * 16 + 9 = 233, which is U+00E9.
                    cp = cp * 16 + std::uint32_t(std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                                                                          : std::tolower(h) - 'a' + 10);
                }
                pos += digits;
                appendUtf8(out, cp);
                break;
            }
            // Covers the escaped backslash and quotes, which stand for themselves, as does any
            // letter not listed above.
            default: out += e; break;
        }
    }
    // The text ended before the closing quote. The position has moved by now, but the callers give
    // up on an empty result and do not use it again.
    return std::nullopt;
}

void skipBlanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
}

}  // namespace

// Empty in two cases: the key code has no keysym, or the keysym has no name in the table above.
std::optional<std::string> keysymNameOfKey(std::uint32_t keyCode) {
    auto keysym = KeySymbolTable::keysymForKeyCode(keyCode);
    if (!keysym) return std::nullopt;
    return keysymName(*keysym);
}

// Option stands for Alt here and command for the logo key. Control and shift with the S key give
// "CTRL+SHIFT+s".
std::optional<std::string> portalTrigger(const ShortcutBinding& binding) {
    auto name = keysymNameOfKey(binding.keyCode);
    if (!name) return std::nullopt;
    std::string text;
    if (binding.modifiers & ModifierMask::control) text += "CTRL+";
    if (binding.modifiers & ModifierMask::option) text += "ALT+";
    if (binding.modifiers & ModifierMask::shift) text += "SHIFT+";
    if (binding.modifiers & ModifierMask::command) text += "LOGO+";
    return text + *name;
}

// Same keys as portalTrigger() in GTK's notation and with shift first: control and shift with S
// give "<Shift><Control>s". The order matters for the state, since gnomeShortcutStates() compares
// the stored entry with this text exactly.
std::optional<std::string> gnomeAccelerator(const ShortcutBinding& binding) {
    auto name = keysymNameOfKey(binding.keyCode);
    if (!name) return std::nullopt;
    std::string text;
    if (binding.modifiers & ModifierMask::shift) text += "<Shift>";
    if (binding.modifiers & ModifierMask::control) text += "<Control>";
    if (binding.modifiers & ModifierMask::option) text += "<Alt>";
    if (binding.modifiers & ModifierMask::command) text += "<Super>";
    return text + *name;
}

std::string normalisedAccelerator(std::string_view accelerator) {
    // An unset key gives an empty text, which callers must skip; otherwise all unset shortcuts
    // would seem to share one key.
    if (accelerator.empty() || accelerator == "disabled") return {};
    // The set sorts the modifiers and drops repeats, so spelling and order stop mattering:
    // "<Primary><Shift>S" and "<Shift><Control>s" both become "<control><shift>s".
    std::set<std::string> modifiers;
    std::size_t pos = 0;
    while (pos < accelerator.size() && accelerator[pos] == '<') {
        const std::size_t end = accelerator.find('>', pos);
        // Without a closing bracket the rest is taken as the key name, and the loop ends instead
        // of searching on.
        if (end == std::string_view::npos) break;
        std::string name = lowered(accelerator.substr(pos + 1, end - pos - 1));
        if (name == "primary" || name == "ctrl" || name == "ctl") name = "control";
        if (name == "mod1") name = "alt";
        if (name == "mod4") name = "super";
        modifiers.insert(name);
        pos = end + 1;
    }
    std::string text;
    for (const auto& m : modifiers) text += "<" + m + ">";
    // Key names are compared without case: GTK reads "<Super>S" as the S key.
    return text + lowered(accelerator.substr(pos));
}

// Inside single quotes a shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string glibShellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string gvariantString(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash has to be escaped along with the quote, or one already in the text would
        // swallow the character after it when read back.
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(u));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string gvariantStrings(const std::vector<std::string>& texts) {
    // An empty list gives the GVariant parser no element to infer a type from, so the type has to
    // be spelled out.
    if (texts.empty()) return "@as []";
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += gvariantString(texts[i]);
    }
    return out + "]";
}

// Accepts one string or a list of strings and gives both as a vector, so a caller that wants a
// single value checks the size. The whole text must be used up; other types such as true or a
// number give an empty optional, which differs from an empty list.
std::optional<std::vector<std::string>> parseGVariantStrings(std::string_view text) {
    std::size_t pos = 0;
    skipBlanks(text, pos);
    if (text.substr(pos).starts_with("@as")) {
        pos += 3;
        skipBlanks(text, pos);
    }
    std::vector<std::string> out;
    if (pos < text.size() && text[pos] != '[') {
        auto one = parseLiteral(text, pos);
        if (!one) return std::nullopt;
        skipBlanks(text, pos);
        if (pos != text.size()) return std::nullopt;
        out.push_back(std::move(*one));
        return out;
    }
    // Reached with nothing left to read, as for empty or blank text; that is not an empty list.
    if (pos >= text.size()) return std::nullopt;
    ++pos;  // '['
    skipBlanks(text, pos);
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
    } else {
        for (;;) {
            skipBlanks(text, pos);
            // A literal must follow each comma, so a list ending in a comma, like ['a',], is
            // rejected.
            auto item = parseLiteral(text, pos);
            if (!item) return std::nullopt;
            out.push_back(std::move(*item));
            skipBlanks(text, pos);
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < text.size() && text[pos] == ']') {
                ++pos;
                break;
            }
            return std::nullopt;
        }
    }
    skipBlanks(text, pos);
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::string customKeybindingPath(ShortcutAction action) {
    // The slash at the end is required: a settings path starts and ends with one.
    return std::string(kCustomDirectory) + std::string(kOurPrefix) + std::string(rawValue(action)) + "/";
}

// Looks at the prefix only and not at the action's name, so entries of actions that are unknown or
// no longer offered count as ours too.
bool isOurCustomKeybindingPath(std::string_view path) {
    return path.starts_with(kCustomDirectory) && path.substr(kCustomDirectory.size()).starts_with(kOurPrefix);
}

// The same action, key and executable always give the same entry, so comparing it with a stored
// one shows whether that is up to date. The executable is quoted as GNOME gets a command line, not
// an argument list.
std::optional<CustomKeybinding> ourCustomKeybinding(ShortcutAction action, const ShortcutBinding& binding,
                                                    std::string_view executable) {
    auto accelerator = gnomeAccelerator(binding);
    if (!accelerator) return std::nullopt;
    return CustomKeybinding{texts::customShortcutNamePrefix + std::string(shortcutActionName(action)),
                            glibShellQuote(executable) + " --action " + std::string(rawValue(action)), *accelerator};
}

std::vector<std::string> customListWithOurs(const std::vector<std::string>& list,
                                            const std::vector<ShortcutAction>& actions) {
    // Ours are taken out before they are appended, so adding twice leaves no duplicates. A list of
    // x, ours and y becomes x, y and ours.
    std::vector<std::string> out = customListWithoutOurs(list);
    for (auto action : actions) out.push_back(customKeybindingPath(action));
    return out;
}

// Keeps the other entries in their order, and gives the same result when applied again.
std::vector<std::string> customListWithoutOurs(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& path : list)
        if (!isOurCustomKeybindingPath(path)) out.push_back(path);
    return out;
}

DesktopShortcuts::States gnomeShortcutStates(const GnomeKeybindings& gnome, const ShortcutBindings& bindings,
                                             std::string_view executable, const std::vector<ShortcutAction>& offered) {
    using State = DesktopShortcuts::State;
    // Collects the keys taken by others. Our own entries stay out, or each of them would conflict
    // with itself.
    std::multiset<std::string> others;
    for (const auto& accelerator : gnome.builtIn)
        if (auto n = normalisedAccelerator(accelerator); !n.empty()) others.insert(n);
    for (const auto& path : gnome.customList) {
        if (isOurCustomKeybindingPath(path)) continue;
        if (auto it = gnome.customEntries.find(path); it != gnome.customEntries.end())
            if (auto n = normalisedAccelerator(it->second.binding); !n.empty()) others.insert(n);
    }

    DesktopShortcuts::States states;
    for (auto action : allShortcutActions) states[action] = State::notOffered;
    for (auto action : offered) {
        State state = State::notAdded;
        const auto path = customKeybindingPath(action);
        const auto binding = bindings.find(action);
        const auto entry = gnome.customEntries.find(path);
        const bool listed = std::find(gnome.customList.begin(), gnome.customList.end(), path) != gnome.customList.end();
        // Four things must hold: the path is listed, a key is set, the entry could be read, and it
        // equals what we would write now. An entry with an old key or an old executable path
        // therefore shows as notAdded.
        if (listed && binding != bindings.end() && entry != gnome.customEntries.end() &&
            entry->second == ourCustomKeybinding(action, binding->second, executable)) {
            // Compared in normalised form, since others may write the same key differently: a
            // built-in "<Primary><Shift>S" conflicts with our "<Shift><Control>s".
            state = others.count(normalisedAccelerator(entry->second.binding)) ? State::conflict : State::registered;
        }
        states[action] = state;
    }
    return states;
}

}  // namespace panecast::wayland
