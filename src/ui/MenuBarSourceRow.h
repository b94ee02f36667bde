#pragma once
// One row of the panel's source list: a follow mode (radio mark) or a display or window
// (checkbox mark). The whole row is one flat button; its mark follows the settings only, so a
// click asks for a change and the row shows it once the settings publish it.

#include <QAbstractButton>
#include <QString>
#include <optional>

#include "ui/Theme.h"

namespace panecast {

class MenuBarSourceRow final : public QAbstractButton {
    Q_OBJECT

public:
    enum class Style { radio, checkbox };

    static constexpr int minimumHeight = 30;
    static constexpr int horizontalPadding = 6;
    static constexpr int verticalPadding = 4;
    static constexpr int markSize = 16;
    static constexpr int spacing = 8;       // mark to text
    static constexpr int liveDotSize = 7;
    static constexpr int liveDotSpacing = 5;  // dot to title
    static constexpr int lineSpacing = 1;     // title to subtitle

    MenuBarSourceRow(Style style, const QString& title, const std::optional<QString>& subtitle, bool selected,
                     bool live, QWidget* parent = nullptr);

    Style style() const { return style_; }
    const QString& title() const { return title_; }
    const std::optional<QString>& subtitle() const { return subtitle_; }
    bool isSelected() const { return selected_; }
    bool isLive() const { return live_; }
    // The mark its style shows for its selection.
    ui::Symbol mark() const;
    // The title as drawn in the current width, truncated in the middle when too long.
    QString shownTitle() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The mark is the settings', not the click's.
    void nextCheckState() override {}

private:
    int titleLeft() const;

    Style style_;
    QString title_;
    std::optional<QString> subtitle_;
    bool selected_;
    bool live_;
};

}  // namespace panecast
