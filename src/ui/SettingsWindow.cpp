#include "ui/SettingsWindow.h"

#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

#include "ui/SettingsView.h"
#include "ui/UiTexts.h"

namespace panecast::ui {

SettingsWindow::SettingsWindow(AppSettings& settings, std::shared_ptr<GlobalShortcuts> globalShortcuts, QWidget* parent)
    : QWidget(parent, Qt::Window), view_(new SettingsView(settings, std::move(globalShortcuts), this)) {
    setWindowTitle(texts::settingsWindowTitle());
    setObjectName(QStringLiteral("settingsWindow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // 520 × 620 to begin with; the user may make it taller to see every shortcut row at once, or
    // smaller, down to what keeps the form readable (it scrolls).
    resize(SettingsView::kWidth, SettingsView::kHeight);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    // Ctrl+W closes, as in other windows; a recorder that is recording takes the keys first.
    auto* close = new QShortcut(QKeySequence::Close, this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::present() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

}  // namespace panecast::ui
