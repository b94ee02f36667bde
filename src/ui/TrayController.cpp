/*
 * Opens the panel in one of two forms: a popup built for each opening while a tray is there, or a
 * window built once and kept. start() shows the icon and, when no tray answers, polls until one
 * does or the wait runs out, which opens the window. Session state changes reach the icon's
 * tooltip through an update posted to the main queue. Launch and the appearance of either panel
 * lead to the same action, which a shared flag lets run once.
 */
#include "ui/TrayController.h"

#include "support/MainQueue.h"
#include "ui/CommandMenu.h"
#include "ui/MenuBarIcon.h"
#include "ui/MenuBarPanel.h"
#include "ui/UiTexts.h"

namespace panecast {

TrayController::TrayController(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppController> controller,
                               Options options, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      controller_(std::move(controller)),
      options_(std::move(options)),
      menu_(std::make_unique<CommandMenu>(settings_, controller_, options_.activeHotKeys,
                                          !options_.limits.hiddenMode.has_value())),
      tray_(std::make_unique<QSystemTrayIcon>(MenuBarIconLabel::icon())) {
    // The icon only borrows the menu; menu_ keeps ownership.
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopup();
    });
    stateSubscription_ = controller_->sessionState().subscribe(
        [this](const CaptureSessionState&) {
            // Several changes before the queue runs share one posted update, which reads the state
            // current by then. The QPointer covers a controller destroyed while the update waits.
            if (tooltipPending_) return;
            tooltipPending_ = true;
            MainQueue::current().post([self = QPointer<TrayController>(this)] {
                if (self) self->updateToolTip();
            });
        },
        {.dropFirst = true});
    updateToolTip();
}

TrayController::~TrayController() {
    // The popup is a top level of its own; it must not outlive the objects it shows.
    if (popup_) {
        // Disconnected first, so that deleting the popup cannot call the disappeared handler on a
        // controller being torn down.
        popup_->disconnect(this);
        delete popup_.data();
    }
    tray_->setContextMenu(nullptr);
}

bool TrayController::trayAvailable() const {
    return options_.isTrayAvailable ? options_.isTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

MenuBarView::Actions TrayController::viewActions() const {
    return {options_.openSettings, options_.quit, {}, options_.limits, options_.outputWindowOnSharedDisplay,
            options_.observeOutputWindowPlacement, options_.requestWindows, options_.activeHotKeys};
}

void TrayController::updateToolTip() {
    // Cleared before the state is read, so a later change posts a new update.
    tooltipPending_ = false;
    tray_->setToolTip(texts::trayToolTip(QString::fromStdString(controller_->sessionState().value().statusMessage())));
}

void TrayController::start() {
    tray_->show();
    if (trayAvailable()) return;
    waitStarted_ = MainQueue::current().now();
    pollTray();
}

void TrayController::pollTray() {
    // A tray that turns up ends the polling with nothing more to do, as start() has already shown
    // the icon.
    if (trayAvailable()) return;
    if (MainQueue::current().now() - waitStarted_ >= options_.trayWaitSeconds) {
        openPanelWindow();
        return;
    }
    MainQueue::current().postAfter(options_.trayPollSeconds, [self = QPointer<TrayController>(this)] {
        if (self) self->pollTray();
    });
}

void TrayController::openPanelWindow() {
    if (!window_) {
        window_ = std::make_unique<MenuBarPanel>(MenuBarPanel::Presentation::window, settings_, controller_,
                                                 viewActions(), menu_.get());
        connect(window_.get(), &MenuBarPanel::appeared, this, &TrayController::runAppearActionOnce);
    }
    // Without a tray nothing else brings the window back once closed.
    window_->setMinimizesOnClose(!trayAvailable());
    // Also restores a minimised window, which show() would leave minimised.
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void TrayController::openPanel() {
    if (tray_->isVisible() && trayAvailable()) {
        // togglePopup() would close a popup that is already there.
        if (!popup_) togglePopup();
        return;
    }
    openPanelWindow();
}

void TrayController::togglePopup() {
    if (popup_ && popup_->isVisible()) {
        popup_->close();
        return;
    }
    // With a popup closed at 10.0, a click at 10.1 is ignored and one at 10.4 opens a new one. A
    // negative time means none has closed yet.
    if (popupClosedAt_ >= 0 && MainQueue::current().now() - popupClosedAt_ < reopenGuardSeconds) return;

    // Built afresh for each opening and gone once closed: nothing of an earlier opening shows.
    auto* panel = new MenuBarPanel(MenuBarPanel::Presentation::popup, settings_, controller_, viewActions());
    panel->setWorkArea(options_.workArea);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &MenuBarPanel::appeared, this, &TrayController::runAppearActionOnce);
    // WA_DeleteOnClose acts on a close, not on a mere hide, so a popup that was only hidden is
    // closed here to be deleted.
    connect(panel, &MenuBarPanel::disappeared, this, [this, panel] {
        popupClosedAt_ = MainQueue::current().now();
        if (popup_ == panel) panel->close();
    });
    popup_ = panel;
    panel->popUp(tray_->geometry());
}

void TrayController::runLaunchAppearAction() { runAppearActionOnce(); }

void TrayController::runAppearActionOnce() {
    if (appearActionRan_) return;
    // Set before the action runs, so nothing it sets off can start it again.
    appearActionRan_ = true;
    MenuBarView::runAppearAction(*settings_, *controller_);
}

}  // namespace panecast
