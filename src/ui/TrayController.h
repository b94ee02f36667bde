#pragma once
// The application's place on the desktop: a tray icon whose click opens the menu-bar panel as a
// popup by the icon and whose context menu is the command menu "panecast". Trays often come up
// after the applications of a session, so the controller waits a few seconds for one; where none
// turns up, the panel opens as an ordinary window instead, so the application is never out of
// reach. Main thread only.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

#include "model/AppSettings.h"
#include "session/AppController.h"
#include "support/Subscription.h"
#include "ui/MenuBarView.h"

namespace panecast {

class CommandMenu;
class MenuBarPanel;

class TrayController final : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Opens the settings window.
        std::function<void()> openSettings;
        // Ends the application; absent: QCoreApplication::exit(0).
        std::function<void()> quit;
        // Whether the desktop shows tray icons now; absent: QSystemTrayIcon::isSystemTrayAvailable().
        std::function<bool()> isTrayAvailable;
        // The part of a screen that no panel or dock reserves (logical coordinates), from the
        // struts themselves; absent, or answering nothing: what Qt reports.
        std::function<std::optional<QRect>(const QScreen*)> workArea;
        // How long start() waits for a tray before opening the panel as a window, and how often
        // it looks.
        double trayWaitSeconds = 5.0;
        double trayPollSeconds = 0.25;
        // What the desktop cannot do, and the output window's place, for the panel.
        DesktopLimits limits;
        std::function<bool()> outputWindowOnSharedDisplay;
        std::function<Subscription(std::function<void()>)> observeOutputWindowPlacement;
        std::function<void()> requestWindows;
        // The actions whose hot key really works; absent: every action's (MenuBarView::Actions).
        const Published<ShortcutActionSet>* activeHotKeys = nullptr;
    };

    // A click on the icon this soon after the popup closed was the click that closed it.
    static constexpr double reopenGuardSeconds = 0.3;

    TrayController(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppController> controller, Options options,
                   QObject* parent = nullptr);
    ~TrayController() override;

    // Shows the tray icon (it docks whenever a tray is there), and opens the panel window when no
    // tray turns up within the wait.
    void start();
    // The panel's on-appear action, run at launch: starts sharing when the settings ask to start
    // at launch and no session is busy. It runs once per run: the panel's first appearance runs
    // it only if launch did not, and later openings never start anything, so a session the user
    // stopped stays stopped.
    void runLaunchAppearAction();

    // Opens the panel: the popup by the icon while the tray shows it, else the window.
    void openPanel();
    // A click on the icon: opens the popup, or closes it when open.
    void togglePopup();

    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    CommandMenu* commandMenu() const { return menu_.get(); }
    // The open popup; null while closed.
    MenuBarPanel* popup() const { return popup_.data(); }
    // The panel window; null unless the desktop has no tray.
    MenuBarPanel* panelWindow() const { return window_.get(); }

private:
    bool trayAvailable() const;
    void pollTray();
    void openPanelWindow();
    void runAppearActionOnce();
    void updateToolTip();
    MenuBarView::Actions viewActions() const;

    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<AppController> controller_;
    Options options_;
    std::unique_ptr<CommandMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QPointer<MenuBarPanel> popup_;
    std::unique_ptr<MenuBarPanel> window_;
    double waitStarted_ = 0;
    double popupClosedAt_ = -1;
    bool appearActionRan_ = false;
    bool tooltipPending_ = false;
    Subscription stateSubscription_;
};

}  // namespace panecast
