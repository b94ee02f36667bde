#pragma once
// ScrollAreaAccessible: a scroll area as a screen reader sees it, as Qt shows it: the viewport,
// then the container of each scroll bar that is shown, then a shown corner widget. Unlike Qt's
// own it answers a child asked for past the end with none.
//
// Screen readers ask for a child by an index counted a moment before (AT-SPI walkers take the
// count, then each child in turn), and a scroll area loses a child whenever a scroll bar hides,
// as the panel does when it is rebuilt or fitted to its content. Qt's interface reads past the
// end of its list for such an index and hands a stray pointer on: the application crashes.

#include <QAccessibleWidget>
#include <QList>

class QAbstractScrollArea;

namespace panecast {

class ScrollAreaAccessible final : public QAccessibleWidget {
public:
    explicit ScrollAreaAccessible(QAbstractScrollArea* area);

    // From now on every scroll area (QScrollArea and the scroll areas Qt has no other interface
    // for) gets this interface. Call once the QApplication exists: factories installed later are
    // asked first, and the QApplication installs Qt's own. Safe to call again.
    static void install();

    bool isValid() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

private:
    QAbstractScrollArea* area() const;
    QList<QWidget*> children() const;
};

}  // namespace panecast
