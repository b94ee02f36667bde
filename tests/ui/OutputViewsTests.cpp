// The placeholder, the output container and the frame view, drawn into images (any platform).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <memory>

#include "QtTestApplication.h"
#include "ui/FrameRenderer.h"
#include "ui/OutputContainer.h"
#include "ui/PlaceholderView.h"

namespace panecast {
namespace {

// A frame of one colour, BGRA in memory; `alpha` is what the capture left in the fourth byte.
SampleBuffer solidFrame(int w, int h, QColor c, std::uint8_t alpha = 0xff, int padding = 0) {
    // Rows are `stride_` bytes apart, which may be more than `w_ * 4`. The vector owns the bytes
    // and starts them all at zero, so any padding at the end of a row stays zero.
    struct Padded final : PixelBuffer {
        Padded(int w, int h, int stride) : w_(w), h_(h), stride_(stride), bytes_(static_cast<std::size_t>(stride) * h) {}
        int width() const override { return w_; }
        int height() const override { return h_; }
        int bytesPerRow() const override { return stride_; }
        const std::uint8_t* data() const override { return bytes_.data(); }
        int w_, h_, stride_;
        std::vector<std::uint8_t> bytes_;
    };
    // With w = 320 and padding = 64 the stride is 320 * 4 + 64 = 1344 bytes. With padding 0 the
    // rows are contiguous.
    auto pixels = std::make_shared<Padded>(w, h, w * 4 + padding);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Rows are stepped by the stride and not by `w * 4`, otherwise every row after the
            // first would start inside the padding of the one before.
            std::uint8_t* p = pixels->bytes_.data() + y * pixels->stride_ + x * 4;
            p[0] = static_cast<std::uint8_t>(c.blue());
            p[1] = static_cast<std::uint8_t>(c.green());
            p[2] = static_cast<std::uint8_t>(c.red());
            p[3] = alpha;
        }
    }
    // The sample shares ownership of the pixels, so they outlive this function for as long as a
    // copy of the sample holds them.
    SampleBuffer buffer;
    buffer.pixels = pixels;
    return buffer;
}

// The colour at a logical position of a grabbed image (which has the screen's pixel ratio).
QColor pixelAt(const QImage& image, int x, int y) {
    // Logical positions are scaled to device pixels: at a ratio of 2, position (160, 90) reads the
    // pixel at (320, 180). Building a QColor from a QRgb drops its alpha, so the result is opaque
    // and can be compared directly with `QColor(Qt::black)`.
    const double dpr = image.devicePixelRatio();
    return QColor(image.pixel(int(x * dpr), int(y * dpr)));
}

// Each channel may differ by up to `tolerance`, which leaves room for rounding while painting and
// scaling. Alpha is not compared.
bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class OutputViewsTest : public ::testing::Test {
protected:
    // Runs in the base constructor, so it comes before the members of a derived fixture are built.
    // FrameRendererTest needs that order because its `renderer` member creates a widget, and Qt
    // widgets need an application object first.
    OutputViewsTest() { test::qtTestApplication(); }
};

// ---- placeholder ----

TEST_F(OutputViewsTest, ThePlaceholderShowsTwoCentredLinesOfSecondaryTextAtFourteenPixels) {
    PlaceholderView placeholder;
    QLabel* label = placeholder.label();
    EXPECT_EQ(label->text(), QString::fromUtf8("現在、画面は共有されていません\nメニューバーからソースを選択または再試行してください"));
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->font().pixelSize(), 14);
    const QColor text = label->palette().color(QPalette::WindowText);
    // `rgb()` reports the colour as opaque, so this checks only that the base colour is white. The
    // transparency is checked separately, with a small tolerance because a QColor stores alpha as
    // an integer.
    EXPECT_EQ(text.rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(text.alphaF(), 0.55, 0.01);
}

