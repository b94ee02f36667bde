#pragma once
// Texts the panel and the command menu share: titles that advertise a global shortcut are the
// label, two blanks and the display text of the action's binding.

#include <QString>

#include "model/ShortcutBinding.h"

namespace panecast {

// The binding an action shows: the stored one, else the action's default.
ShortcutBinding shownBinding(const ShortcutBindings& bindings, ShortcutAction action);
// Two blanks and the display text of the shown binding: "  ⌃⌘S".
QString shortcutSuffix(const ShortcutBindings& bindings, ShortcutAction action);
// The label followed by the action's shortcut suffix: "停止  ⌃⌘S".
QString titleWithShortcut(const QString& label, const ShortcutBindings& bindings, ShortcutAction action);
// Doubles every '&' so buttons and menus show it rather than take it for a mnemonic mark (a
// binding recorded on the '&' key displays as "⌃⌘&").
QString literalText(QString text);

}  // namespace panecast
