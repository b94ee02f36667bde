#pragma once
// The border around the shared source: a frameless, override-redirect window above all others,
// shaped to a 4-pixel ring with rounded corners (so it shows without a compositing manager) and
// with an empty input shape (so clicks reach the windows under it). The window manager does not
// keep an override-redirect window on top, so it raises itself again whenever the stacking order
// of the desktop changes.

#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

#include "capture/ActiveSourceOverlay.h"
#include "platform/NativeWindowOperations.h"
#include "support/Subscription.h"

namespace panecast {

class OverlayWindow final : public QWidget, public OverlayWindowPlatform {
public:
    static constexpr int borderWidth = 4;
    static constexpr int cornerRadius = 8;
    // The system green.
    static QColor borderColor();

    // `windowOperations` cuts the window, marks it as no window the user works in and reports
    // the desktop's restacking.
    explicit OverlayWindow(std::shared_ptr<NativeWindowOperations> windowOperations, QWidget* parent = nullptr);
    ~OverlayWindow() override;

    // ---- PlatformWindow ----
    std::int64_t windowNumber() const override { return static_cast<std::int64_t>(winId()); }
    void setLevel(WindowLevel) override {}  // always above every other window

    // ---- OverlayWindowPlatform ----
    void setFrame(const Rect& frame, bool display) override;
    bool isVisible() const override { return QWidget::isVisible(); }
    void orderFront() override;
    void orderOut() override { hide(); }

    // The ring a window of `size` is cut to, with a border `width` wide and corners of `radius`
    // (all in one unit: native pixels for the shape, logical pixels where Qt cuts the window).
    static QRegion ringRegion(QSize size, int width = borderWidth, int radius = cornerRadius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void raiseIfCovered();
    void applyShape(const QRect& native);
    void restacked();
    NativeWindowOperations::Window number() const;

    const std::shared_ptr<NativeWindowOperations> ops_;
    QTimer raiseTimer_;
    Subscription stackingWatch_;
    QRect shapedFor_;  // the native rectangle the shape was cut for
};

}  // namespace panecast