TEST_F(OutputViewsTest, ThePlaceholderStaysBlackUnderALightPaletteWithItsTextInTheMiddle) {
    // The palette belongs to the whole application, so it has to be put back or later tests would
    // run with the light one. It is restored only after the grab, since the placeholder must be
    // both built and painted while the light palette is active.
    const QPalette saved = QApplication::palette();
    QPalette light = saved;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);

    PlaceholderView placeholder;
    placeholder.resize(800, 450);
    QImage image = placeholder.grab().toImage();
    QApplication::setPalette(saved);
    // On a screen with a ratio of 2 the grab is 1600 x 900. Scaling it to 800 x 450 and setting
    // the ratio to 1 lets the loop below use image coordinates and logical positions as the same
    // thing.
    image = image.scaled(800, 450);  // logical pixels
    image.setDevicePixelRatio(1);

    EXPECT_EQ(pixelAt(image, 2, 2), QColor(Qt::black));
    EXPECT_EQ(pixelAt(image, 797, 447), QColor(Qt::black));
    // Text pixels are grey (white at 55 % on black), only in the middle band.
    int textPixels = 0, outside = 0, brightest = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = pixelAt(image, x, y);
            // Values under 20 count as background, so the faintest edges of antialiased glyphs are
            // not taken for text.
            if (c.red() < 20) continue;
            brightest = std::max(brightest, c.red());
            // The band is the middle third of the 450 rows. Two lines of 14-pixel text centred on
            // row 225 fit well inside it.
            if (y > 150 && y < 300) {
                ++textPixels;
            } else {
                ++outside;
            }
        }
    }
    EXPECT_GT(textPixels, 200);
    EXPECT_EQ(outside, 0);
    // White at 55 % over black gives about 0.55 * 255 = 140 per channel. The bounds 100 and 150
    // bracket that value, so both fully white text and text that is too dim fail.
    EXPECT_LE(brightest, 150) << "never brighter than white at 55 %";
    EXPECT_GE(brightest, 100);
}

// ---- container ----

struct EventCounter : QObject {
    int parentChanges = 0, shows = 0, hides = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::ParentChange) ++parentChanges;
        if (e->type() == QEvent::Show) ++shows;
        if (e->type() == QEvent::Hide) ++hides;
        // Returning false lets the event go on to the watched view, so counting does not change
        // how the view behaves.
        return false;
    }
};

// Both a widget and a PlatformView, so a single object can be handed to `setContent()` and then be
// asked for its parent, geometry and visibility.
struct TestView : QWidget, PlatformView {};

TEST_F(OutputViewsTest, TheContainerShowsThePlaceholderUntilAViewIsSetAndAgainWhenItIsCleared) {
    OutputContainer container;
    container.resize(640, 360);
    container.show();
    EXPECT_EQ(container.size(), QSize(640, 360));
    EXPECT_EQ(container.contentView(), nullptr);
    EXPECT_TRUE(container.placeholder()->isVisible());

    // Declared after the container so that it is destroyed first. A child widget that goes first
    // detaches itself from its parent; in the other order the parent could try to delete an object
    // that lives on the stack.
    TestView view;
    container.setContent(&view);
    EXPECT_EQ(container.contentView(), &view);
    EXPECT_EQ(view.parentWidget(), &container);
    EXPECT_TRUE(view.isVisible());
    EXPECT_FALSE(container.placeholder()->isVisible());
    EXPECT_EQ(view.geometry(), container.rect());
    container.resize(800, 450);
    EXPECT_EQ(view.geometry(), QRect(0, 0, 800, 450)) << "the view follows the container's size";

    // Installed only after the view has been set once, so the reparenting and show of the first
    // `setContent()` are not counted.
    EventCounter counter;
    view.installEventFilter(&counter);
    container.setContent(&view);
    EXPECT_EQ(counter.parentChanges + counter.shows + counter.hides, 0) << "setting the shown view again changes nothing";

    container.setContent(nullptr);
    EXPECT_EQ(container.contentView(), nullptr);
    EXPECT_FALSE(view.isVisible());
    EXPECT_TRUE(container.placeholder()->isVisible());
    EXPECT_EQ(container.placeholder()->geometry(), container.rect());
    // Clearing an already empty container must leave the placeholder up and not toggle it away.
    container.setContent(nullptr);
    EXPECT_TRUE(container.placeholder()->isVisible());

    view.removeEventFilter(&counter);
    container.setContent(&view);
    EXPECT_TRUE(view.isVisible()) << "the same view can come back";
    container.setContent(nullptr);
}

