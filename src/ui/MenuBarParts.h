#pragma once
// Small pieces of the panel: wrapping text (optionally led by a symbol, as the recovery guidance
// is) and the divider line.

#include <QString>
#include <QWidget>
#include <optional>

#include "ui/Theme.h"

namespace panecast {

// Text that wraps over as many lines as it needs in a known width. Its size hint is exact for
// that width, so a panel of fixed width takes the right height without a second layout pass.
// With a symbol, the two are one element to assistive technology (the text widget's name).
class MenuBarWrappedText final : public QWidget {
    Q_OBJECT

public:
    static constexpr int symbolSize = 14;
    static constexpr int symbolSpacing = 7;

    MenuBarWrappedText(const QString& text, ui::FontRole font, ui::ColorRole color, int width,
                       std::optional<std::pair<ui::Symbol, ui::ColorRole>> symbol = std::nullopt,
                       QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    std::optional<ui::Symbol> symbol() const;
    ui::ColorRole colorRole() const { return color_; }
    QFont textFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int textLeft() const;

    QString text_;
    ui::FontRole font_;
    ui::ColorRole color_;
    int width_;
    std::optional<std::pair<ui::Symbol, ui::ColorRole>> symbol_;
};

class MenuBarDivider final : public QWidget {
    Q_OBJECT

public:
    explicit MenuBarDivider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {1, 1}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace panecast
