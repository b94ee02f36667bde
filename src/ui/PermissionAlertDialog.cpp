/*
 * Builds a message box from the alert, blocks in a nested event loop until the user answers, and
 * turns the pressed button back into its position in the alert's list.
 */
#include "ui/PermissionAlertDialog.h"

#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "ui/UiTexts.h"

namespace panecast {

int runPermissionAlert(const PermissionAlert& alert) {
    QMessageBox box;
    switch (alert.style) {
        case PermissionAlert::Style::warning: box.setIcon(QMessageBox::Warning); break;
        case PermissionAlert::Style::informational: box.setIcon(QMessageBox::Information); break;
        case PermissionAlert::Style::critical: box.setIcon(QMessageBox::Critical); break;
    }
    box.setWindowTitle(texts::permissionAlertTitle());
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QPushButton*> buttons;
    for (const auto& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    // Calling front() on an empty vector is undefined. With no buttons Qt adds an OK button
    // itself, which matches nothing below, so the result is -1.
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace panecast