// ---- frame view (raster) ----

class FrameRendererTest : public OutputViewsTest {
protected:
    // `grab()` paints the widget synchronously, even if it was never shown. Each call is therefore
    // one repaint, and the statistics can be read as soon as it returns.
    QImage draw() { return renderer.frameView()->widget()->grab().toImage(); }
    // The raster backend is named explicitly, so these tests do not depend on which backend would
    // be picked automatically.
    FrameRenderer renderer{FrameView::Backend::raster};
};

TEST_F(FrameRendererTest, ShowsBlackUntilTheFirstFrameThenEachNewerFrame) {
    QWidget* view = renderer.frameView()->widget();
    view->resize(320, 180);
    EXPECT_EQ(pixelAt(draw(), 160, 90), QColor(Qt::black));

    renderer.displayLayer().enqueue(solidFrame(320, 180, QColor(200, 30, 40)));
    EXPECT_TRUE(near(pixelAt(draw(), 160, 90), QColor(200, 30, 40)));
    renderer.displayLayer().enqueue(solidFrame(320, 180, QColor(20, 180, 60)));
    EXPECT_TRUE(near(pixelAt(draw(), 160, 90), QColor(20, 180, 60)));
    // Three draws happened but only two frames were shown: painting black before the first frame
    // counts as nothing drawn.
    EXPECT_EQ(renderer.frameLayer().statistics().drawn, 2u);
}

TEST_F(FrameRendererTest, AFrameIsFittedWithItsAspectKeptOnBlack) {
    QWidget* view = renderer.frameView()->widget();
    view->resize(200, 200);
    // The scale is min(200 / 400, 200 / 100) = 0.5. The 50 rows are centred with 75 above and
    // below, so the picture covers rows 75 to 124. Rows 70 and 130 lie in the bars, while rows 76
    // and 123 are just inside the picture.
    renderer.displayLayer().enqueue(solidFrame(400, 100, QColor(250, 250, 0)));  // 200 x 50 when fitted
    QImage image = draw();
    EXPECT_EQ(pixelAt(image, 100, 70), QColor(Qt::black)) << "bar above";
    EXPECT_EQ(pixelAt(image, 100, 130), QColor(Qt::black)) << "bar below";
    EXPECT_TRUE(near(pixelAt(image, 100, 100), QColor(250, 250, 0)));
    EXPECT_TRUE(near(pixelAt(image, 1, 76), QColor(250, 250, 0)));
    EXPECT_TRUE(near(pixelAt(image, 198, 123), QColor(250, 250, 0)));

    // The same case turned on its side: the picture covers columns 75 to 124, so columns 70 and
    // 130 are black. The second frame has another shape, so the bars must also cover what the
    // first one left there.
    renderer.displayLayer().enqueue(solidFrame(100, 400, QColor(0, 0, 250)));  // 50 x 200
    image = draw();
    EXPECT_EQ(pixelAt(image, 70, 100), QColor(Qt::black));
    EXPECT_EQ(pixelAt(image, 130, 100), QColor(Qt::black));
    EXPECT_TRUE(near(pixelAt(image, 100, 100), QColor(0, 0, 250)));
}

