/*
 * Draws one source row by hand and presents it to screen readers as a check box or radio button.
 * The constructor fixes the texts, the mark and the dot, and no method changes them later, so a
 * new state is shown by building a new row. Measuring and painting share the fonts and the spacing
 * constants, so the two must change together. A click, from the pointer or from assistive
 * technology, ends in clicked() and leaves the mark as it was; the row's creator acts on the
 * signal.
 */
#include "ui/MenuBarSourceRow.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <cmath>

#include "ui/UiTexts.h"

namespace panecast {

namespace {

// A row as a screen reader knows it: a check box or radio button whose toggle chooses, as a
// click does (a plain button's toggle would flip its mark and choose nothing).
class MenuBarSourceRowAccessible final : public QAccessibleWidget {
public:
    // The role is taken from the row's style once, here; that is enough because a row's style is
    // set at construction and has no setter.
    explicit MenuBarSourceRowAccessible(MenuBarSourceRow* row)
        : QAccessibleWidget(row, row->style() == MenuBarSourceRow::Style::radio ? QAccessible::RadioButton
                                                                                : QAccessible::CheckBox) {}

    // Checked is read from isSelected(), the value the mark is drawn from, so speech and picture
    // agree.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = row()->isSelected();
        return s;
    }
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::setFocusAction()};
    }
    // Toggle and press both go through click(), so they emit the same clicked() as the pointer
    // does. A disabled row swallows them; other names, such as set focus, go to the base class.
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::toggleAction() || name == QAccessibleActionInterface::pressAction()) {
            if (row()->isEnabled()) row()->click();
        } else {
            QAccessibleWidget::doAction(name);
        }
    }

private:
    MenuBarSourceRow* row() const { return static_cast<MenuBarSourceRow*>(widget()); }
};

// Returns null for objects that are not source rows, which lets Qt go on to its other factories.
QAccessibleInterface* rowAccessibleFactory(const QString&, QObject* object) {
    if (auto* row = qobject_cast<MenuBarSourceRow*>(object)) return new MenuBarSourceRowAccessible(row);
    return nullptr;
}

QFont titleFont() { return ui::font(ui::FontRole::body); }
QFont subtitleFont() { return ui::font(ui::FontRole::caption2); }

}  // namespace

MenuBarSourceRow::MenuBarSourceRow(Style style, const QString& title, const std::optional<QString>& subtitle,
                                   bool selected, bool live, QWidget* parent)
    : QAbstractButton(parent), style_(style), title_(title), subtitle_(subtitle), selected_(selected), live_(live) {
    // A function-local static: its initializer runs once, with the first row built, so the factory
    // is not installed again for each row of each rebuild.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(rowAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setCheckable(true);
    // Sets the button's own checked state to match selected_. Clicks do not flip it afterwards,
    // since nextCheckState() is overridden to do nothing.
    setChecked(selected);
    setFocusPolicy(Qt::StrongFocus);
    // Asks Qt to repaint when the pointer enters or leaves; without it the tint that paintEvent()
    // draws from underMouse() could appear late or linger.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    // A screen reader hears what the eye gets from the subtitle and the green dot.
    QStringList description;
    if (subtitle) description << *subtitle;
    if (live) description << texts::liveSourceDescription();
    setAccessibleDescription(description.join(QStringLiteral(", ")));
}

ui::Symbol MenuBarSourceRow::mark() const {
    if (style_ == Style::radio) return selected_ ? ui::Symbol::largecircleFillCircle : ui::Symbol::circle;
    return selected_ ? ui::Symbol::checkmarkSquareFill : ui::Symbol::square;
}

// The height is the largest of the minimum, the padded text and the padded mark. With a 17 px
// title line alone the text needs 17 + 8 = 25, so the minimum of 30 wins; a 13 px subtitle makes
// it 17 + 1 + 13 + 8 = 39.
QSize MenuBarSourceRow::sizeHint() const {
    int text = int(std::ceil(ui::lineMetrics(titleFont()).height()));
    if (subtitle_) text += lineSpacing + int(std::ceil(ui::lineMetrics(subtitleFont()).height()));
    int height = std::max({minimumHeight, text + 2 * verticalPadding, markSize + 2 * verticalPadding});
    int width = titleLeft() + QFontMetrics(titleFont()).horizontalAdvance(title_) + horizontalPadding;
    return {width, height};
}

