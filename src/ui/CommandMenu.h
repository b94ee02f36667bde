#pragma once
// The command menu "panecast": start or stop sharing, the source picker, and showing or hiding
// the output window. Each label carries the display text of the action's global shortcut (the
// keys themselves act through the global shortcuts, not through the menu). The labels and the
// enabling follow the session and the settings as they publish changes. Main thread only.

#include <QMenu>
#include <memory>

#include "model/AppSettings.h"
#include "session/AppController.h"
#include "support/Subscription.h"

class QAction;

namespace panecast {

class CommandMenu final : public QMenu {
    Q_OBJECT

public:
    // `activeHotKeys`: the actions whose hot key really works, the only ones whose items show
    // their keys; absent: every action's. `hiddenModeAvailable`: false where the desktop cannot
    // park the output window, and the hide toggle is then disabled.
    CommandMenu(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppController> controller,
                const Published<ShortcutActionSet>* activeHotKeys = nullptr, bool hiddenModeAvailable = true,
                QWidget* parent = nullptr);
    ~CommandMenu() override;

    // Exactly one of the two shows: start while no session is busy, stop while one is.
    QAction* startAction() const { return start_; }
    QAction* stopAction() const { return stop_; }
    // Enabled only while a session is busy.
    QAction* pickerAction() const { return picker_; }
    QAction* showWindowAction() const { return showWindow_; }
    // Inverts the hidden mode and nothing else; disabled where hidden mode is unavailable.
    QAction* hideToggleAction() const { return hideToggle_; }

    // Brings labels and enabling in line with the current values (also run before the menu
    // opens and one turn after any of them changes).
    void update();

private:
    void scheduleUpdate();

    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<AppController> controller_;
    const Published<ShortcutActionSet>* activeHotKeys_;
    bool hiddenModeAvailable_;
    QAction* start_;
    QAction* stop_;
    QAction* picker_;
    QAction* showWindow_;
    QAction* hideToggle_;
    bool updatePending_ = false;
    SubscriptionBag subscriptions_;
};

}  // namespace panecast