TEST_F(FrameRendererTest, DrawsStraightIntoImageMemoryAtAnOffset) {
    // As into a window's backing store: the view sits at an offset in a larger image.
    QWidget* view = renderer.frameView()->widget();
    view->resize(200, 200);
    renderer.displayLayer().enqueue(solidFrame(400, 100, QColor(250, 250, 0)));
    QImage store(260, 260, QImage::Format_RGB32);  // no pixel ratio: one logical pixel each
    store.fill(Qt::gray);
    // The view now covers columns 30 to 229 and rows 20 to 219 of the store, and the fitted
    // picture covers rows 95 to 144. The probes below add the offset to the positions used for a
    // view drawn at the origin.
    view->render(&store, QPoint(30, 20));
    EXPECT_EQ(pixelAt(store, 10, 10), QColor(Qt::gray)) << "outside the view";
    EXPECT_EQ(pixelAt(store, 130, 20 + 70), QColor(Qt::black)) << "bar above";
    EXPECT_TRUE(near(pixelAt(store, 30, 20 + 76), QColor(250, 250, 0)));
    EXPECT_TRUE(near(pixelAt(store, 229, 20 + 123), QColor(250, 250, 0)));
    EXPECT_EQ(pixelAt(store, 231, 100), QColor(Qt::gray)) << "right of the view";
    EXPECT_EQ(qAlpha(store.pixel(130, 120)), 255);
}

TEST_F(FrameRendererTest, FramesWithoutAlphaAndWithPaddedRowsAreDrawnAsTheyAre) {
    QWidget* view = renderer.frameView()->widget();
    view->resize(160, 90);
    // X leaves the fourth byte of a 24-bit image at 0; rows may be longer than the picture.
    renderer.displayLayer().enqueue(solidFrame(320, 180, QColor(90, 120, 200), 0x00, 64));
    EXPECT_TRUE(near(pixelAt(draw(), 80, 45), QColor(90, 120, 200)));
}

TEST(FrameDisplayLayerTest, ALateDrawnReportCountsUnlessAClearCameAfterTheFrame) {
    FrameDisplayLayer layer;
    std::vector<double> observed;
    layer.setFrameDrawnObserver([&](const SampleBuffer&, double at) { observed.push_back(at); });
    std::vector<std::uint64_t> handed;
    // The sink gets a null frame when the layer is cleared. Skipping those keeps `handed` a list
    // of the generations of real frames.
    layer.setSink([&](const SampleBuffer* frame, std::uint64_t generation) {
        if (frame) handed.push_back(generation);
        return true;  // a drawer that reports back
    });
    SampleBuffer frame = solidFrame(4, 4, Qt::red);

    layer.enqueue(frame);
    const std::uint64_t first = layer.generation();
    layer.enqueue(frame);  // handed to the drawer already: not dropped undrawn
    EXPECT_EQ(layer.statistics().droppedUndrawn, 0u);
    EXPECT_EQ(handed, (std::vector<std::uint64_t>{first, layer.generation()}));
    // `first` is already older than the current generation, but no clear lies between them, so the
    // report still counts.
    layer.frameShown(frame, first, 1.0);  // drawn, though a newer frame has come meanwhile
    layer.frameShown(frame, layer.generation(), 2.0);
    // This generation was already reported at 2.0, so the report changes neither the drawn count
    // nor the observer's list.
    layer.frameShown(frame, layer.generation(), 3.0);  // a redraw of the same frame
    EXPECT_EQ(layer.statistics().drawn, 2u);
    EXPECT_EQ(observed, (std::vector<double>{1.0, 2.0}));

    layer.enqueue(frame);
    const std::uint64_t beforeClear = layer.generation();
    layer.flush();
    // The flush came after generation `beforeClear`, so this late report is ignored although its
    // frame had been handed over.
    layer.frameShown(frame, beforeClear, 4.0);
    EXPECT_EQ(layer.statistics().drawn, 2u) << "the clear that followed it took it off screen";
    // The sink refers to `handed`, which is destroyed before the layer, so it is detached while
    // that vector still exists.
    layer.setSink(nullptr);
}

