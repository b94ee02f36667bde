#pragma once
// The rules of GNOME's custom keyboard shortcuts that hold without a desktop: the accelerator text
// of a binding ("<Control><Super>s"), the entries Panecast writes (one per action under a path of
// its own, running our executable with `--action NAME`), the GVariant text that `gsettings`
// reads and prints, and how each action stands against what GNOME already binds.
//
// gnome-settings-daemon keeps the list of custom shortcuts in
// org.gnome.settings-daemon.plugins.media-keys custom-keybindings (object paths), and each entry
// in the relocatable schema ...media-keys.custom-keybinding at its path (name, command, binding).
// It runs the command through GLib's shell-like argument parsing, so the executable path is
// quoted for it; nothing else in the command comes from outside.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ShortcutBinding.h"
#include "shortcuts/DesktopShortcuts.h"

namespace panecast::wayland {

inline constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kCustomKeybindingSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr const char* kCustomKeybindingsKey = "custom-keybindings";
// The schemas whose keys GNOME grabs besides the custom shortcuts.
inline constexpr std::string_view kKeybindingSchemas[] = {
    "org.gnome.settings-daemon.plugins.media-keys", "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings", "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings"};

// The accelerator GNOME stores for a binding: modifiers in GTK's order (<Shift><Control><Alt>
// <Super>), then the key's keysym name ("s", "F5", "Return", "comma", "KP_1"); nothing for a key
// without a name.
std::optional<std::string> gnomeAccelerator(const ShortcutBinding& binding);

// The keysym name of a stored key code ("s", "F5", "Return", "comma", "KP_1"); nothing for a key
// without one. Both GNOME's accelerators and the portal's triggers name keys so.
std::optional<std::string> keysymNameOfKey(std::uint32_t keyCode);

// The trigger the GlobalShortcuts portal is asked to prefer for a binding, in the XDG shortcuts
// format: "CTRL+LOGO+s", "ALT+SHIFT+comma", "F5".
std::optional<std::string> portalTrigger(const ShortcutBinding& binding);

// The same key combination in one spelling, for comparing accelerators written by anyone:
// "<Primary><Mod4>S" and "<Super><Control>s" compare equal. Empty for "" and "disabled".
std::string normalisedAccelerator(std::string_view accelerator);

// Quoted for g_shell_parse_argv: one word whatever the text holds.
std::string glibShellQuote(std::string_view text);
// The GVariant text of a string ('...', with \\ \' and control characters escaped).
std::string gvariantString(std::string_view text);
// The GVariant text of an array of strings ("@as []" when empty).
std::string gvariantStrings(const std::vector<std::string>& texts);
// A string or an array of strings in GVariant text, as gsettings prints them; absent for
// anything else.
std::optional<std::vector<std::string>> parseGVariantStrings(std::string_view text);

// Our entries live under this directory, one per action: ".../custom-keybindings/panecast-startStop/".
std::string customKeybindingPath(ShortcutAction action);
bool isOurCustomKeybindingPath(std::string_view path);

struct CustomKeybinding {
    std::string name;
    std::string command;
    std::string binding;
    friend bool operator==(const CustomKeybinding&, const CustomKeybinding&) = default;
};

// What our entry for an action holds: the action's name, `'EXE' --action NAME`, the accelerator.
std::optional<CustomKeybinding> ourCustomKeybinding(ShortcutAction action, const ShortcutBinding& binding,
                                                    std::string_view executable);

// What GNOME binds now, as read from its settings.
struct GnomeKeybindings {
    std::vector<std::string> customList;                   // custom-keybindings, in order
    std::map<std::string, CustomKeybinding> customEntries;  // the entries of the listed paths
    std::vector<std::string> builtIn;                       // every accelerator of kKeybindingSchemas
};

// The list with our paths for `actions` added after the others (others kept as they are).
std::vector<std::string> customListWithOurs(const std::vector<std::string>& list,
                                            const std::vector<ShortcutAction>& actions);
// The list without any path of ours.
std::vector<std::string> customListWithoutOurs(const std::vector<std::string>& list);

// How each of `offered` stands: registered when our entry is listed and holds what we would write
// and no other binding uses its keys; conflict when it is listed but another shortcut of GNOME
// (built in or custom) has the same keys; notAdded otherwise. Actions not offered are notOffered.
DesktopShortcuts::States gnomeShortcutStates(const GnomeKeybindings& gnome, const ShortcutBindings& bindings,
                                             std::string_view executable, const std::vector<ShortcutAction>& offered);

}  // namespace panecast::wayland
