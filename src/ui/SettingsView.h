#pragma once
// SettingsView: the content of the settings window, a grouped form in four sections: following
// ("追従設定"), output ("出力"), launch ("起動") and the global shortcuts
// ("グローバルショートカット").
//
// Every control writes straight into AppSettings; there is no save step. The view observes the
// settings and the shortcut registry and renders each change at once: the coordinator registers
// a recorded binding and puts the previous one back when it cannot be registered, and the rows
// and the summary say, from the registry's published values, whether each shortcut is in force.
// Main thread only.

#include <QWidget>

#include <array>
#include <functional>
#include <memory>

#include "platform/Desktop.h"
#include "platform/NativeWindowOperations.h"
#include "model/AppSettings.h"
#include "shortcuts/DesktopShortcuts.h"
#include "shortcuts/GlobalShortcuts.h"
#include "shortcuts/ShortcutStatus.h"
#include "support/Subscription.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace panecast::ui {

class ShortcutRecorder;

class SettingsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 620;
    static constexpr int kMinimumFPS = 15;
    static constexpr int kMaximumFPS = 60;
    static constexpr int kFPSStep = 5;

    // `settings` must outlive the view.
    SettingsView(AppSettings& settings, std::shared_ptr<GlobalShortcuts> globalShortcuts, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The frame rate after `steps` presses of the stepper (negative: down): 5 a press, never
    // leaving 15...60. A stored value outside the range comes back into it on the first press
    // towards it; a press away from it changes nothing.
    static int steppedFrameRate(int value, int steps);

    ShortcutRecorder* recorder(ShortcutAction action) const;

    QSize sizeHint() const override { return {kWidth, kHeight}; }

    // Disables what the desktop cannot do and says why beside each control.
    void setDesktopLimits(const DesktopLimits& limits);
    // Where the desktop holds the hot keys: the rows and the summary say what it binds, and a
    // button offers to add the shortcuts there (after a confirmation that lists them) or to
    // remove them. `confirm` asks the user (title, text, confirm and cancel titles) and calls
    // `answer` with the reply, later or at once; absent: a message box over the window.
    using Confirmation = std::function<void(const QString& title, const QString& text, const QString& confirm,
                                            const QString& cancel, std::function<void(bool)> answer)>;
    void setDesktopShortcuts(std::shared_ptr<DesktopShortcuts> desktopShortcuts, Confirmation confirm = {});
    // Asked whether the window manager can keep a window on top; without it that is unknown and
    // nothing is said.
    void setWindowOperations(std::shared_ptr<const NativeWindowOperations> windowOperations);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class SymbolLabel;
    struct Observed {
        FollowMode followMode = FollowMode::mouse;
        int targetFPS = 30;
        bool alwaysOnTop = false;
        bool hideOutputWindow = false;
        bool autoStart = false;
        ShortcutBindings bindings;
        ShortcutStatus::Inputs registry;
        DesktopShortcuts::States desktopStates;
        bool desktopAdded = false;
        std::string desktopError;
    };
    struct ShortcutRow {
        ShortcutRecorder* recorder = nullptr;
        SymbolLabel* status = nullptr;
    };

    void build();
    QWidget* buildFollowSection();
    QWidget* buildOutputSection();
    QWidget* buildLaunchSection();
    QWidget* buildShortcutSection();
    QCheckBox* makeToggle(QWidget* parent, const QString& text, const char* name,
                          std::function<void(AppSettings&, bool)> write);
    void observe();
    void showRefusedKey(ShortcutAction action);
    void render();
    void stepFrameRate(int steps);
    void offerDesktopShortcuts();
    void capture(ShortcutAction action, const ShortcutBinding& binding);
    ShortcutBinding bindingFor(ShortcutAction action) const;

    AppSettings& settings_;
    std::shared_ptr<GlobalShortcuts> globalShortcuts_;
    Observed observed_;
    SubscriptionBag subscriptions_;

    QWidget* content_ = nullptr;
    QButtonGroup* followModes_ = nullptr;
    QLabel* frameRate_ = nullptr;
    QToolButton* frameRateUp_ = nullptr;
    int wheelRemainder_ = 0;
    QToolButton* frameRateDown_ = nullptr;
    QCheckBox* alwaysOnTop_ = nullptr;
    QLabel* alwaysOnTopUnsupported_ = nullptr;
    QLabel* focusedAppUnavailable_ = nullptr;
    QLabel* hiddenModeUnavailable_ = nullptr;
    QLabel* shortcutsUnavailable_ = nullptr;
    DesktopLimits limits_;
    std::shared_ptr<const NativeWindowOperations> windowOperations_;
    QCheckBox* hideOutputWindow_ = nullptr;
    QCheckBox* autoStart_ = nullptr;
    std::array<ShortcutRow, 4> rows_{};
    SymbolLabel* summaryHeadline_ = nullptr;
    QLabel* summaryDetail_ = nullptr;
    QPushButton* restoreDefaults_ = nullptr;
    std::shared_ptr<DesktopShortcuts> desktopShortcuts_;
    Confirmation confirm_;
    QWidget* desktopOffer_ = nullptr;
    QLabel* desktopOfferNote_ = nullptr;
    QPushButton* desktopOfferButton_ = nullptr;
};

}  // namespace panecast::ui