TEST(FrameDisplayLayerTest, FramesEnqueuedOnAnotherThreadReachTheSinkInOrderAndAFlushAfterThemWins) {
    FrameDisplayLayer layer;
    std::vector<std::uint64_t> told;
    std::optional<bool> lastHadFrame;
    // Called from both the capture thread and the main thread. The vector has no lock here, so the
    // test relies on the layer making these calls one at a time and in the order of its
    // generations.
    layer.setSink([&](const SampleBuffer* frame, std::uint64_t generation) {
        told.push_back(generation);
        lastHadFrame = frame != nullptr;
        return false;
    });
    std::thread capture([&] {
        for (int i = 0; i < 200; ++i) layer.enqueue(solidFrame(4, 4, Qt::red));
    });
    for (int i = 0; i < 50; ++i) layer.flush();
    // Joining first guarantees that no enqueue can follow the last flush, which makes the final
    // state predictable although the earlier calls interleave freely.
    capture.join();
    layer.flush();
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    // 200 frames, 50 flushes during the race and one after it make 251: each change is told,
    // including a flush that finds no frame to remove.
    EXPECT_EQ(told.size(), 251u);
    // An empty optional does not equal false, so this also fails if the sink was never called.
    EXPECT_EQ(lastHadFrame, false) << "the last change told is the flush";
    EXPECT_FALSE(layer.current().frame);
    layer.setSink(nullptr);
}

TEST_F(FrameRendererTest, FlushRemovesTheFrameShown) {
    QWidget* view = renderer.frameView()->widget();
    view->resize(320, 180);
    renderer.displayLayer().enqueue(solidFrame(320, 180, Qt::white));
    // An assertion that stops the test, because the black expected after the flush would prove
    // nothing if the white frame had never been drawn.
    ASSERT_TRUE(near(pixelAt(draw(), 10, 10), Qt::white));
    renderer.flush();
    EXPECT_EQ(pixelAt(draw(), 10, 10), QColor(Qt::black));
    EXPECT_FALSE(renderer.frameLayer().current().frame);
}

TEST_F(FrameRendererTest, OnlyTheNewestUndrawnFrameIsKept) {
    renderer.frameView()->widget()->resize(32, 18);
    // No paint happens between the three calls, so red and then green are replaced before being
    // drawn. That gives 3 enqueued = 2 dropped + 1 drawn.
    renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::red));
    renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::green));
    renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::blue));
    EXPECT_TRUE(near(pixelAt(draw(), 5, 5), Qt::blue));
    auto stats = renderer.frameLayer().statistics();
    EXPECT_EQ(stats.enqueued, 3u);
    EXPECT_EQ(stats.droppedUndrawn, 2u);
    EXPECT_EQ(stats.drawn, 1u);
    draw();
    EXPECT_EQ(renderer.frameLayer().statistics().drawn, 1u) << "a repaint of the same frame is not a new frame";
}

TEST_F(FrameRendererTest, AFrameThatCannotBeDrawnFailsTheLayerUntilItIsFlushed) {
    renderer.frameView()->widget()->resize(32, 18);
    SampleBuffer broken = solidFrame(32, 18, Qt::red);
    // A sample without pixels stands for any frame that cannot be drawn.
    broken.pixels = nullptr;
    renderer.displayLayer().enqueue(broken);
    EXPECT_EQ(pixelAt(draw(), 5, 5), QColor(Qt::black));
    EXPECT_TRUE(renderer.displayLayer().isFailed());

    // This frame is good, yet it is ignored because the failed state lasts until a flush. The same
    // frame is accepted further down, once the flush has reset the layer.
    renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::green));
    EXPECT_EQ(pixelAt(draw(), 5, 5), QColor(Qt::black)) << "a failed layer takes no frames";

    renderer.displayLayer().flush();
    EXPECT_FALSE(renderer.displayLayer().isFailed());
    renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::green));
    EXPECT_TRUE(near(pixelAt(draw(), 5, 5), Qt::green));
}

