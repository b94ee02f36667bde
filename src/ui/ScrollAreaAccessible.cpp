/*
 * Registers a scroll area interface with Qt whose child list is built afresh for each question.
 * install() adds the factory, the factory wraps a matching scroll area, and counting, indexing and
 * hit testing go through the one children() list, so they agree on the order. Nothing is kept
 * between calls, so child() checks an index against the list of that moment.
 */
#include "ui/ScrollAreaAccessible.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QScrollBar>

namespace panecast {

namespace {

QAccessibleInterface* scrollAreaFactory(const QString& className, QObject* object) {
    // Asked for each class of the object from the most derived up: answering only at these two
    // leaves the scroll areas Qt knows better (text edits, item views) to Qt.
    if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
    auto* area = qobject_cast<QAbstractScrollArea*>(object);
    return area ? new ScrollAreaAccessible(area) : nullptr;
}

}  // namespace

ScrollAreaAccessible::ScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

void ScrollAreaAccessible::install() {
    static const bool installed = [] {
        QAccessible::installFactory(scrollAreaFactory);
        return true;
    }();
    (void)installed;
}

QAbstractScrollArea* ScrollAreaAccessible::area() const { return static_cast<QAbstractScrollArea*>(widget()); }

QList<QWidget*> ScrollAreaAccessible::children() const {
    QList<QWidget*> children;
    QAbstractScrollArea* a = area();
    if (QWidget* viewport = a->viewport()) children.append(viewport);
    for (QScrollBar* bar : {a->horizontalScrollBar(), a->verticalScrollBar()}) {
        // Qt puts a scroll bar into a container widget, and that container is the area's direct
        // child, so the bar's parent is listed and not the bar.
        if (bar && bar->isVisible() && bar->parentWidget()) children.append(bar->parentWidget());
    }
    if (QWidget* corner = a->cornerWidget(); corner && corner->isVisible()) children.append(corner);
    return children;
}

// The base check has to come first: area() casts widget(), which is null once the widget is gone.
bool ScrollAreaAccessible::isValid() const { return QAccessibleWidget::isValid() && area()->viewport(); }

int ScrollAreaAccessible::childCount() const { return static_cast<int>(children().size()); }

QAccessibleInterface* ScrollAreaAccessible::child(int index) const {
    const QList<QWidget*> list = children();
    if (index < 0 || index >= list.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(list.at(index));
}

int ScrollAreaAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (!child || !child->object()) return -1;
    // An object that is no widget casts to null, which the list never holds, so the answer is -1.
    return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
}

QAccessibleInterface* ScrollAreaAccessible::childAt(int x, int y) const {
    if (!area()->isVisible()) return nullptr;
    for (QWidget* w : children()) {
        if (QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).contains(x, y))
            return QAccessible::queryAccessibleInterface(w);
    }
    return nullptr;
}

}  // namespace panecast
