/*
 * Builds a label from an action's key binding in steps: look the binding up, format it as a
 * suffix, append it.
 */
#include "ui/UiTexts.h"

namespace panecast {

ShortcutBinding shownBinding(const ShortcutBindings& bindings, ShortcutAction action) {
    if (auto it = bindings.find(action); it != bindings.end()) return it->second;
    // at() throws for an action without a default.
    return defaultShortcutBindings().at(action);
}

QString shortcutSuffix(const ShortcutBindings& bindings, ShortcutAction action) {
    return QStringLiteral("  ") + QString::fromStdString(shownBinding(bindings, action).display());
}

QString titleWithShortcut(const QString& label, const ShortcutBindings& bindings, ShortcutAction action) {
    return label + shortcutSuffix(bindings, action);
}

QString titleWithShortcut(const QString& label, const ShortcutBindings& bindings, ShortcutAction action,
                          const std::optional<ShortcutActionSet>& active) {
    // An empty set hides every shortcut, while no set shows them all.
    if (active && !active->count(action)) return label;
    return titleWithShortcut(label, bindings, action);
}

// Apply once only: "A & B" becomes "A && B", and a second pass would double it again.
QString literalText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace panecast