TEST_F(FrameRendererTest, TheRendererOwnsItsViewUnlessAContainerDeletedItFirst) {
    auto container = std::make_unique<OutputContainer>();
    {
        // Destroyed at the end of this block while the container lives on, so the container has to
        // forget a view that was deleted under it.
        FrameRenderer local(FrameView::Backend::raster);
        container->setContent(local.view());
        EXPECT_EQ(container->contentView(), local.frameView()->widget());
    }
    EXPECT_EQ(container->contentView(), nullptr) << "the view went with its renderer";
    // `isVisible()` would be false here in any case, because the container itself was never shown.
    // `isHidden()` tells whether the placeholder was hidden explicitly.
    EXPECT_FALSE(container->placeholder()->isHidden());

    auto renderer2 = std::make_unique<FrameRenderer>(FrameView::Backend::raster);
    container->setContent(renderer2->view());
    // The opposite order: the container deletes the view as its child widget, and the renderer
    // must then report a null view instead of a dangling pointer.
    container.reset();
    EXPECT_EQ(renderer2->view(), nullptr);
    renderer2.reset();  // must not delete the view twice
}

TEST_F(FrameRendererTest, TheContainerShowsAFrameViewOnlyWhileItHoldsAFrameAndThePlaceholderMeanwhile) {
    OutputContainer container;
    container.resize(320, 180);
    // A child widget is visible only if its ancestors are, so the visibility checks below need the
    // container to be shown.
    container.show();
    QWidget* view = renderer.frameView()->widget();
    container.setContent(renderer.view());
    EXPECT_EQ(container.contentView(), view);
    EXPECT_FALSE(view->isVisible()) << "nothing to draw yet: plain black";
    EXPECT_TRUE(container.placeholder()->isVisible());

    // From the capture's thread, as frames come: the view is shown on the main thread.
    std::thread([&] { renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::green)); }).join();
    // No event loop runs in the test, so the work passed from the capture thread to the main
    // thread is carried out only here.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(container.placeholder()->isVisible());

    // A flush (the start of every switch) puts the placeholder back before the view could draw black.
    renderer.flush();
    EXPECT_FALSE(view->isVisible());
    EXPECT_TRUE(container.placeholder()->isVisible());

    // Frames of a view that is no longer the content show nothing.
    container.setContent(nullptr);
    // The detached view's layer still keeps this frame, which is why setting the view again below
    // shows it at once with no new frame.
    renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::green));
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->isVisible());
    EXPECT_TRUE(container.placeholder()->isVisible());

    // Shown again with a frame already held: at once.
    container.setContent(renderer.view());
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(container.placeholder()->isVisible());
}

// ---- frame view (server) ----

// Records what the server view hands over; the test reports frames drawn as the window system
// would, from "its" thread.
struct RecordingPresenter final : FramePresenter {
    struct Presented {
        std::int64_t window;
        int width, height;
        // Only the presence of pixels is recorded. A null buffer is how the view asks for black.
        bool hasPixels;
        std::uint64_t token;
    };
    // The handlers are kept so that a test can call `drawn` itself, with a token it received
    // through `present()`.
    explicit RecordingPresenter(Handlers h) : handlers(std::move(h)) {}
    void present(std::int64_t window, int width, int height, std::shared_ptr<const PixelBuffer> pixels,
                 std::uint64_t token) override {
        presented.push_back({window, width, height, pixels != nullptr, token});
    }
    Handlers handlers;
    std::vector<Presented> presented;
};

TEST_F(OutputViewsTest, AServerViewWithoutAPresenterDrawsTheFramesItself) {
    // Two ways of having no presenter: an empty factory, which must not be called, and a factory
    // that returns null. In both cases the view falls back to the raster backend.
    const FramePresenterFactory none;
    const FramePresenterFactory refusing = [](FramePresenter::Handlers) { return std::unique_ptr<FramePresenter>(); };
    for (const FramePresenterFactory* presenters : {&none, &refusing}) {
        FrameRenderer renderer(FrameView::Backend::server, *presenters);
        EXPECT_EQ(renderer.frameView()->backend(), FrameView::Backend::raster);
        renderer.frameView()->widget()->resize(32, 18);
        renderer.displayLayer().enqueue(solidFrame(32, 18, Qt::green));
        EXPECT_TRUE(near(pixelAt(renderer.frameView()->widget()->grab().toImage(), 5, 5), Qt::green));
    }
    // Checked only while the variable is unset or empty, so a backend set in the environment does
    // not fail the test.
    if (qEnvironmentVariableIsEmpty("PANECAST_FRAME_VIEW"))
        EXPECT_NE(FrameView::automaticBackend(none), FrameView::Backend::server);
}

