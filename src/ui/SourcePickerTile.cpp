/*
 * Paints one source tile by hand and measures it with the same constants. setPreview(),
 * setSelected() and setLive() store what they are given and ask for a repaint when it differs;
 * paintEvent() then draws from the stored values. All geometry starts from the tile's width:
 * thumbnailArea() derives the picture's box from it, and the badge, the spinner and the text are
 * placed from that box. heightForWidth() adds textBlockHeight() to the box, so the sums there and
 * the steps in paintEvent() have to change together.
 */
#include "ui/SourcePickerTile.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "ui/SourcePickerProgressIndicator.h"
#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast {

namespace {

using ui::ColorRole;
using ui::FontRole;

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(alpha);
    return c;
}

// Shared by badgeRect() and paintEvent(), so the capsule is measured with the font its text is
// drawn in.
QFont badgeFont() {
    QFont f = ui::font(FontRole::body, true);
    f.setPixelSize(10);
    return f;
}

}  // namespace

SourcePickerTile::SourcePickerTile(QWidget* parent)
    : QAbstractButton(parent), spinner_(new SourcePickerProgressIndicator(Qt::white, this)) {
    // Tab reaches the tile but a click does not give it the focus, so the focus ring does not
    // follow the mouse.
    setFocusPolicy(Qt::TabFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumWidth(10);
    placeSpinner();
}

SourcePickerTile::~SourcePickerTile() = default;

// Returns a null image for unusable input. The stride check matters because Format_RGB32 reads
// four bytes per pixel: a row of 480 pixels needs at least 1920 bytes, or reading would run past
// its end.
QImage SourcePickerTile::imageOf(const std::shared_ptr<const PixelBuffer>& pixels) {
    if (!pixels || !pixels->data() || pixels->width() <= 0 || pixels->height() <= 0 ||
        pixels->bytesPerRow() < 4 * pixels->width())
        return {};
    // The QImage owns one reference to the buffer until its last copy goes. Format_RGB32 reads
    // the bytes as B, G, R and ignores the fourth, which captures leave at any value.
    auto* keep = new std::shared_ptr<const PixelBuffer>(pixels);
    QImage image(
        pixels->data(), pixels->width(), pixels->height(), pixels->bytesPerRow(), QImage::Format_RGB32,
        [](void* info) { delete static_cast<std::shared_ptr<const PixelBuffer>*>(info); }, keep);
    // A null image holds nothing that would run the cleanup function later, so the reference is
    // released here.
    if (image.isNull()) delete keep;
    return image;
}

void SourcePickerTile::setPreview(const SourcePreview& preview) {
    if (preview == preview_) return;
    bool textsChanged = preview.info != preview_.info;
    // Compares the pointers, not the pixels: a new buffer counts as a new image even if it looks
    // the same.
    bool imageChanged = preview.image != preview_.image;
    preview_ = preview;
    if (imageChanged) {
        image_ = imageOf(preview_.image);
        spinner_->setVisible(image_.isNull());
    }
    setToolTip(QString::fromStdString(preview_.info.title));
    setAccessibleName(QString::fromStdString(preview_.info.title));
    setAccessibleDescription(preview_.info.subtitle ? QString::fromStdString(*preview_.info.subtitle) : QString());
    // A subtitle that appears or goes changes textBlockHeight(), so the layout has to ask for the
    // height again.
    if (textsChanged) updateGeometry();
    update();
}

void SourcePickerTile::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void SourcePickerTile::setLive(bool live) {
    if (live == live_) return;
    live_ = live;
    update();
}

// Asks isHidden() rather than isVisible(), so the answer does not depend on whether the tile
// itself is on screen.
bool SourcePickerTile::isShowingSpinner() const { return !spinner_->isHidden(); }

QRectF SourcePickerTile::thumbnailArea() const { return QRectF(0, 0, width(), width() / kThumbnailAspect); }

// The smaller of the two scales makes both sides fit. A 480 x 270 image in a 280 x 175 area gets
// min(0.583, 0.648), so it is drawn 280 x 157.5 with bars of 8.75 above and below. An empty image
// or area gives an empty rectangle, which also avoids dividing by zero.
QRectF SourcePickerTile::fittedRect(QSizeF image, const QRectF& area) {
    if (image.isEmpty() || area.isEmpty()) return {};
    double scale = std::min(area.width() / image.width(), area.height() / image.height());
    QSizeF size(image.width() * scale, image.height() * scale);
    return QRectF(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(),
                  size.height());
}

QRectF SourcePickerTile::badgeRect() const {
    if (!live_) return {};
    QFontMetricsF fm(badgeFont());
    // A dot 6 wide, a gap of 4 and the text, then padding of 6 at the sides and 3 above and below.
    // paintEvent() takes the same numbers off again to place the dot and the text.
    double contentWidth = 6 + 4 + fm.horizontalAdvance(texts::liveBadge());
    double contentHeight = std::max(6.0, fm.height());
    QSizeF size(contentWidth + 2 * 6, contentHeight + 2 * 3);
    QRectF area = thumbnailArea();
    return QRectF(area.right() - kBadgeInset - size.width(), area.top() + kBadgeInset, size.width(), size.height());
}

// Follows the text steps of paintEvent(): padding, title line, optional gap and subtitle line,
// padding. Rounded up so that the last line is not cut.
int SourcePickerTile::textBlockHeight() const {
    double h = 2 * kTextPadding + ui::lineMetrics(ui::font(FontRole::callout)).height();
    if (preview_.info.subtitle) h += kTextSpacing + ui::lineMetrics(ui::font(FontRole::caption2)).height();
    return static_cast<int>(std::ceil(h));
}

int SourcePickerTile::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(width / kThumbnailAspect)) + textBlockHeight();
}

