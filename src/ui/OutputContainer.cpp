#include "ui/OutputContainer.h"

#include <QPaintEvent>
#include <QPainter>
#include <QThread>

namespace panecast {

OutputContainer::OutputContainer(QWidget* parent) : QWidget(parent), placeholder_(new PlaceholderView(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(1280, 720);
    placeholder_->setGeometry(rect());
}

OutputContainer::~OutputContainer() {
    QObject::disconnect(destroyedConnection_);
    stopWatchingFrames();
}

void OutputContainer::setContent(PlatformView* view) {
    QWidget* widget = dynamic_cast<QWidget*>(view);
    if (widget) {
        if (widget == contentView_) return;
        if (contentView_) contentView_->hide();
        QObject::disconnect(destroyedConnection_);
        stopWatchingFrames();
        contentView_ = widget;
        // A view deleted by its owner while shown leaves the placeholder, not an empty black area.
        destroyedConnection_ = connect(widget, &QObject::destroyed, this, [this] {
            watchedLayer_ = nullptr;  // went with the view's renderer
            contentView_ = nullptr;
            placeholder_->show();
            placeholder_->raise();
        });
        if (widget->parentWidget() != this) widget->setParent(this);
        widget->setGeometry(rect());
        widget->stackUnder(placeholder_);
        bool holdsFrame = true;
        if (auto* frames = dynamic_cast<FrameView*>(view)) {
            watchedLayer_ = &frames->layer();
            watchedLayer_->setHoldsFrameHandler([this](bool holds) {
                // A flush here hides the view at once, before the emptied layer reaches it.
                if (!holds && QThread::currentThread() == thread()) {
                    showContent(false);
                    return;
                }
                // Frames come on the capture's thread: shown on ours, if a frame is still there.
                QMetaObject::invokeMethod(
                    this, [this] { showContent(watchedLayer_ && watchedLayer_->current().frame.has_value()); },
                    Qt::QueuedConnection);
            });
            holdsFrame = watchedLayer_->current().frame.has_value();
        }
        showContent(holdsFrame);
        return;
    }
    if (!contentView_) return;
    // Only hidden, not handed back: an OpenGL view would lose its context on every switch.
    contentView_->hide();
    QObject::disconnect(destroyedConnection_);
    stopWatchingFrames();
    contentView_ = nullptr;
    placeholder_->show();
    placeholder_->raise();
}

void OutputContainer::showContent(bool shown) {
    if (!contentView_) return;
    if (shown) {
        contentView_->show();
        placeholder_->hide();
    } else {
        contentView_->hide();
        placeholder_->show();
        placeholder_->raise();
    }
}

void OutputContainer::stopWatchingFrames() {
    if (watchedLayer_) watchedLayer_->setHoldsFrameHandler(nullptr);
    watchedLayer_ = nullptr;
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
