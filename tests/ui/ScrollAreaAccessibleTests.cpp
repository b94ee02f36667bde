// Scroll areas as screen readers see them, with the interface the application installs: their
// children, and the answer to a child asked for by a count taken before a scroll bar hid (Qt's
// own interface reads past the end of its list there, and the application crashed).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "QtTestApplication.h"
#include "ui/ScrollAreaAccessible.h"

namespace panecast {
namespace {

QObject* childObject(QAccessibleInterface* iface, int index) {
    QAccessibleInterface* child = iface->child(index);
    return child ? child->object() : nullptr;
}

TEST(ScrollAreaAccessibleTest, ChildrenAreTheViewportAndTheShownScrollBarsAndNoneLiesPastTheEnd) {
    test::qtTestApplication();
    ScrollAreaAccessible::install();
    QScrollArea area;
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setFixedSize(100, 1000);
    area.setWidget(content);
    area.resize(200, 200);
    area.show();
    QScrollBar* bar = area.verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->isVisible(); }));

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&area);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Client);
    ASSERT_EQ(iface->childCount(), 2);
    EXPECT_EQ(childObject(iface, 0), area.viewport());
    EXPECT_EQ(childObject(iface, 1), bar->parentWidget());
    EXPECT_EQ(iface->indexOfChild(iface->child(1)), 1);
    EXPECT_EQ(iface->child(1)->parent(), iface);

    // A walker counted two children; then the content shrinks and the scroll bar hides.
    content->setFixedSize(100, 50);
    ASSERT_TRUE(test::waitUntil([&] { return !bar->isVisible(); }));
    EXPECT_EQ(iface->childCount(), 1);
    EXPECT_EQ(childObject(iface, 0), area.viewport());
    for (int stale : {1, 2, -1}) EXPECT_EQ(iface->child(stale), nullptr) << "child " << stale;
}

TEST(ScrollAreaAccessibleTest, ScrollAreasThatQtKnowsBetterKeepQtsInterface) {
    test::qtTestApplication();
    ScrollAreaAccessible::install();
    QPlainTextEdit edit(QStringLiteral("notes"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&edit);
    ASSERT_NE(iface, nullptr);
    EXPECT_NE(iface->textInterface(), nullptr) << "a text edit must stay readable as text";
}

}  // namespace
}  // namespace panecast
