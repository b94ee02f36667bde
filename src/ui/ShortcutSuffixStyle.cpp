/*
 * Draws a key hint at the end of a menu item's or push button's text as a piece of its own, set
 * off from the label by two blanks. Both branches of drawControl ask suffixStart where the hint
 * begins; a menu item is then handed to the base style with a tab in place of the blanks, while a
 * button's two pieces are painted here. Everything else goes to the base style unchanged.
 */
#include "ui/ShortcutSuffixStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionButton>
#include <QStyleOptionMenuItem>

namespace panecast::ui {

namespace {
const QString kSeparator = QStringLiteral("  ");
}

ShortcutSuffixStyle::ShortcutSuffixStyle() : QProxyStyle() {}

// The QPointer turns null when the application deletes its child, so a later call builds a new
// style instead of returning a dangling pointer.
ShortcutSuffixStyle* ShortcutSuffixStyle::instance() {
    static QPointer<ShortcutSuffixStyle> style;
    if (!style) {
        style = new ShortcutSuffixStyle;
        style->setParent(qApp);  // gone with the application, before Qt's own globals
    }
    return style;
}

// Index of the hint's first character: "Quit  Ctrl+Q" has its blanks at 4 and gives 6. The last
// pair of blanks counts. -1 when there is none, when label or hint would be empty, or when a tab
// already splits the text.
qsizetype ShortcutSuffixStyle::suffixStart(const QString& text) {
    const qsizetype at = text.lastIndexOf(kSeparator);
    if (at <= 0 || at + kSeparator.size() >= text.size() || text.contains(QLatin1Char('\t'))) return -1;
    return at + kSeparator.size();
}

void ShortcutSuffixStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                      const QWidget* widget) const {
    if (element == CE_MenuItem) {
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            const qsizetype start = suffixStart(item->text);
            if (start > 0) {
                // A tab makes the style draw what follows on its own, right-aligned.
                QStyleOptionMenuItem copy(*item);
                const QString suffix = item->text.mid(start);
                copy.text = item->text.left(start - kSeparator.size()) + QLatin1Char('\t') + suffix;
                // The shortcut column must hold the hint, which was still part of the label in the
                // caller's option.
                copy.reservedShortcutWidth =
                    std::max(copy.reservedShortcutWidth, QFontMetrics(copy.font).horizontalAdvance(suffix) + 4);
                QProxyStyle::drawControl(element, &copy, painter, widget);
                return;
            }
        }
    }
    if (element == CE_PushButtonLabel) {
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            button && button->icon.isNull() && suffixStart(button->text) > 0) {
            const qsizetype start = suffixStart(button->text);
            const QString label = button->text.left(start);  // with the blanks
            const QString suffix = button->text.mid(start);
            const QFontMetrics metrics(painter->font());
            const int labelWidth = metrics.horizontalAdvance(label);
            const int width = labelWidth + metrics.horizontalAdvance(suffix);
            QRect area = subElementRect(SE_PushButtonContents, button, widget);
            if (button->state & (State_On | State_Sunken))
                area.translate(pixelMetric(PM_ButtonShiftHorizontal, option, widget),
                               pixelMetric(PM_ButtonShiftVertical, option, widget));
            // Centres both pieces as one; text wider than the area starts at its left edge, not
            // before it.
            const int left = area.left() + std::max(0, (area.width() - width) / 2);
            const QRect labelRect(left, area.top(), labelWidth, area.height());
            // QRect::right() is left + width - 1, hence the + 1: the hint gets all the room up to
            // the area's edge.
            const QRect suffixRect(left + labelWidth, area.top(), area.right() - left - labelWidth + 1, area.height());
            const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic;
            const bool enabled = button->state & State_Enabled;
            drawItemText(painter, labelRect, flags, button->palette, enabled, label, QPalette::ButtonText);
            drawItemText(painter, suffixRect, flags, button->palette, enabled, suffix, QPalette::ButtonText);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

}  // namespace panecast::ui
