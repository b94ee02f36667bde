/*
 * Builds a menu of session and output-window commands and keeps its labels, visibility and enabled
 * states in step with the published state. Clicks go out to the controller or the settings; the
 * changes come back through subscriptions, which queue one refresh on the main queue. Opening the
 * menu refreshes it directly. A current main queue must be set before a change arrives.
 */
#include "ui/CommandMenu.h"

#include <QAction>
#include <QPointer>

#include "support/MainQueue.h"
#include "ui/UiTexts.h"
#include "ui/ShortcutSuffixStyle.h"

namespace panecast {

CommandMenu::CommandMenu(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppController> controller,
                         const Published<ShortcutActionSet>* activeHotKeys, bool hiddenModeAvailable, QWidget* parent)
    : QMenu(texts::commandMenuTitle(), parent),
      settings_(std::move(settings)),
      controller_(std::move(controller)),
      activeHotKeys_(activeHotKeys),
      hiddenModeAvailable_(hiddenModeAvailable) {
    setObjectName(QStringLiteral("commandMenu"));
    setStyle(ui::ShortcutSuffixStyle::instance());
    start_ = addAction(QString());
    start_->setObjectName(QStringLiteral("startCommand"));
    stop_ = addAction(QString());
    stop_->setObjectName(QStringLiteral("stopCommand"));
    picker_ = addAction(QString());
    picker_->setObjectName(QStringLiteral("pickerCommand"));
    addSeparator();
    showWindow_ = addAction(QString());
    showWindow_->setObjectName(QStringLiteral("showWindowCommand"));
    hideToggle_ = addAction(QString());
    hideToggle_->setObjectName(QStringLiteral("hideToggleCommand"));

    // Each item does what its label said when it was shown, even if the state moved since.
    connect(start_, &QAction::triggered, this, [this] { controller_->start(); });
    connect(stop_, &QAction::triggered, this, [this] { controller_->stop(); });
    connect(picker_, &QAction::triggered, this, [this] { controller_->showSourcePicker(); });
    connect(showWindow_, &QAction::triggered, this, [this] { controller_->showOutputWindow(); });
    connect(hideToggle_, &QAction::triggered, this,
            [this] { settings_->setHideOutputWindow(!settings_->hideOutputWindow().value()); });
    connect(this, &QMenu::aboutToShow, this, &CommandMenu::update);

    // Subscribing delivers the current value at once; dropping it avoids queued refreshes that the
    // direct update() below makes needless.
    const SubscribeOptions later{.dropFirst = true};
    // The delivered value is ignored, whatever its type, because update() reads all the state
    // again.
    auto schedule = [this](const auto&) { scheduleUpdate(); };
    subscriptions_.push_back(controller_->sessionState().subscribe(schedule, later));
    subscriptions_.push_back(settings_->hideOutputWindow().subscribe(schedule, later));
    subscriptions_.push_back(settings_->shortcutBindings().subscribe(schedule, later));
    // The pointer may be null. Otherwise update() reads through it each time, so the value must
    // outlive the menu's refreshes.
    if (activeHotKeys_) subscriptions_.push_back(activeHotKeys_->subscribe(schedule, later));
    // The actions were created with empty texts; this gives them their first labels and states.
    update();
}

CommandMenu::~CommandMenu() = default;

void CommandMenu::scheduleUpdate() {
    // Changes that arrive before the queued refresh runs share it: three in a row post one
    // update().
    if (updatePending_) return;
    updatePending_ = true;
    // A published value is stored after its subscribers hear of it, so read it a turn later.
    MainQueue::current().post([menu = QPointer<CommandMenu>(this)] {
        // The menu may be destroyed while the work waits in the queue; QPointer is null by then.
        if (menu) menu->update();
    });
}

void CommandMenu::update() {
    // Cleared on direct calls too, so a change after the menu opens can post again while an
    // earlier refresh still waits. The extra run only sets the same state anew.
    updatePending_ = false;
    const ShortcutBindings& bindings = settings_->shortcutBindings().value();
    const bool busy = controller_->sessionState().value().isBusy();
    const bool hidden = settings_->hideOutputWindow().value();
    auto label = [&](const QString& text, ShortcutAction action) {
        std::optional<ShortcutActionSet> active;
        // Stays empty when no hot-key source was given, which is distinct from a source whose set
        // is empty.
        if (activeHotKeys_) active = activeHotKeys_->value();
        return literalText(titleWithShortcut(text, bindings, action, active));
    };

    start_->setText(label(texts::startSharing(), ShortcutAction::startStop));
    stop_->setText(label(texts::stopSharing(), ShortcutAction::startStop));
    // Start and stop share one shortcut action, and exactly one of the two items is visible at a
    // time.
    start_->setVisible(!busy);
    stop_->setVisible(busy);
    picker_->setText(label(texts::chooseFromPreviews(), ShortcutAction::showPicker));
    picker_->setEnabled(busy);
    showWindow_->setText(label(texts::showOutputWindow(), ShortcutAction::showWindow));
    // The label names what a click will do, not the present state: with the setting on, it offers
    // to unhide.
    hideToggle_->setText(label(hidden ? texts::unhideOutputWindow() : texts::hideOutputWindow(), ShortcutAction::hideToggle));
    // Turned on where the desktop cannot park the window, it would only claim a hiding that never came.
    hideToggle_->setEnabled(hiddenModeAvailable_);
}

}  // namespace panecast
