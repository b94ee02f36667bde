#include "ui/SourcePickerWindowController.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/SourcePickerView.h"

namespace panecast {

SourcePickerWindow::SourcePickerWindow(SourcePickerView* content) : QWidget(nullptr, Qt::Window), view_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);
}

void SourcePickerWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Working in any other window puts the picker away; the next show() brings it back.
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) hide();
}

const QString& SourcePickerWindowController::windowTitle() {
    static const QString t = QStringLiteral("panecast — ソース選択");
    return t;
}

SourcePickerWindowController::SourcePickerWindowController(AppSettings& settings,
                                                           std::weak_ptr<AppController> controller,
                                                           SourcePickerModel::ExcludedWindowIDs excludedWindowIDs,
                                                           const Desktop& desktop)
    : model_(SourcePickerModel::create(std::move(excludedWindowIDs), desktop.captureService, desktop.windowServer)) {
    window_ = std::make_unique<SourcePickerWindow>(new SourcePickerView(model_, settings, std::move(controller)));
    window_->setWindowTitle(windowTitle());
    window_->setObjectName(QStringLiteral("sourcePickerWindow"));
    window_->resize(kContentSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(kContentSize.width() / 2, kContentSize.height() / 2));
    }
}

SourcePickerWindowController::~SourcePickerWindowController() = default;

SourcePickerFactory SourcePickerWindowController::factory(Desktop desktop) {
    return [desktop](AppSettings& settings, std::weak_ptr<AppController> controller,
                     std::function<std::unordered_set<std::uint32_t>()> excludedWindowIDs) {
        return std::make_unique<SourcePickerWindowController>(settings, std::move(controller),
                                                              std::move(excludedWindowIDs), desktop);
    };
}

SourcePickerView* SourcePickerWindowController::view() const { return window_->view(); }

void SourcePickerWindowController::show() {
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    spawn(refreshModel());
}

std::int64_t SourcePickerWindowController::windowNumber() const {
    // Asking for the id of a window not made yet would make it.
    if (!window_->testAttribute(Qt::WA_WState_Created)) return 0;
    return static_cast<std::int64_t>(window_->winId());
}

Task<void> SourcePickerWindowController::refreshModel() { return model_->refresh(); }

}  // namespace panecast
