#include "ui/PlaceholderView.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast {

QColor PlaceholderView::textColor() { return QColor(255, 255, 255, 140); }

PlaceholderView::PlaceholderView(QWidget* parent) : QWidget(parent), label_(new QLabel(texts::placeholder(), this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    label_->setTextFormat(Qt::PlainText);
    QFont f = ui::font(ui::FontRole::body);
    f.setPixelSize(14);
    label_->setFont(f);
    // Set on the label's own palette so neither the application's palette nor a style sheet
    // changes it.
    QPalette palette = label_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText, textColor());
        palette.setColor(group, QPalette::Window, Qt::black);
    }
    label_->setPalette(palette);
    label_->setAutoFillBackground(false);

    // The label fills the view and centres its text itself: given only its size hint, a
    // wrapping label picks a narrow width and breaks the second line although the window has
    // room for it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(label_);
}

void PlaceholderView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
}

}  // namespace panecast
