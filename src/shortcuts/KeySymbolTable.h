#pragma once
// The stored virtual key codes and the X keysyms of the keys they name, both ways, for the keys
// a binding can use: letters, digits, punctuation, Return, Tab, Space, Delete, Escape, F1 to F24,
// the arrows, Home, End, Page Up/Down, forward Delete, Insert, Print, Pause, Menu and the
// keypad. Keysyms are plain numbers here so that the logic needs no X headers.
//
// The hot-key registrar turns a stored code into a keysym and then into whatever keycode the
// current keyboard has for it; the recorder turns the keysym of a pressed key back into the
// stored code. A shifted symbol ("A", "!", "?", the left tab of shift+Tab) maps back to its
// key, so a key recorded with shift held is the same key as without; so do the navigation
// keysyms the keypad reports with NumLock off.

#include <cstdint>
#include <optional>

namespace panecast {

class KeySymbolTable {
public:
    // The keysym a stored key code stands for (its unshifted symbol); nothing for a code the
    // table does not know.
    static std::optional<std::uint32_t> keysymForKeyCode(std::uint32_t keyCode);
    // The stored key code of a keysym, shifted symbols included; nothing for other keysyms.
    static std::optional<std::uint32_t> keyCodeForKeysym(std::uint32_t keysym);
};

}  // namespace panecast
