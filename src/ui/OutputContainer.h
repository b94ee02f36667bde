#pragma once
// The output window's content: the renderer's view while a source is shown, the placeholder
// otherwise, on black.

#include <QPointer>
#include <QWidget>

#include "capture/FrameRendering.h"
#include "ui/FrameRenderer.h"
#include "ui/PlaceholderView.h"

namespace panecast {

class OutputContainer final : public QWidget, public OutputContentControlling {
public:
    explicit OutputContainer(QWidget* parent = nullptr);
    ~OutputContainer() override;

    // A view (a widget) fills the container below the placeholder, which hides; null hides the
    // view shown (it stays a child, and its owner may still delete it) and shows the placeholder.
    // Showing the view already shown changes nothing. A frame view takes the placeholder's place
    // only while its layer holds a frame: a view with nothing to draw would show plain black
    // (between a switch and the new source's first frame, say), which an audience cannot tell
    // from a broken share.
    void setContent(PlatformView* view) override;

    QWidget* contentView() const { return contentView_; }
    PlaceholderView* placeholder() const { return placeholder_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showContent(bool shown);
    void stopWatchingFrames();

    QPointer<QWidget> contentView_;
    FrameDisplayLayer* watchedLayer_ = nullptr;
    QMetaObject::Connection destroyedConnection_;
    PlaceholderView* placeholder_;
};

}  // namespace panecast
