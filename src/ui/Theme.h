#pragma once
// The one place that maps the views' roles onto this toolkit: fonts by role, colours by role and
// the symbols the views name, drawn by us as vector shapes so they look the same with any icon
// theme or none. Sizes are in device-independent pixels (a layout point is a pixel at scale 1).

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QRectF>
#include <QString>

class QPainter;

namespace panecast::ui {

enum class FontRole { headline, body, callout, caption, caption2, title2 };
QFont font(FontRole role, bool bold = false);

// One line of text in `font` as it is really laid out: the ascent and descent cover the fallback
// fonts the toolkit takes for Japanese (whose ascent is larger than a Latin font's), so that
// lines of either script share a baseline and never reach into the next line.
struct LineMetrics {
    double ascent = 0;
    double descent = 0;
    double height() const { return ascent + descent; }
};
LineMetrics lineMetrics(const QFont& font);
// Draws one line of `text` with its baseline `ascent` below `rect`'s top, aligned left, right or
// centred in `rect`'s width (the text is expected to be elided to fit already).
void drawTextLine(QPainter& painter, const QRectF& rect, const QString& text, Qt::Alignment horizontal,
                  const QFont& font);

enum class ColorRole { primary, secondary, tertiary, accent, orange, green, controlBackground, separator };
// Text roles come from the palette's text colour at lower alpha; accent from its highlight;
// orange and green are darkened (or, on a dark palette, lightened) until they read at 4.5:1 on
// the palette's window and base colours.
QColor color(ColorRole role, const QPalette& palette);
QColor color(ColorRole role);  // with the application's palette
// The contrast of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

enum class Symbol {
    exclamationmarkTriangleFill,
    checkmarkCircleFill,
    circle,
    largecircleFillCircle,
    checkmarkSquareFill,
    square,
    gearshape,
    arrowClockwise,
    rectangleDashed,
    rectangleOnRectangle,
};
// The symbol's name as the views refer to it ("exclamationmark.triangle.fill", ...).
QString symbolName(Symbol symbol);
// A crisp icon at every size and device pixel ratio, drawn in `tint`.
QIcon symbolIcon(Symbol symbol, const QColor& tint);

// Paints the symbol into `rect` (logical pixels).
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& rect, const QColor& tint);

}  // namespace panecast::ui
