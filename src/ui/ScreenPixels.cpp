/*
 * Converts rectangles between Qt's logical pixels, native pixels, and a screen space whose y runs
 * upwards from the bottom of the primary screen. A screen has the same origin in logical and
 * native pixels, and only distances from that origin are scaled by its ratio. The screens are
 * asked for anew on each call, so results follow a change of monitors. A separate helper computes
 * the aspect range that admits a given size.
 */
#include "ui/ScreenPixels.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace panecast::ScreenPixels {

QRect nativeScreenRect(const QScreen* screen) {
    const QRect g = screen->geometry();
    const double dpr = screen->devicePixelRatio();
    return QRect(g.topLeft(), QSize(static_cast<int>(std::lround(g.width() * dpr)),
                                    static_cast<int>(std::lround(g.height() * dpr))));
}

std::vector<QRect> nativeScreenRects() {
    std::vector<QRect> rects;
    for (const QScreen* s : QGuiApplication::screens()) rects.push_back(nativeScreenRect(s));
    return rects;
}

// Zero without a primary screen; the flips below then merely negate y.
int primaryHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? nativeScreenRect(primary).height() : 0;
}

bool intersectsAnyScreen(const QRect& native) {
    const auto rects = nativeScreenRects();
    return std::any_of(rects.begin(), rects.end(), [&](const QRect& s) { return s.intersects(native); });
}

QRect toNative(const QRect& logical, const QScreen* screen) {
    if (!screen) return logical;
    const double dpr = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    // With the origin at 1000 and a ratio of 1.5, logical x 1100 becomes 1000 + 100 * 1.5 = 1150.
    const QPoint p = origin + (logical.topLeft() - origin) * dpr;
    return QRect(p, QSize(static_cast<int>(std::lround(logical.width() * dpr)),
                          static_cast<int>(std::lround(logical.height() * dpr))));
}

double devicePixelRatioAt(const QRect& native, const QScreen* fallback) {
    for (const QScreen* s : QGuiApplication::screens()) {
        if (nativeScreenRect(s).contains(native.center())) return s->devicePixelRatio();
    }
    return fallback ? fallback->devicePixelRatio() : 1.0;
}

QRect toLogical(const QRect& native, const QScreen* fallback) {
    const QScreen* screen = fallback;
    // The screen holding the centre decides the scale; a centre off every screen leaves the
    // fallback in charge.
    for (const QScreen* s : QGuiApplication::screens()) {
        if (nativeScreenRect(s).contains(native.center())) {
            screen = s;
            break;
        }
    }
    if (!screen) return native;
    const double dpr = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    // A size that falls between logical pixels is rounded down and the origin to the nearest
    // pixel, moved back if that would reach past the far edge: the window keeps its size as well
    // as it can and never reaches past what was asked for (off its screen's edge, say).
    auto inward = [dpr](int o, int begin, int end) {
        // The 1e-9 keeps a quotient just under a whole number from losing a pixel. Example with
        // origin 0 and ratio 2: the span 1 to 5 gives size 2 and last 2, so the origin, rounded to
        // 1, moves back to 0.
        const int size = std::max(1, static_cast<int>(std::floor((end - begin) / dpr + 1e-9)));
        const int last = o + static_cast<int>(std::floor((end - o) / dpr + 1e-9));
        const int first = std::min(o + static_cast<int>(std::lround((begin - o) / dpr)), last - size);
        return std::pair{first, size};
    };
    // The ends are exclusive, hence x plus width and not right(), which is one less.
    const auto [x, w] = inward(origin.x(), native.x(), native.x() + native.width());
    const auto [y, h] = inward(origin.y(), native.y(), native.y() + native.height());
    return QRect(x, y, w, h);
}

Rect screenSpaceFromNative(const QRect& native) {
    const double h = primaryHeight();
    return Rect(native.x(), h - native.y() - native.height(), native.width(), native.height());
}

QRect nativeFromScreenSpace(const Rect& rect) {
    const double h = primaryHeight();
    // Edges are rounded, not the size, so rectangles that share an edge still meet: 0.4 to 1.6
    // becomes 0 to 2.
    const long x0 = std::lround(rect.minX());
    const long x1 = std::lround(rect.maxX());
    const long top = std::lround(h - rect.maxY());
    const long bottom = std::lround(h - rect.minY());
    return QRect(static_cast<int>(x0), static_cast<int>(top), static_cast<int>(x1 - x0), static_cast<int>(bottom - top));
}


// Gives the lowest and highest ratio, always including `aspect` itself. For 16:9 and a size of
// 800x600 the range is 533:400 to 16:9.
NativeAspectRange aspectRangeAdmitting(QSize aspect, QSize size) {
    auto reduced = [](QSize f) {
        // The gcd of 0 and 0 is 0, so at least 1 keeps the division valid.
        const int divisor = std::max(1, std::gcd(f.width(), f.height()));
        return QSize(f.width() / divisor, f.height() / divisor);
    };
    const QSize ratio = reduced(aspect);
    auto native = [](QSize f) { return NativeSize{f.width(), f.height()}; };
    if (size.width() <= 0 || size.height() <= 0) return {native(ratio), native(ratio)};
    // Half a pixel either side of the size, so that a manager's floating-point comparison still
    // admits it; still within a pixel of the ratio at any size the window takes.
    const QSize narrower = reduced(QSize(2 * size.width() - 1, 2 * size.height()));
    const QSize wider = reduced(QSize(2 * size.width() + 1, 2 * size.height()));
    auto less = [](QSize a, QSize b) {
        // Cross-multiplied in 64 bits: exact, and no overflow from int sides.
        return static_cast<long long>(a.width()) * b.height() < static_cast<long long>(b.width()) * a.height();
    };
    return {native(less(narrower, ratio) ? narrower : ratio), native(less(ratio, wider) ? wider : ratio)};
}

QRect toQRect(const NativeRect& r) { return QRect(r.x, r.y, r.width, r.height); }
NativeRect fromQRect(const QRect& r) { return NativeRect{r.x(), r.y(), r.width(), r.height()}; }

}  // namespace panecast::ScreenPixels
