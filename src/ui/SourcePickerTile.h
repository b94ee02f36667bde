#pragma once
// SourcePickerTile: one source in the picker. A flat button showing the thumbnail in a 1.6:1
// area on black (letterboxed, rounded 6), a white spinner while there is none, the LIVE badge on
// the source being shared, and the title (elided in the middle) and subtitle below. A ticked
// tile is tinted and outlined in the accent colour.
//
// The thumbnail is the captured pixels themselves, wrapped without a copy; painting fits them
// into the area (a 480-pixel image scales cheaply), so nothing is resampled ahead on the main
// thread.

#include <QAbstractButton>
#include <QImage>
#include <memory>

#include "session/SourcePickerModel.h"

namespace panecast {

class SourcePickerProgressIndicator;

class SourcePickerTile final : public QAbstractButton {
public:
    static constexpr double kThumbnailAspect = 1.6;  // width to height
    static constexpr double kThumbnailRadius = 6;
    static constexpr double kCornerRadius = 10;
    // The focus ring: its width and its distance from the tile's edge.
    static constexpr double kFocusRingWidth = 2;
    static constexpr double kFocusRingInset = 3;
    static constexpr int kTextPadding = 10;
    static constexpr int kTextSpacing = 2;
    static constexpr int kBadgeInset = 8;

    explicit SourcePickerTile(QWidget* parent = nullptr);
    ~SourcePickerTile() override;

    // Shows this preview; repaints only when something shown changed.
    void setPreview(const SourcePreview& preview);
    const SourcePreview& preview() const { return preview_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setLive(bool live);
    bool isLive() const { return live_; }
    bool isShowingSpinner() const;

    // The 1.6:1 thumbnail area at the top, as wide as the tile.
    QRectF thumbnailArea() const;
    // Where an image of `image` size goes inside `area`: as large as fits, centred, aspect kept.
    static QRectF fittedRect(QSizeF image, const QRectF& area);
    // The LIVE badge's rectangle, empty when the tile is not live.
    QRectF badgeRect() const;
    // The pixels as a QImage sharing their memory (which it keeps alive); null for none.
    static QImage imageOf(const std::shared_ptr<const PixelBuffer>& pixels);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int textBlockHeight() const;
    void placeSpinner();

    SourcePreview preview_;
    QImage image_;
    bool selected_ = false;
    bool live_ = false;
    SourcePickerProgressIndicator* spinner_;
};

}  // namespace panecast
