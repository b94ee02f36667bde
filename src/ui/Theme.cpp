/*
 * Turns font roles, colour roles and symbols into concrete Qt fonts, colours and vector drawings.
 * Colours are worked out from a palette on every call, so a caller that keeps one has to ask again
 * when the palette changes, while line metrics are measured once per font and cached.
 * drawTextLine() takes its baseline from those metrics. symbolIcon() wraps paintSymbol() in an
 * icon engine, so a symbol painted directly and one shown through a QIcon come from the same
 * shapes.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QTextLayout>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace panecast::ui {

// Starts from the application's font, so the family follows it and only size and weight are set
// here. A headline is bold whatever `bold` says; the other roles follow the argument.
QFont font(FontRole role, bool bold) {
    QFont f = QApplication::font();
    int px = 13;
    bool strong = bold;
    switch (role) {
        case FontRole::headline: px = 13; strong = true; break;
        case FontRole::body: px = 13; break;
        case FontRole::callout: px = 12; break;
        case FontRole::caption: px = 11; break;
        case FontRole::caption2: px = 10; break;
        case FontRole::title2: px = 17; break;
    }
    f.setPixelSize(px);
    f.setWeight(strong ? QFont::Bold : QFont::Normal);
    return f;
}

namespace {

// Relative luminance, 0 for black to 1 for white: each channel is made linear before weighting.
// Alpha is not looked at, so a translucent colour counts as if it were opaque.
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The status colours are small text (10 px): the same hue, darkened on a light background or
// lightened on a dark one until it reads at 4.5:1 on both the window and the base colour.
QColor readableOn(const QColor& hue, const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window), base = palette.color(QPalette::Base);
    // 0.18 is about where black and white contrast equally with the background: black gives 0.23 /
    // 0.05 = 4.6 and white 1.05 / 0.23 = 4.57. Either way, the direction chosen here has room to
    // reach 4.5 on the window colour.
    const bool light = luminance(window) > 0.18;
    QColor c = hue;
    // Each step changes the brightness by about 4 %, and the worse of the two contrasts decides.
    // The limit of 50 ends the search when window and base lie too far apart for one shade to suit
    // both; the last shade tried is returned then.
    for (int step = 0; step < 50 && std::min(contrastRatio(c, window), contrastRatio(c, base)) < 4.5; ++step)
        c = light ? c.darker(104) : c.lighter(104);
    return c;
}

}  // namespace

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero: white and
// black give 1.05 / 0.05 = 21, two equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor color(ColorRole role, const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    // Replaces the alpha rather than multiplying it, so any transparency in the palette's own text
    // colour is lost.
    auto withAlpha = [](QColor c, double a) {
        c.setAlphaF(a);
        return c;
    };
    switch (role) {
        case ColorRole::primary: return text;
        case ColorRole::secondary: return withAlpha(text, 0.62);
        case ColorRole::tertiary: return withAlpha(text, 0.38);
        case ColorRole::accent: return palette.color(QPalette::Highlight);
        case ColorRole::orange: return readableOn(QColor(0xFF, 0x95, 0x00), palette);
        case ColorRole::green: return readableOn(QColor(0x34, 0xC7, 0x59), palette);
        case ColorRole::controlBackground: return palette.color(QPalette::Base);
        case ColorRole::separator: return withAlpha(text, 0.18);
    }
    return text;
}

// Measures a mixed sample once per font key and answers later calls from the cache. The cache is a
// plain static without a lock, so calls have to stay on one thread.
LineMetrics lineMetrics(const QFont& font) {
    static QHash<QString, LineMetrics> cache;
    const QString key = font.key();
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    // Latin, kana and kanji: whatever fonts the toolkit picks for them all take part.
    QTextLayout layout(QStringLiteral("Agjÿ あア日本語"), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // The line was never given a width; endLayout() lays out such a last line without a limit, so
    // its ascent and descent are only meaningful after this call.
    layout.endLayout();
    const QFontMetricsF primary(font);
    LineMetrics m{std::max(primary.ascent(), line.isValid() ? line.ascent() : 0.0),
                  std::max(primary.descent(), line.isValid() ? line.descent() : 0.0)};
    m.ascent = std::ceil(m.ascent);
    m.descent = std::ceil(m.descent);
    cache.insert(key, m);
    return m;
}

void drawTextLine(QPainter& painter, const QRectF& rect, const QString& text, Qt::Alignment horizontal,
                  const QFont& font) {
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(text);
    // Left is the fallback when neither flag is set. With a rect from 10 to 110 and text 40 wide,
    // x is 10 for left, 40 for centred and 70 for right. Text wider than the rect is not clipped:
    // centred it sticks out on both sides, right-aligned on the left.
    double x = rect.left();
    if (horizontal & Qt::AlignHCenter)
        x = rect.left() + (rect.width() - width) / 2;
    else if (horizontal & Qt::AlignRight)
        x = rect.right() - width;
    painter.save();
    painter.setFont(font);
    // The baseline uses the shared ascent and not this font's own, so Latin and Japanese text in
    // the same rect top line up.
    painter.drawText(QPointF(x, rect.top() + lineMetrics(font).ascent), text);
    painter.restore();
}

QColor color(ColorRole role) { return color(role, QApplication::palette()); }

QString symbolName(Symbol symbol) {
    switch (symbol) {
        case Symbol::exclamationmarkTriangleFill: return QStringLiteral("exclamationmark.triangle.fill");
        case Symbol::checkmarkCircleFill: return QStringLiteral("checkmark.circle.fill");
        case Symbol::circle: return QStringLiteral("circle");
        case Symbol::largecircleFillCircle: return QStringLiteral("largecircle.fill.circle");
        case Symbol::checkmarkSquareFill: return QStringLiteral("checkmark.square.fill");
        case Symbol::square: return QStringLiteral("square");
        case Symbol::gearshape: return QStringLiteral("gearshape");
        case Symbol::arrowClockwise: return QStringLiteral("arrow.clockwise");
        case Symbol::rectangleDashed: return QStringLiteral("rectangle.dashed");
        case Symbol::rectangleOnRectangle: return QStringLiteral("rectangle.on.rectangle");
    }
    // Reached only by a value outside the enum; the name is then a null string.
    return {};
}

namespace {

// All shapes are drawn in a 20 x 20 design box, scaled into the target rectangle.
void drawCheck(QPainter& p, const QColor& c, double width) {
    // Both callers have switched to Clear mode before this, so only the shape and width of the
    // stroke count, not its colour.
    QPainterPath check;
    check.moveTo(6, 10.5);
    check.lineTo(8.8, 13.3);
    check.lineTo(14.2, 7.2);
    QPen pen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
}

}  // namespace

void paintSymbol(QPainter& p, Symbol symbol, const QRectF& rect, const QColor& tint) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    // The shorter side sets the scale and the symbol is centred along the longer one. A 40 x 20
    // rect at the origin gives s = 1 and an offset of (10, 0). Pen widths are in design units too
    // and scale along: 1.6 becomes 1.28 in a 16 px rect.
    double s = std::min(rect.width(), rect.height()) / 20.0;
    p.translate(rect.center().x() - 10 * s, rect.center().y() - 10 * s);
    p.scale(s, s);
    QPen outline(tint, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // A cut-out (checkmark, exclamation) is drawn in the clear colour over the filled shape.
    QColor knock = Qt::transparent;
    switch (symbol) {
        case Symbol::exclamationmarkTriangleFill: {
            QPainterPath tri;
            tri.moveTo(10, 2.2);
            tri.lineTo(18.6, 17.2);
            tri.lineTo(1.4, 17.2);
            tri.closeSubpath();
            p.setPen(QPen(tint, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(tint);
            p.drawPath(tri);
            // Clear mode erases whatever the device holds under the stroke and stays on until the
            // final restore(), so the cut-outs have to be drawn after the filled shape.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.setPen(QPen(knock, 1.9, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(10, 7.2), QPointF(10, 11.6));
            p.setPen(Qt::NoPen);
            // The colour is ignored in Clear mode, but without a brush the dot would not be filled
            // and nothing would be cut out.
            p.setBrush(Qt::black);
            p.drawEllipse(QPointF(10, 14.4), 1.1, 1.1);
            break;
        }
        case Symbol::checkmarkCircleFill:
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawEllipse(QPointF(10, 10), 8.5, 8.5);
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            drawCheck(p, Qt::black, 2.0);
            break;
        case Symbol::circle:
            p.setPen(outline);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(10, 10), 7.8, 7.8);
            break;
        case Symbol::largecircleFillCircle:
            p.setPen(outline);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(10, 10), 7.8, 7.8);
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawEllipse(QPointF(10, 10), 4.2, 4.2);
            break;
        case Symbol::checkmarkSquareFill:
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawRoundedRect(QRectF(2, 2, 16, 16), 3.5, 3.5);
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            drawCheck(p, Qt::black, 2.0);
            break;
        case Symbol::square:
            p.setPen(outline);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(2.8, 2.8, 14.4, 14.4), 3, 3);
            break;
        case Symbol::gearshape: {
            QPainterPath gear;
            const int teeth = 8;
            for (int i = 0; i < teeth * 2; ++i) {
                // Sixteen flats, 22.5 degrees apart, alternate between tooth tops (even i, radius
                // 8.6) and valleys (odd i, radius 6.6). Each spans 0.35 of a step either way: the
                // first runs from -7.9 to 7.9 degrees, the next from 14.6 to 30.4, and the line
                // joining them is the tooth's flank.
                double a0 = (i - 0.35) * M_PI / teeth, a1 = (i + 0.35) * M_PI / teeth;
                double r = (i % 2 == 0) ? 8.6 : 6.6;
                QPointF p0(10 + r * std::cos(a0), 10 + r * std::sin(a0));
                QPointF p1(10 + r * std::cos(a1), 10 + r * std::sin(a1));
                if (i == 0)
                    gear.moveTo(p0);
                else
                    gear.lineTo(p0);
                gear.lineTo(p1);
            }
            gear.closeSubpath();
            QPainterPath hole;
            hole.addEllipse(QPointF(10, 10), 2.8, 2.8);
            p.setPen(QPen(tint, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(gear);
            p.drawPath(hole);
            break;
        }
        case Symbol::arrowClockwise: {
            p.setPen(QPen(tint, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            QRectF arc(3.2, 3.2, 13.6, 13.6);
            // drawArc() counts in sixteenths of a degree, counter-clockwise from the right. This
            // starts at 100 degrees, just left of the top, and sweeps 300 clockwise to 160, which
            // leaves a gap of 60 degrees at the upper left.
            p.drawArc(arc, 100 * 16, -300 * 16);  // from 10 o'clock round to 11
            QPainterPath head;
            head.moveTo(10.4, 0.9);
            head.lineTo(14.0, 3.3);
            head.lineTo(10.4, 5.8);
            p.drawPath(head);
            break;
        }
        case Symbol::rectangleDashed: {
            QPen dashed(tint, 1.5, Qt::DashLine, Qt::FlatCap, Qt::RoundJoin);
            // Dash lengths are multiples of the pen width: 2.2 x 1.5 = 3.3 units drawn, 2.4 left
            // open. The flat cap keeps the dashes from growing into the gaps.
            dashed.setDashPattern({2.2, 1.6});
            p.setPen(dashed);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(2, 4.5, 16, 11), 2, 2);
            break;
        }
        case Symbol::rectangleOnRectangle:
            p.setPen(outline);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(5.5, 2.8, 12, 9), 1.8, 1.8);
            p.setBrush(tint.alpha() ? Qt::NoBrush : Qt::NoBrush);
            p.drawRoundedRect(QRectF(2.5, 7.5, 12, 9), 1.8, 1.8);
            break;
    }
    p.restore();
}

namespace {

// Redraws the symbol for each requested size instead of scaling a stored bitmap.
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(Symbol s, QColor tint) : symbol_(s), tint_(std::move(tint)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor c = tint_;
        // Scales the tint's own alpha, so a tint at 0.62 is drawn at about 0.25 when disabled. The
        // other modes and the on/off state look the same.
        if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4);
        paintSymbol(*painter, symbol_, rect, c);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap pm(size * scale);
        // A new pixmap has undefined contents, so it is cleared before the symbol is drawn.
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            paint(&p, QRect(QPoint(0, 0), size * scale), mode, state);
        }
        // Set only after painting: the painter above works in device pixels, and a ratio set
        // earlier would enlarge the already scaled rect once more. A size of 16 at scale 2 gives
        // 32 pixels that count as 16 units. The inner scope ends the painter first.
        pm.setDevicePixelRatio(scale);
        return pm;
    }
    QIconEngine* clone() const override { return new SymbolIconEngine(symbol_, tint_); }

private:
    Symbol symbol_;
    QColor tint_;
};

}  // namespace

// The QIcon takes ownership of the engine. The tint is fixed here, so a new colour needs a new
// icon.
QIcon symbolIcon(Symbol symbol, const QColor& tint) { return QIcon(new SymbolIconEngine(symbol, tint)); }

}  // namespace panecast::ui
