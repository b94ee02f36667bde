#include "ui/MenuBarPanel.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/MenuBarIcon.h"
#include "ui/OverlayWindow.h"
#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast {

namespace {
// The popup's hairline border, so it stands apart from windows of the same colour under it.
constexpr int kPopupBorder = 1;
}  // namespace


Qt::WindowFlags MenuBarPanel::popupFlags() {
    // Not a Qt::Popup: on X11 a popup grabs the keyboard, and while any client holds an active
    // grab no passive key grab fires, so the global shortcuts printed on the panel's buttons
    // would do nothing while it is open. A frameless, managed tool window that takes the focus
    // lets them through; it closes as a menu does: on focus loss, on Escape and, as it holds the
    // pointer (never the keyboard), on a click elsewhere.
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
}

MenuBarPanel::MenuBarPanel(Presentation presentation, std::shared_ptr<AppSettings> settings,
                           std::shared_ptr<AppController> controller, MenuBarView::Actions actions, QMenu* commandMenu,
                           QWidget* parent)
    : QWidget(parent, presentation == Presentation::popup ? popupFlags() : Qt::WindowFlags(Qt::Window)),
      presentation_(presentation) {
    setObjectName(presentation == Presentation::popup ? QStringLiteral("menuBarPopup") : QStringLiteral("menuBarWindow"));
    setWindowTitle(texts::panelWindowTitle());
    setWindowIcon(MenuBarIconLabel::icon());
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    const int border = presentation == Presentation::popup ? kPopupBorder : 0;
    layout->setContentsMargins(border, border, border, border);
    layout->setSpacing(0);
    if (presentation == Presentation::window && commandMenu) {
        menuBar_ = new QMenuBar(this);
        menuBar_->addMenu(commandMenu);
        layout->setMenuBar(menuBar_);
    }

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    view_ = new MenuBarView(std::move(settings), std::move(controller), std::move(actions));
    scroll_->setWidget(view_);
    layout->addWidget(scroll_);

    connect(view_, &MenuBarView::rebuilt, this, &MenuBarPanel::fitToContent);
    connect(view_, &MenuBarView::dismissRequested, this, [this] {
        if (presentation_ == Presentation::popup) close();
    });
    fitToContent();
}

MenuBarPanel::~MenuBarPanel() = default;

QRect MenuBarPanel::popupFrame(const QRect& anchor, const QSize& size, const QRect& available) {
    const bool below = anchor.top() + anchor.height() / 2 < available.top() + available.height() / 2;
    int x = anchor.left() + anchor.width() / 2 - size.width() / 2;
    int y = below ? anchor.bottom() + 1 + anchorGap : anchor.top() - anchorGap - size.height();
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {QPoint(x, y), size};
}

QRect MenuBarPanel::availableArea() const {
    QScreen* screen = nullptr;
    if (presentation_ == Presentation::popup && anchor_.isValid()) screen = QGuiApplication::screenAt(anchor_.center());
    if (!screen) screen = this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect(0, 0, 1920, 1080);
    QRect area = screen->availableGeometry();
    // Qt takes one work area for all monitors, or none at all without _NET_WORKAREA: a panel
    // on this monitor alone (or an unlisted bar) shows only in the struts.
    if (workArea_) {
        if (auto reserved = workArea_(screen); reserved && !area.intersected(*reserved).isEmpty())
            area = area.intersected(*reserved);
    }
    // The green ring around a shared display runs along the monitor's edges, above every managed
    // window: the popup keeps clear of it rather than have its edge drawn over.
    if (presentation_ != Presentation::popup) return area;
    const int clearance = OverlayWindow::borderWidth;
    return area.adjusted(clearance, clearance, -clearance, -clearance);
}

void MenuBarPanel::fitToContent() {
    const QSize content = view_->sizeHint();
    const QMargins margins = layout()->contentsMargins();
    const int menuHeight = menuBar_ ? menuBar_->sizeHint().height() : 0;
    // A window's frame takes some of the screen too; leave room for a title bar.
    const int frameAllowance = presentation_ == Presentation::window ? 40 : 0;
    const int chrome = margins.top() + margins.bottom() + menuHeight;
    const int maxContentHeight = std::max(120, availableArea().height() - chrome - frameAllowance);
    const bool scrolls = content.height() > maxContentHeight;
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int barWidth = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    const QSize size(content.width() + barWidth + margins.left() + margins.right(),
                     std::min(content.height(), maxContentHeight) + chrome);
    setFixedSize(size);
    if (presentation_ == Presentation::popup && anchor_.isValid())
        move(popupFrame(anchor_, size, availableArea()).topLeft());
}

void MenuBarPanel::popUp(const QRect& anchor) {
    anchor_ = anchor.isValid() && !anchor.isEmpty() ? anchor : QRect(QCursor::pos(), QSize(1, 1));
    fitToContent();
    show();
    raise();
    activateWindow();
}

void MenuBarPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    emit appeared();
}

void MenuBarPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (pointerGrabbed_)
        if (QWindow* handle = windowHandle()) handle->setMouseGrabEnabled(false);
    pointerGrabbed_ = false;
    wasActive_ = false;
    emit disappeared();
}

void MenuBarPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (presentation_ != Presentation::popup || event->type() != QEvent::ActivationChange || !isVisible()) return;
    // Only a loss after the focus came: the window manager may activate the window a moment
    // after it is mapped.
    if (isActiveWindow()) {
        wasActive_ = true;
        grabPointer();
    } else if (wasActive_) {
        close();
    }
}

void MenuBarPanel::grabPointer() {
    // The pointer alone, so that a click anywhere else (the desktop, the tray icon) closes the
    // panel as it closes a menu, even where that click moves no focus. The grab fails until the
    // window is viewable: tried again on each paint and activation until it holds.
    if (presentation_ != Presentation::popup || pointerGrabbed_ || !isVisible()) return;
    if (QWindow* handle = windowHandle()) pointerGrabbed_ = handle->setMouseGrabEnabled(true);
}

void MenuBarPanel::mousePressEvent(QMouseEvent* event) {
    if (presentation_ == Presentation::popup && !rect().contains(event->position().toPoint())) {
        event->accept();
        close();
        return;
    }
    QWidget::mousePressEvent(event);
}

void MenuBarPanel::keyPressEvent(QKeyEvent* event) {
    if (presentation_ == Presentation::popup && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MenuBarPanel::closeEvent(QCloseEvent* event) {
    if (presentation_ == Presentation::window && minimizesOnClose_) {
        event->ignore();
        showMinimized();
        return;
    }
    QWidget::closeEvent(event);
}

void MenuBarPanel::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (presentation_ != Presentation::popup) return;
    grabPointer();
    QPainter p(this);
    p.setPen(QPen(ui::color(ui::ColorRole::separator, palette()), kPopupBorder));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace panecast