// Leaves 40 px for the title, which is elided anyway when short of room: 30 + 40 = 70 wide, or 82
// with the live dot. The height never gives way.
QSize MenuBarSourceRow::minimumSizeHint() const { return {titleLeft() + 40, sizeHint().height()}; }

// Where the title starts: 6 + 16 + 8 = 30, and 12 further right at 42 when the dot stands before
// it. paintEvent() adds up the same steps in x, so a change here belongs there too.
int MenuBarSourceRow::titleLeft() const {
    int left = horizontalPadding + markSize + spacing;
    if (live_) left += liveDotSize + liveDotSpacing;
    return left;
}

QString MenuBarSourceRow::shownTitle() const {
    // Held at zero because a row narrower than its paddings would give a negative width.
    int available = std::max(0, width() - titleLeft() - horizontalPadding);
    return QFontMetrics(titleFont()).elidedText(title_, Qt::ElideMiddle, available);
}

void MenuBarSourceRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QPalette& pal = palette();

    // A plain button has no bezel; hover and press only tint the row, so it still reads as a list.
    if (isDown() || underMouse()) {
        QColor tint = ui::color(ui::ColorRole::primary, pal);
        tint.setAlphaF(isDown() ? 0.16 : 0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
    if (hasFocus()) {
        QColor ring = ui::color(ui::ColorRole::accent, pal);
        // The 1.5 px pen reaches 0.75 px to each side of its path, so an inset of 1 keeps the
        // whole ring inside the widget.
        p.setPen(QPen(ring, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }

    const int midY = height() / 2;
    const QColor markColor = ui::color(selected_ ? ui::ColorRole::accent : ui::ColorRole::secondary, pal);
    ui::paintSymbol(p, mark(), QRectF(horizontalPadding, midY - markSize / 2.0, markSize, markSize), markColor);

    // Laid out from the fonts really used, so that Latin and Japanese titles share a baseline.
    const ui::LineMetrics titleLine = ui::lineMetrics(titleFont());
    const ui::LineMetrics subtitleLine = ui::lineMetrics(subtitleFont());
    const QFontMetrics subtitleMetrics(subtitleFont());
    const double textHeight = titleLine.height() + (subtitle_ ? lineSpacing + subtitleLine.height() : 0);
    // Centres title and subtitle as one block, rounded to a whole pixel: 31 px of text in a 39 px
    // row starts at 4.
    const double top = std::round((height() - textHeight) / 2);

    int x = horizontalPadding + markSize + spacing;
    if (live_) {
        p.setPen(Qt::NoPen);
        p.setBrush(ui::color(ui::ColorRole::green, pal));
        // The dot is centred on the title line, not on the row, so it stays beside the title when
        // a subtitle follows.
        double dotY = top + titleLine.height() / 2.0;
        p.drawEllipse(QRectF(x, dotY - liveDotSize / 2.0, liveDotSize, liveDotSize));
        x += liveDotSize + liveDotSpacing;
    }
    const int textWidth = std::max(0, width() - x - horizontalPadding);
    p.setPen(ui::color(ui::ColorRole::primary, pal));
    ui::drawTextLine(p, QRectF(x, top, textWidth, titleLine.height()), shownTitle(), Qt::AlignLeft, titleFont());
    if (subtitle_) {
        p.setPen(ui::color(ui::ColorRole::secondary, pal));
        // The subtitle starts right after the mark, at 30, even on a live row whose title has
        // moved to 42: it runs under the dot and gains its width.
        int subtitleLeft = horizontalPadding + markSize + spacing;
        int subtitleWidth = std::max(0, width() - subtitleLeft - horizontalPadding);
        QString shown = subtitleMetrics.elidedText(*subtitle_, Qt::ElideRight, subtitleWidth);
        ui::drawTextLine(p, QRectF(subtitleLeft, top + titleLine.height() + lineSpacing, subtitleWidth, subtitleLine.height()),
                         shown, Qt::AlignLeft, subtitleFont());
    }
}

}  // namespace panecast
