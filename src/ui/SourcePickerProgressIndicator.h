#pragma once
// A small indeterminate progress indicator: twelve spokes whose brightness turns round, drawn in
// one tint. It animates only while it is visible, repainting nothing but itself.

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace panecast {

class SourcePickerProgressIndicator final : public QWidget {
public:
    static constexpr int kSmallSize = 16;

    explicit SourcePickerProgressIndicator(QColor tint, QWidget* parent = nullptr);

    QColor tint() const { return tint_; }
    bool isAnimating() const { return timer_.isActive(); }
    QSize sizeHint() const override { return {kSmallSize, kSmallSize}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor tint_;
    QTimer timer_;
    int phase_ = 0;
};

}  // namespace panecast
