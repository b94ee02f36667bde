#pragma once
// What a screen reader does to the widgets over AT-SPI, without the bus: it walks the accessible
// tree, keeps each object's child count, and asks for the children by those counts later, when
// the widgets may have been rebuilt (AT-SPI walkers count, then ask for each child in turn).

#include <QAccessible>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace panecast::testing {

// Every object under `root` (itself included) with the number of children it has now.
inline std::vector<std::pair<QAccessible::Id, int>> takeAccessibleTree(QAccessibleInterface* root) {
    std::vector<std::pair<QAccessible::Id, int>> objects;
    std::vector<QAccessibleInterface*> pending{root};
    while (!pending.empty()) {
        QAccessibleInterface* iface = pending.back();
        pending.pop_back();
        const int count = iface->childCount();
        objects.emplace_back(QAccessible::uniqueId(iface), count);
        for (int i = 0; i < count; ++i)
            if (QAccessibleInterface* child = iface->child(i)) pending.push_back(child);
    }
    return objects;
}

// Asks each object of an earlier walk that is still known for every child it had then, and for
// one past: what a walker that counted before a rebuild asks. Returns what was wrong with the
// answers (a child that is no valid object); "gone" counts the objects no longer known.
inline QStringList askByOldCounts(const std::vector<std::pair<QAccessible::Id, int>>& objects, int* gone = nullptr) {
    QStringList faults;
    for (const auto& [id, count] : objects) {
        QAccessibleInterface* iface = QAccessible::accessibleInterface(id);
        if (!iface || !iface->isValid()) {
            if (gone) ++*gone;
            continue;
        }
        for (int i = 0; i <= count; ++i) {
            QAccessibleInterface* child = iface->child(i);
            if (!child) continue;
            if (!child->isValid() || child->parent() == nullptr)
                faults << QStringLiteral("%1 child %2").arg(iface->text(QAccessible::Name)).arg(i);
            (void)child->text(QAccessible::Name);
            (void)child->role();
        }
    }
    return faults;
}

}  // namespace panecast::testing
