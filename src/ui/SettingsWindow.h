#pragma once
// SettingsWindow: the application's settings window, "panecast 設定", holding the settings view.
// Its title differs from the output window's "panecast", so that the two are never confused in
// a window list. Closing only hides it; the one instance lives as long as the application.
// Main thread only.

#include <QWidget>

#include <memory>

#include "model/AppSettings.h"
#include "shortcuts/GlobalShortcuts.h"

namespace panecast::ui {

class SettingsView;

class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    // The smallest the user can make it; it opens at the view's 520 × 620.
    static constexpr int kMinimumWidth = 420;
    static constexpr int kMinimumHeight = 320;

    // `settings` must outlive the window.
    SettingsWindow(AppSettings& settings, std::shared_ptr<GlobalShortcuts> globalShortcuts, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Shows the window, or brings it to the front when it is open already.
    void present();

    SettingsView* view() const { return view_; }

private:
    SettingsView* view_;
};

}  // namespace panecast::ui
