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

enum class ColorRole { primary, secondary, tertiary, accent, orange, green, controlBackground, separator };
// Text roles come from the palette's text colour at lower alpha; accent from its highlight.
QColor color(ColorRole role, const QPalette& palette);
QColor color(ColorRole role);  // with the application's palette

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
