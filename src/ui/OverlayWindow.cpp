#include "ui/OverlayWindow.h"

#include <xcb/xcb.h>

#include <QBitmap>
#include <cmath>
#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/Theme.h"
#include "x11/X11WindowTools.h"
#include "x11/XConnection.h"

namespace panecast {

namespace Tools = X11WindowTools;

// The ring is seen against any screen content, not against our palette: the full green.
QColor OverlayWindow::borderColor() { return QColor(0x34, 0xC7, 0x59); }

OverlayWindow::OverlayWindow(std::shared_ptr<XConnection> connection, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                          Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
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
    Tools::setWindowType(static_cast<xcb_window_t>(winId()), "_NET_WM_WINDOW_TYPE_DESKTOP");
    applyShape(Tools::toNative(geometry(), screen()));

    // Coalesces bursts of restacking into one check, and keeps two windows that both want to be
    // on top from raising each other without pause.
    raiseTimer_.setSingleShot(true);
    raiseTimer_.setInterval(16);
    connect(&raiseTimer_, &QTimer::timeout, this, [this] { raiseIfCovered(); });
    stackingAtom_ = Tools::atom("_NET_CLIENT_LIST_STACKING");
    QCoreApplication::instance()->installNativeEventFilter(this);

    // Qt's connection only hears of Qt's own windows; other clients' windows that are mapped or
    // raised above the ring are heard of on a connection that watches the whole root.
    connection_ = std::move(connection);
    if (!connection_ && Tools::connection()) {
        if (auto opened = XConnection::open()) connection_ = *opened;
    }
    if (connection_) {
        connection_->selectRootEvents(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        auto onRestack = [this](const xcb_generic_event_t&) { restacked(); };
        subscriptions_.push_back(connection_->addEventHandler(XCB_CONFIGURE_NOTIFY, onRestack));
        subscriptions_.push_back(connection_->addEventHandler(XCB_MAP_NOTIFY, onRestack));
        subscriptions_.push_back(connection_->addEventHandler(XCB_PROPERTY_NOTIFY, [this](const xcb_generic_event_t& e) {
            if (reinterpret_cast<const xcb_property_notify_event_t&>(e).atom == stackingAtom_) restacked();
        }));
        connection_->flush();
    }
}

void OverlayWindow::restacked() {
    if (QWidget::isVisible() && !raiseTimer_.isActive()) raiseTimer_.start();
}

OverlayWindow::~OverlayWindow() {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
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
    const QRect native = Tools::nativeFromScreenSpace(frame);
    const QRect logical = Tools::toLogical(native, screen());
    if (logical != geometry()) setGeometry(logical);
    applyShape(native);
}

void OverlayWindow::applyShape(const QRect& native) {
    if (!Tools::connection()) {
        // Without X (the offscreen platform) Qt cuts the window.
        setMask(ringRegion(size()));
        return;
    }
    // Cut in X pixels, at the scale of the screen the ring is on: a window moving between screens
    // of different scales would otherwise keep a shape made for the other one.
    const double dpr = Tools::devicePixelRatioAt(native, screen());
    const QRect sized(QPoint(0, 0), QSize(static_cast<int>(std::lround(geometry().width() * dpr)),
                                          static_cast<int>(std::lround(geometry().height() * dpr))));
    if (sized == shapedFor_) return;
    shapedFor_ = sized;
    const QRegion ring = ringRegion(sized.size(), static_cast<int>(std::lround(borderWidth * dpr)),
                                    static_cast<int>(std::lround(cornerRadius * dpr)));
    std::vector<QRect> rects(ring.begin(), ring.end());
    Tools::setBoundingShape(static_cast<xcb_window_t>(winId()), rects);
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

bool OverlayWindow::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !QWidget::isVisible()) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->atom == stackingAtom_ && e->window == Tools::rootWindow()) restacked();
    } else if (type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY) {
        restacked();
    } else if (type == XCB_VISIBILITY_NOTIFY) {
        // Without a compositor the server says so when a window comes over ours.
        const auto* e = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
        if (e->window == static_cast<xcb_window_t>(winId()) && e->state != XCB_VISIBILITY_UNOBSCURED) restacked();
    }
    return false;
}

void OverlayWindow::raiseIfCovered() {
    if (!QWidget::isVisible()) return;
    if (!Tools::isTopmost(static_cast<xcb_window_t>(winId()))) raise();
}

}  // namespace panecast
