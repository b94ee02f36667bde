#pragma once
// Our windows' geometry between Qt and the window system. The logic works in native pixels, in
// screen space (origin at the bottom left of the primary monitor, y up); the window system and
// Qt are top-left. Qt's logical geometry is native pixels divided by the device pixel ratio of
// the screen the window is on, with each screen's top-left corner kept in native pixels; the
// conversions here follow that rule.

#include <QRect>
#include <QSize>
#include <vector>

#include "platform/NativeWindowOperations.h"
#include "support/Geometry.h"

class QScreen;

namespace panecast::ScreenPixels {

// A screen's rectangle in native pixels.
QRect nativeScreenRect(const QScreen* screen);
std::vector<QRect> nativeScreenRects();
// The height of the primary monitor in native pixels; 0 without screens.
int primaryHeight();
bool intersectsAnyScreen(const QRect& native);

QRect toNative(const QRect& logical, const QScreen* screen);
// The device pixel ratio of the screen holding the centre of `native`, else of `fallback`, else 1.
double devicePixelRatioAt(const QRect& native, const QScreen* fallback);
// The logical rectangle of a native one, with the factor of the screen holding its centre (or of
// `fallback` when no screen does); it never reaches past the native one.
QRect toLogical(const QRect& native, const QScreen* fallback);

// Screen space (y up, doubles) and native pixels (y down, whole pixels); edges are rounded, so a
// rectangle keeps its right and bottom edges where they round to.
Rect screenSpaceFromNative(const QRect& native);
QRect nativeFromScreenSpace(const Rect& rect);

// The aspect range that holds the ratio `aspect` and also admits `size`, which was fitted to that
// ratio with its sides rounded down to whole pixels: a manager that enforces the exact ratio would
// otherwise trim a pixel off such a size every time the window is placed.
NativeAspectRange aspectRangeAdmitting(QSize aspect, QSize size);

QRect toQRect(const NativeRect& rect);
NativeRect fromQRect(const QRect& rect);

}  // namespace panecast::ScreenPixels
