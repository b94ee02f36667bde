#pragma once
// Draws the shortcut suffix of a label ("開始  ⌃⌘S": the text, two blanks, the binding's display
// text) as a run of its own. In one run the symbols take the script of the text before them,
// and with it that script's font: after Japanese the CJK font's ⌘, after Latin another. On
// their own they are drawn in one font wherever they appear (the panel's buttons, the command
// menu, the settings' recorders). In menus the suffix lines up at the right, as shortcuts do.
// The labels' texts stay as they are.

#include <QProxyStyle>

namespace panecast::ui {

class ShortcutSuffixStyle final : public QProxyStyle {
public:
    // The one instance, owned by the application.
    static ShortcutSuffixStyle* instance();

    // Where the suffix of `text` starts (after the two blanks), or -1 when it has none.
    static qsizetype suffixStart(const QString& text);

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

private:
    ShortcutSuffixStyle();
};

}  // namespace panecast::ui
