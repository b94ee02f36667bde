#include "ui/OutputContainer.h"

#include <QPaintEvent>
#include <QPainter>

namespace panecast {

OutputContainer::OutputContainer(QWidget* parent) : QWidget(parent), placeholder_(new PlaceholderView(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(1280, 720);
    placeholder_->setGeometry(rect());
}

OutputContainer::~OutputContainer() { QObject::disconnect(destroyedConnection_); }

void OutputContainer::setContent(PlatformView* view) {
    QWidget* widget = dynamic_cast<QWidget*>(view);
    if (widget) {
        if (widget == contentView_) return;
        if (contentView_) contentView_->hide();
        QObject::disconnect(destroyedConnection_);
        contentView_ = widget;
        // A view deleted by its owner while shown leaves the placeholder, not an empty black area.
        destroyedConnection_ = connect(widget, &QObject::destroyed, this, [this] {
            contentView_ = nullptr;
            placeholder_->show();
            placeholder_->raise();
        });
        if (widget->parentWidget() != this) widget->setParent(this);
        widget->setGeometry(rect());
        widget->stackUnder(placeholder_);
        widget->show();
        placeholder_->hide();
        return;
    }
    if (!contentView_) return;
    // Only hidden, not handed back: an OpenGL view would lose its context on every switch.
    contentView_->hide();
    QObject::disconnect(destroyedConnection_);
    contentView_ = nullptr;
    placeholder_->show();
    placeholder_->raise();
}

void OutputContainer::resizeEvent(QResizeEvent*) {
    placeholder_->setGeometry(rect());
    if (contentView_) contentView_->setGeometry(rect());
}

void OutputContainer::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
}

}  // namespace panecast
