#pragma once
// What the output window shows while nothing is shared: two centred lines of secondary text on
// black. The background stays black with any palette, light or dark, because the audience of the
// call sees it in place of the shared screen.

#include <QWidget>

class QLabel;

namespace panecast {

class PlaceholderView final : public QWidget {
public:
    // The text colour: white at 55 %, the secondary label colour on black.
    static QColor textColor();

    explicit PlaceholderView(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

}  // namespace panecast
