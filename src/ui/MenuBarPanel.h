#pragma once
// The window that holds the menu-bar panel: a frameless window next to the tray icon that takes
// the focus without grabbing the keyboard (global shortcuts keep working while it is open) and
// closes, as a menu does, when the focus goes elsewhere or the user presses Escape; or, where the desktop has no tray,
// an ordinary window titled "panecast — コントロール" (never the output window's "panecast",
// since users pick the window to share by its title) with the command menu in its menu bar.
// It takes the panel's size and follows it as the panel changes, scrolling only when the panel
// is taller than the screen.

#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/MenuBarView.h"

class QMenu;
class QMenuBar;
class QScreen;
class QScrollArea;

namespace panecast {

class MenuBarPanel final : public QWidget {
    Q_OBJECT

public:
    enum class Presentation { popup, window };

    // The window flags of the popup presentation.
    static Qt::WindowFlags popupFlags();
    // Space between the tray icon and the popup.
    static constexpr int anchorGap = 4;

    MenuBarPanel(Presentation presentation, std::shared_ptr<AppSettings> settings,
                 std::shared_ptr<AppController> controller, MenuBarView::Actions actions, QMenu* commandMenu = nullptr,
                 QWidget* parent = nullptr);
    ~MenuBarPanel() override;

    Presentation presentation() const { return presentation_; }
    MenuBarView* view() const { return view_; }
    QMenuBar* menuBar() const { return menuBar_; }

    // Shows the popup next to `anchor` (global coordinates: the tray icon, or the pointer when
    // the tray does not say where its icon is).
    void popUp(const QRect& anchor);
    // Where a popup of `size` goes for `anchor`: centred on it, below it when the anchor is in
    // the upper half of the screen (a top panel), above it otherwise, kept inside `available`.
    static QRect popupFrame(const QRect& anchor, const QSize& size, const QRect& available);

    // Where a popup may go on a screen (see TrayController::Options::workArea); kept inside
    // Qt's available area as well.
    void setWorkArea(std::function<std::optional<QRect>(const QScreen*)> workArea) { workArea_ = std::move(workArea); }

    // In the window presentation: closing minimizes instead, so the panel stays reachable when
    // nothing else (no tray) would bring it back.
    void setMinimizesOnClose(bool minimizes) { minimizesOnClose_ = minimizes; }

    // Takes the panel's current size (scrolling when taller than the screen's free area) and,
    // as a popup, keeps its place by the anchor.
    void fitToContent();

signals:
    // Each time it is shown.
    void appeared();
    // Each time it is hidden (a popup is then done).
    void disappeared();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect availableArea() const;
    void grabPointer();

    Presentation presentation_;
    MenuBarView* view_;
    QScrollArea* scroll_;
    QMenuBar* menuBar_ = nullptr;
    QRect anchor_;
    bool minimizesOnClose_ = false;
    std::function<std::optional<QRect>(const QScreen*)> workArea_;
    bool wasActive_ = false;
    bool pointerGrabbed_ = false;
};

}  // namespace panecast