QSize SourcePickerTile::sizeHint() const { return {280, heightForWidth(280)}; }

QSize SourcePickerTile::minimumSizeHint() const { return {10, heightForWidth(10)}; }

void SourcePickerTile::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    placeSpinner();
}

void SourcePickerTile::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) update();
}

// The spinner is in no layout, so it is centred by hand, at construction and again on each resize,
// because the area follows the width.
void SourcePickerTile::placeSpinner() {
    QPointF c = thumbnailArea().center();
    spinner_->move(static_cast<int>(std::round(c.x() - spinner_->width() / 2.0)),
                   static_cast<int>(std::round(c.y() - spinner_->height() / 2.0)));
}

void SourcePickerTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QPalette& pal = palette();
    const QColor accent = ui::color(ColorRole::accent, pal);
    const QRectF bounds = rect();

    QPainterPath background;
    background.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
    p.fillPath(background, selected_ ? withAlpha(accent, 0.22) : ui::color(ColorRole::controlBackground, pal));

    // The thumbnail, letterboxed on black.
    const QRectF area = thumbnailArea();
    // The save and restore keep the rounded clip and the smooth scaling to the thumbnail; the
    // badge, text and borders that follow are drawn without them.
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(area, kThumbnailRadius, kThumbnailRadius);
    p.setClipPath(clip);
    p.fillRect(area, Qt::black);
    if (!image_.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(fittedRect(QSizeF(image_.size()), area), image_);
    }
    p.restore();

    if (live_) {
        QRectF badge = badgeRect();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        QRectF content = badge.adjusted(6, 3, -6, -3);
        p.setBrush(ui::color(ColorRole::green, pal));
        p.drawEllipse(QRectF(content.left(), content.center().y() - 3, 6, 6));
        p.setFont(badgeFont());
        p.setPen(Qt::white);
        p.drawText(content.adjusted(10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, texts::liveBadge());
    }

    // Title and subtitle, centred, one line each.
    const double textWidth = std::max(0.0, bounds.width() - 2 * kTextPadding);
    // At a width of 280 the area ends at 175, so the title's line starts at 185.
    double y = area.bottom() + kTextPadding;
    // Laid out from the fonts really used, so that Latin and Japanese titles share a baseline.
    const QFont titleFont = ui::font(FontRole::callout);
    const ui::LineMetrics titleLine = ui::lineMetrics(titleFont);
    p.setPen(ui::color(ColorRole::primary, pal));
    const QString title =
        QFontMetricsF(titleFont).elidedText(QString::fromStdString(preview_.info.title), Qt::ElideMiddle, textWidth);
    ui::drawTextLine(p, QRectF(kTextPadding, y, textWidth, titleLine.height()), title, Qt::AlignHCenter, titleFont);
    y += titleLine.height();
    if (preview_.info.subtitle) {
        y += kTextSpacing;
        const QFont subtitleFont = ui::font(FontRole::caption2);
        p.setPen(ui::color(ColorRole::secondary, pal));
        const QString subtitle = QFontMetricsF(subtitleFont).elidedText(QString::fromStdString(*preview_.info.subtitle),
                                                                         Qt::ElideRight, textWidth);
        ui::drawTextLine(p, QRectF(kTextPadding, y, textWidth, ui::lineMetrics(subtitleFont).height()), subtitle,
                         Qt::AlignHCenter, subtitleFont);
    }

    // The border, inside the tile so the whole stroke shows.
    QPen pen(selected_ ? accent : withAlpha(ui::color(ColorRole::primary, pal), 0.10), selected_ ? 2.5 : 1.0);
    // A stroke is centred on its path, so the path moves in by half the pen: 1.25 for the selected
    // pen of 2.5, 0.5 for the plain one. The radius shrinks by as much, which keeps the corners
    // concentric with the background's.
    double inset = pen.widthF() / 2;
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), kCornerRadius - inset, kCornerRadius - inset);

    // The keyboard focus: a ring in the accent colour just inside the edge, apart from the
    // selection's stroke so that a focused, selected tile shows both.
    if (hasFocus()) {
        p.setPen(QPen(accent, kFocusRingWidth));
        p.setBrush(Qt::NoBrush);
        // The path lies at 3 + 1 = 4, so the ring covers 3 to 5 from the edge, and the selection's
        // stroke, covering 0 to 2.5, stays clear of it.
        const double focusInset = kFocusRingInset + kFocusRingWidth / 2;
        p.drawRoundedRect(bounds.adjusted(focusInset, focusInset, -focusInset, -focusInset), kCornerRadius - focusInset,
                          kCornerRadius - focusInset);
    }
}

void SourcePickerTile::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    update();
}

void SourcePickerTile::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    update();
}

}  // namespace panecast