TEST_F(OutputViewsTest, AServerViewHandsEachFrameToItsPresenterAndCountsWhatItReportsDrawn) {
    // Filled in by the factory below, which runs while the renderer is being constructed. The
    // pointer does not own the presenter, so it may be used only while the renderer lives.
    RecordingPresenter* presenter = nullptr;
    FrameRenderer renderer(FrameView::Backend::server, [&presenter](FramePresenter::Handlers handlers) {
        auto made = std::make_unique<RecordingPresenter>(std::move(handlers));
        presenter = made.get();
        return std::unique_ptr<FramePresenter>(std::move(made));
    });
    ASSERT_EQ(renderer.frameView()->backend(), FrameView::Backend::server);
    ASSERT_NE(presenter, nullptr);
    QWidget* view = renderer.frameView()->widget();
    view->resize(32, 18);
    // `winId()` makes Qt create a native window for the widget if it has none yet, so the
    // identifier exists before the first frame is handed over.
    const auto window = static_cast<std::int64_t>(view->winId());

    renderer.displayLayer().enqueue(solidFrame(64, 36, Qt::red));
    ASSERT_FALSE(presenter->presented.empty());
    // A reference into the vector, valid only until the next `present()` appends to it. It is
    // therefore not used after the flush below, which reads `back()` afresh.
    const auto& last = presenter->presented.back();
    EXPECT_EQ(last.window, window);
    // The presenter is given device pixels: at a ratio of 1.5 the 32 x 18 view is presented as 48
    // x 27.
    EXPECT_EQ(QSize(last.width, last.height), (QSizeF(view->size()) * view->devicePixelRatioF()).toSize());
    EXPECT_TRUE(last.hasPixels);

    presenter->handlers.drawn(last.token, 1.0);
    // The count is awaited and not read straight away, since the report may take effect only after
    // the handler has returned.
    EXPECT_TRUE(test::waitUntil([&] { return renderer.frameLayer().statistics().drawn == 1; }, 5000));

    renderer.flush();
    EXPECT_FALSE(presenter->presented.back().hasPixels) << "a flushed view shows black";
}

TEST(FrameViewGeometry, FittedRectanglesKeepTheAspectAndCentre) {
    EXPECT_EQ(fittedFrameRect(QSize(1920, 1080), QRect(0, 0, 1280, 720)), QRect(0, 0, 1280, 720));
    // The height limits the scale: 720 / 1920 = 0.375, so the width is 1080 * 0.375 = 405. The
    // left edge is (1280 - 405) / 2 = 437.5, rounded down to 437.
    EXPECT_EQ(fittedFrameRect(QSize(1080, 1920), QRect(0, 0, 1280, 720)), QRect(437, 0, 405, 720));
    // The target's own origin is kept: the 50 rows are centred in 200, so the top is 10 + 75 = 85.
    EXPECT_EQ(fittedFrameRect(QSize(400, 100), QRect(10, 10, 200, 200)), QRect(10, 85, 200, 50));
    // An empty frame or an empty target gives a null rectangle, so no scale is derived from a zero
    // size.
    EXPECT_EQ(fittedFrameRect(QSize(0, 100), QRect(0, 0, 200, 200)), QRect());
    EXPECT_EQ(fittedFrameRect(QSize(100, 100), QRect(0, 0, 0, 200)), QRect());
}

}  // namespace
}  // namespace panecast
