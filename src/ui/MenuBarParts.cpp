/*
 * Measures and paints the panel's wrapped text and its divider. Text is measured for a width given
 * at construction, and painting repeats the same font, flags and left inset, so the lines drawn at
 * that width match the height reported to the layout.
 */
#include "ui/MenuBarParts.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace panecast {

namespace {
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
}

MenuBarWrappedText::MenuBarWrappedText(const QString& text, ui::FontRole font, ui::ColorRole color, int width,
                                       std::optional<std::pair<ui::Symbol, ui::ColorRole>> symbol, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color), width_(width), symbol_(symbol) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFont(textFont());
    setAccessibleName(text);
}

std::optional<ui::Symbol> MenuBarWrappedText::symbol() const {
    if (!symbol_) return std::nullopt;
    return symbol_->first;
}

QFont MenuBarWrappedText::textFont() const { return ui::font(font_); }

// With a symbol the text starts at 14 + 7 = 21; measuring and painting both subtract this.
int MenuBarWrappedText::textLeft() const { return symbol_ ? symbolSize + symbolSpacing : 0; }

int MenuBarWrappedText::heightForWidth(int width) const {
    // A width of 200 with a symbol leaves 179 for text; the floor of 1 keeps the rectangle from
    // turning empty or negative in very narrow widths.
    int available = std::max(1, width - textLeft());
    QRect bounds = QFontMetrics(textFont()).boundingRect(QRect(0, 0, available, 100000), kTextFlags, text_);
    // Empty or short text still leaves room for the whole symbol.
    return std::max(bounds.height(), symbol_ ? symbolSize : 0);
}

QSize MenuBarWrappedText::sizeHint() const { return {width_, heightForWidth(width_)}; }

void MenuBarWrappedText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics metrics(textFont());
    if (symbol_) {
        // Centred on the first line of text, as a symbol set inline with it would be.
        double top = (metrics.height() - symbolSize) / 2.0;
        ui::paintSymbol(p, symbol_->first, QRectF(0, std::max(0.0, top), symbolSize, symbolSize),
                        ui::color(symbol_->second, palette()));
    }
    p.setFont(textFont());
    p.setPen(ui::color(color_, palette()));
    p.drawText(QRect(textLeft(), 0, std::max(1, width() - textLeft()), height()), kTextFlags, text_);
}

MenuBarDivider::MenuBarDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MenuBarDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ui::color(ui::ColorRole::separator, palette()));
}

}  // namespace panecast
