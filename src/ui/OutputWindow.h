#pragma once
// The output window the user shares: an ordinary top-level window titled "panecast", on every
// virtual desktop, in the task bar, optionally above other windows, keeping the source's aspect
// while the user resizes it, and able to park wholly off every monitor while it stays open.
//
// Parking: a window manager keeps part of a managed window on screen (openbox leaves 80 pixels),
// so a parked window leaves the manager's care: it is unmapped, the manager is given time to let
// go of it (its frame goes away and it drops the window's WM_STATE), then it turns
// override-redirect and is mapped again at the parking place. Restoring reverses this and the
// manager takes it back at its old place; where the manager puts it is checked and corrected, so
// it comes back at exactly its old frame however the manager's events fall. The X window stays
// the same throughout, so a call that shares it keeps sharing it, and it keeps drawing while
// parked.
//
// Closing the window only hides it. Should another program destroy the native window, the
// destroyed handler hears of it and recreate() makes a new one in the same widget.

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capture/OutputWindowController.h"
#include "platform/NativeWindowOperations.h"
#include "support/Subscription.h"
#include "ui/FrameView.h"

namespace panecast {

class OutputWindow final : public QWidget, public OutputWindowPlatform {
public:
    // In native pixels.
    static constexpr QSize initialContentSize{1920, 1080};
    static constexpr QSize minimumContentSize{480, 270};

    // `windowOperations` does what Qt cannot (parking, the manager's frame, keeping above...).
    // `content` becomes the window's only child, filling it. The native window exists from here
    // on, so its number can be left out of a capture before it is first shown. `frameViews` is
    // how the frames in it will be drawn: a window that is to hold an OpenGL view is made for
    // OpenGL from the start, since Qt would otherwise replace the native window (and with it
    // the window number the call shares) when the first OpenGL view comes in.
    OutputWindow(std::shared_ptr<NativeWindowOperations> windowOperations, QWidget* content,
                 FrameView::Backend frameViews = FrameView::Backend::automatic, QWidget* parent = nullptr);
    ~OutputWindow() override;

    // ---- PlatformWindow ----
    std::int64_t windowNumber() const override { return gone_ ? 0 : static_cast<std::int64_t>(winId()); }
    void setLevel(WindowLevel level) override;

    // ---- OutputWindowPlatform ----
    Rect frame() const override;
    void setFrame(const Rect& frame, bool display) override;
    Rect contentRectForFrameRect(const Rect& frame) const override;
    Rect frameRectForContentRect(const Rect& content) const override;
    void setContentAspectRatio(Size ratio) override;
    bool isMiniaturized() const override { return isMinimized(); }
    void deminiaturize() override;
    bool isFullScreen() const override { return QWidget::isFullScreen(); }
    void exitFullScreen() override;
    void leaveMaximized() override;
    void activateApplication() override {}
    void makeKeyAndOrderFront() override { orderIn(true); }
    void orderFrontRegardless() override { orderIn(false); }
    void center() override;
    void setAllowsOffscreenPositioning(bool allows) override { allowsOffscreen_ = allows; }
    bool allowsOffscreenPositioning() const override { return allowsOffscreen_; }
    void setLiveResizeEndedHandler(std::function<void()> handler) override { liveResizeEnded_ = std::move(handler); }
    void setScreensChangedHandler(std::function<void()> handler) override { screensChanged_ = std::move(handler); }
    bool isTiled() const override;
    bool managerDecidesMonitor() const override;
    void setDestroyedHandler(std::function<void()> handler) override { destroyed_ = std::move(handler); }
    void recreate() override;

    // ---- state, for tests ----
    enum class Placement { managed, withdrawing, parked };
    Placement placement() const { return placement_; }
    // The content area in native pixels as last asked for.
    QRect targetContentGeometry() const { return target_; }
    // The content area in native pixels now.
    QRect nativeContentGeometry() const;
    // A size the window took without our asking waits to be taken for the end of the user's
    // resize, or the manager is still placing the window.
    bool isSettlingASize() const { return liveResizeTimer_.isActive() || settlePoll_.isActive(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QMargins margins() const;
    void applyTarget();
    void finishWithdrawal();
    void orderIn(bool activate);
    void prepareForMapping();
    void applySizeHints();
    void setNativeGeometry(const QRect& native);
    void checkLiveResizeEnded();
    void startSettling();
    void checkSettled();
    void watchScreens();
    void watchDestruction(NativeWindowOperations::Window watched);
    void nativeWindowDestroyed();

    const std::shared_ptr<NativeWindowOperations> ops_;
    QPointer<QWidget> content_;
    Placement placement_ = Placement::managed;
    QRect target_;  // content area in native pixels
    bool targetParked_ = false;
    bool wantVisible_ = false;
    bool allowsOffscreen_ = false;
    bool above_ = false;
    std::optional<QSize> aspect_;
    mutable QMargins margins_;
    QSize ownResize_;  // the size our own last geometry change asked for, in logical pixels
    QTimer withdrawalPoll_;
    int withdrawalPolls_ = 0;
    QTimer settlePoll_;
    QElapsedTimer settleClock_;
    int settleCorrections_ = 0;
    // Where the window was when it was last asked to move, and when.
    std::optional<std::pair<QRect, QElapsedTimer>> settleAsked_;
    QTimer liveResizeTimer_;
    QTimer screensTimer_;
    std::function<void()> liveResizeEnded_;
    std::function<void()> screensChanged_;
    std::function<void()> destroyed_;
    bool gone_ = false;
    Subscription destroyWatch_;  // of the native window, until it is gone
};

}  // namespace panecast
