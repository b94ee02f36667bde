#include "ui/OverlayWindow.h"

#include <QBitmap>
#include <cmath>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/ScreenPixels.h"
#include "ui/Theme.h"

namespace panecast {

namespace Pixels = ScreenPixels;

// The ring is seen against any screen content, not against our palette: the full green.
QColor OverlayWindow::borderColor() { return QColor(0x34, 0xC7, 0x59); }

OverlayWindow::OverlayWindow(std::shared_ptr<NativeWindowOperations> windowOperations, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                          Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      ops_(std::move(windowOperations)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    resize(100, 100);
    winId();
    // Compositing managers put a drop shadow under every window but the desktop's own, and picom
    // casts a shaped window's shadow over its whole rectangle: the ring would dim the very
    // monitor it marks, on screen and in the shared picture. The ring is no window the user works
    // in; it is told apart the way the compositors read it.
    ops_->markAsDesktopElement(number());
    applyShape(Pixels::toNative(geometry(), screen()));

    // Coalesces bursts of restacking into one check, and keeps two windows that both want to be
    // on top from raising each other without pause.
    raiseTimer_.setSingleShot(true);
    raiseTimer_.setInterval(16);
    connect(&raiseTimer_, &QTimer::timeout, this, [this] { raiseIfCovered(); });
    stackingWatch_ = ops_->watchStacking(number(), [this] { restacked(); });
}

void OverlayWindow::restacked() {
    if (QWidget::isVisible() && !raiseTimer_.isActive()) raiseTimer_.start();
}

OverlayWindow::~OverlayWindow() = default;

NativeWindowOperations::Window OverlayWindow::number() const {
    return static_cast<NativeWindowOperations::Window>(winId());
}

QRegion OverlayWindow::ringRegion(QSize size, int width, int radius) {
    if (size.isEmpty()) return QRegion();
    QBitmap bitmap(size);
    bitmap.fill(Qt::color0);
    QPainter painter(&bitmap);
    QPainterPath ring;
    ring.setFillRule(Qt::OddEvenFill);
    const QRectF outer(QPointF(0, 0), QSizeF(size));
    ring.addRoundedRect(outer, radius, radius);
    const QRectF inner = outer.adjusted(width, width, -width, -width);
    if (!inner.isEmpty()) ring.addRoundedRect(inner, radius - width, radius - width);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawPath(ring);
    painter.end();
    return QRegion(bitmap);
}

void OverlayWindow::setFrame(const Rect& frame, bool) {
    const QRect native = Pixels::nativeFromScreenSpace(frame);
    const QRect logical = Pixels::toLogical(native, screen());
    if (logical != geometry()) setGeometry(logical);
    applyShape(native);
}

void OverlayWindow::applyShape(const QRect& native) {
    // Cut in native pixels, at the scale of the screen the ring is on: a window moving between screens
    // of different scales would otherwise keep a shape made for the other one.
    const double dpr = Pixels::devicePixelRatioAt(native, screen());
    const QRect sized(QPoint(0, 0), QSize(static_cast<int>(std::lround(geometry().width() * dpr)),
                                          static_cast<int>(std::lround(geometry().height() * dpr))));
    if (sized == shapedFor_) return;
    shapedFor_ = sized;
    const QRegion ring = ringRegion(sized.size(), static_cast<int>(std::lround(borderWidth * dpr)),
                                    static_cast<int>(std::lround(cornerRadius * dpr)));
    std::vector<NativeRect> rects;
    for (const QRect& r : ring) rects.push_back(Pixels::fromQRect(r));
    // Where the window system cuts no windows (the offscreen platform), Qt does.
    if (!ops_->setShape(number(), rects)) setMask(ringRegion(size()));
}

void OverlayWindow::orderFront() {
    if (!QWidget::isVisible()) show();
    raise();
}

void OverlayWindow::paintEvent(QPaintEvent* event) {
    // The shape leaves only the ring, so filling everything draws just the border.
    QPainter painter(this);
    painter.fillRect(event->rect(), borderColor());
}

void OverlayWindow::raiseIfCovered() {
    if (!QWidget::isVisible()) return;
    if (!ops_->isTopmost(number())) raise();
}

}  // namespace panecast
