#include "ui/FrameView.h"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>

#include "support/Log.h"
#include "ui/FrameRenderer.h"
#include "capture/FrameScaler.h"

namespace panecast {

// Largest centred rectangle with the frame's aspect: 1920 x 1080 in 960 x 960 scales by 0.5 to 960
// x 540 at y = 210. Either being empty gives an empty rectangle.
QRect fittedFrameRect(QSize frame, QRect bounds) {
    if (frame.isEmpty() || bounds.isEmpty()) return QRect();
    const double scale = std::min(double(bounds.width()) / frame.width(), double(bounds.height()) / frame.height());
    // A very flat frame would round to nothing: 4000 x 1 in 100 x 100 gives a height of 0.025,
    // which is raised to 1.
    const int w = std::clamp(static_cast<int>(std::lround(frame.width() * scale)), 1, bounds.width());
    const int h = std::clamp(static_cast<int>(std::lround(frame.height() * scale)), 1, bounds.height());
    return QRect(bounds.x() + (bounds.width() - w) / 2, bounds.y() + (bounds.height() - h) / 2, w, h);
}

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// For the views that draw on the main thread: a change of the layer, on whatever thread it was
// made, asks for a paint there.
FrameDisplayLayer::Sink repaintOnMainThread(QWidget* view) {
    return [view](const SampleBuffer*, std::uint64_t) {
        QMetaObject::invokeMethod(view, [view] { view->update(); }, Qt::QueuedConnection);
        return false;
    };
}

// The four bands of `bounds` around `inner`, those that are not empty.
void fillOutside(QPainter& painter, const QRectF& bounds, const QRectF& inner) {
    // The upper and lower bands span the full width and the side bands only the inner height, so
    // no area is filled twice.
    const QRectF bands[] = {
        QRectF(bounds.left(), bounds.top(), bounds.width(), inner.top() - bounds.top()),
        QRectF(bounds.left(), inner.bottom(), bounds.width(), bounds.bottom() - inner.bottom()),
        QRectF(bounds.left(), inner.top(), inner.left() - bounds.left(), inner.height()),
        QRectF(inner.right(), inner.top(), bounds.right() - inner.right(), inner.height()),
    };
    for (const QRectF& band : bands) {
        if (band.width() > 0 && band.height() > 0) painter.fillRect(band, Qt::black);
    }
}

// ---- raster ----

class RasterFrameView final : public QWidget, public FrameView {
public:
    explicit RasterFrameView(FrameDisplayLayer& layer) : layer_(layer) {
        // Every pixel is painted on each paint, so Qt need not clear or compose a background.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        layer_.setSink(repaintOnMainThread(this));
    }
    ~RasterFrameView() override { layer_.setSink(nullptr); }

    QWidget* widget() override { return this; }
    Backend backend() const override { return Backend::raster; }
    FrameDisplayLayer& layer() override { return layer_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRectF bounds = rect();
        const FrameDisplayLayer::Current current = layer_.current();
        if (!current.frame) {
            painter.fillRect(bounds, Qt::black);
            return;
        }
        const PixelBuffer& pixels = *current.frame->pixels;
        const PixelSpan source{pixels.data(), pixels.width(), pixels.height(), pixels.bytesPerRow()};
        const double dpr = devicePixelRatioF();
        const QRect device(QPoint(0, 0), (QSizeF(size()) * dpr).toSize());
        const QRect fitted = fittedFrameRect(QSize(pixels.width(), pixels.height()), device);
        const QRectF target(fitted.x() / dpr, fitted.y() / dpr, fitted.width() / dpr, fitted.height() / dpr);
        fillOutside(painter, bounds, target);

        // Straight into the window's backing store where it is plain memory: the frame's pixels
        // are read once and written once.
        if (QImage* store = backingImage(painter)) {
            const QRect inStore = painter.deviceTransform().mapRect(target).toAlignedRect();
            if (inStore.size() == fitted.size() && store->rect().contains(inStore)) {
                scaler_.scale(source, store->scanLine(inStore.y()) + inStore.x() * 4, inStore.width(), inStore.height(),
                              static_cast<int>(store->bytesPerLine()));
                painter.end();
                layer_.frameShown(*current.frame, current.generation, steadySeconds());
                return;
            }
        }
        // Elsewhere (a grab into a pixmap, an unusual store format): scaled into memory of our own,
        // then drawn at its size.
        if (scratch_.size() != fitted.size()) scratch_ = QImage(fitted.size(), QImage::Format_RGB32);
        scaler_.scale(source, scratch_.bits(), scratch_.width(), scratch_.height(), static_cast<int>(scratch_.bytesPerLine()));
        scratch_.setDevicePixelRatio(dpr);
        painter.drawImage(target.topLeft(), scratch_);
        painter.end();
        layer_.frameShown(*current.frame, current.generation, steadySeconds());
    }

private:
    // The backing store's image when the painter writes into plain 32-bit memory at whole pixels.
    static QImage* backingImage(QPainter& painter) {
        QPaintEngine* engine = painter.paintEngine();
        if (!engine || engine->type() != QPaintEngine::Raster) return nullptr;
        QPaintDevice* device = engine->paintDevice();
        if (!device || device->devType() != QInternal::Image) return nullptr;
        auto* image = static_cast<QImage*>(device);
        const QImage::Format f = image->format();
        // These formats share one 32-bit layout, and with the alpha of 255 that the scaler writes,
        // premultiplied and plain colour are the same.
        if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 && f != QImage::Format_ARGB32_Premultiplied) {
            return nullptr;
        }
        const QTransform t = painter.deviceTransform();
        // The scaler writes upright, unmirrored rows, so a rotated, sheared or flipped painter
        // cannot use the direct route.
        if (t.type() > QTransform::TxScale || t.m11() <= 0 || t.m22() <= 0) return nullptr;
        return image;
    }

    FrameScaler scaler_;
    QImage scratch_;
    FrameDisplayLayer& layer_;
};

// ---- OpenGL ----

constexpr const char* kVertexShader = R"(
attribute vec2 position;
varying vec2 uv;
void main() {
    uv = vec2((position.x + 1.0) * 0.5, (1.0 - position.y) * 0.5);
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Captured frames carry no meaningful alpha: the picture is always opaque.
constexpr const char* kFragmentShader = R"(
uniform sampler2D frame;
varying vec2 uv;
void main() {
    gl_FragColor = vec4(texture2D(frame, uv).rgb, 1.0);
}
)";

class GLFrameView final : public QOpenGLWidget, public FrameView, protected QOpenGLFunctions {
public:
    explicit GLFrameView(FrameDisplayLayer& layer) : layer_(layer) { layer_.setSink(repaintOnMainThread(this)); }
    ~GLFrameView() override {
        layer_.setSink(nullptr);
        if (context()) {
            makeCurrent();
            if (texture_) glDeleteTextures(1, &texture_);
            if (buffer_) glDeleteBuffers(1, &buffer_);
            program_.reset();
            doneCurrent();
        }
    }

    QWidget* widget() override { return this; }
    Backend backend() const override { return Backend::openGL; }
    FrameDisplayLayer& layer() override { return layer_; }

protected:
    void initializeGL() override {
        initializeOpenGLFunctions();
        program_ = std::make_unique<QOpenGLShaderProgram>();
        bool ok = program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) &&
                  program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
        // A location takes effect only if bound before linking; paintGL() relies on position being
        // attribute 0.
        program_->bindAttributeLocation("position", 0);
        ok = ok && program_->link();
        if (!ok) {
            logPlain("[panecast] frame view: OpenGL shaders failed: " + program_->log().toStdString());
            program_.reset();
        }
        // Corners in triangle strip order, covering all of clip space; the viewport set in
        // paintGL() places the picture.
        const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        glGenBuffers(1, &buffer_);
        glBindBuffer(GL_ARRAY_BUFFER, buffer_);
        glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        // The default minifying filter expects mipmaps, and this texture has none, so without this
        // line it would be incomplete and sample as black.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Makes the next paint allocate and upload again, as a new context starts with an empty
        // texture. Generation 0 matches no frame, since the first enqueue already raises it to 1.
        textureSize_ = QSize();
        uploadedGeneration_ = 0;
    }

    void paintGL() override {
        const double dpr = devicePixelRatioF();
        const QSize device = (QSizeF(size()) * dpr).toSize();
        glViewport(0, 0, device.width(), device.height());
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        const FrameDisplayLayer::Current current = layer_.current();
        if (!current.frame || !program_) return;
        const PixelBuffer& pixels = *current.frame->pixels;
        glBindTexture(GL_TEXTURE_2D, texture_);
        if (uploadedGeneration_ != current.generation) {
            const QSize frameSize(pixels.width(), pixels.height());
            if (frameSize != textureSize_) {
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frameSize.width(), frameSize.height(), 0, GL_BGRA,
                             GL_UNSIGNED_BYTE, nullptr);
                textureSize_ = frameSize;
            }
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, pixels.bytesPerRow() / 4);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frameSize.width(), frameSize.height(), GL_BGRA, GL_UNSIGNED_BYTE,
                            pixels.data());
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            if (glGetError() != GL_NO_ERROR) {
                textureSize_ = QSize();
                layer_.markFailed();
                return;
            }
            uploadedGeneration_ = current.generation;
        }
        const QRect fitted = fittedFrameRect(textureSize_, QRect(QPoint(0, 0), device));
        // OpenGL counts rows from the bottom.
        glViewport(fitted.x(), device.height() - fitted.y() - fitted.height(), fitted.width(), fitted.height());
        program_->bind();
        program_->setUniformValue("frame", 0);
        glBindBuffer(GL_ARRAY_BUFFER, buffer_);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisableVertexAttribArray(0);
        program_->release();
        layer_.frameShown(*current.frame, current.generation, steadySeconds());
    }

private:
    FrameDisplayLayer& layer_;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    GLuint texture_ = 0;
    GLuint buffer_ = 0;
    QSize textureSize_;
    std::uint64_t uploadedGeneration_ = 0;
};

// ---- server ----

class ServerFrameView final : public QWidget, public FrameView {
public:
    explicit ServerFrameView(FrameDisplayLayer& layer) : layer_(layer) {
        // A window of its own that Qt never paints into: the X server draws the frames there.
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    ~ServerFrameView() override {
        layer_.setSink(nullptr);  // no frame is handed over after this
        presenter_.reset();       // joins its thread: no report comes after this
    }

    bool start(const FramePresenterFactory& presenters) {
        if (!presenters) return false;
        // Reports come on the presenter's thread and are counted on the main thread; this view
        // outlives the presenter, and Qt drops a queued call whose object has gone.
        FramePresenter::Handlers handlers;
        handlers.drawn = [this](std::uint64_t token, double drawnAt) {
            QMetaObject::invokeMethod(this, [this, token, drawnAt] { drawn(token, drawnAt); }, Qt::QueuedConnection);
        };
        handlers.dropped = [this](std::uint64_t token) {
            QMetaObject::invokeMethod(this, [this, token] { dropped(token); }, Qt::QueuedConnection);
        };
        presenter_ = presenters(std::move(handlers));
        if (!presenter_) return false;
        // Frames go to the presenter on the thread that enqueues them (the capture's), never
        // waiting for the main thread, which only says where to draw.
        layer_.setSink([this](const SampleBuffer* frame, std::uint64_t generation) { return hand(frame, generation); });
        return true;
    }

    QWidget* widget() override { return this; }
    Backend backend() const override { return Backend::server; }
    FrameDisplayLayer& layer() override { return layer_; }
    QPaintEngine* paintEngine() const override { return nullptr; }

protected:
    void paintEvent(QPaintEvent*) override { retarget(); }
    void resizeEvent(QResizeEvent*) override { retarget(); }
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        // A native widget that changed parents is a window made anew.
        if (event->type() == QEvent::WinIdChange) retarget();
        // Hidden by the output container, which shows the placeholder in its place meanwhile.
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) shown_.store(!isHidden());
        return handled;
    }

private:
    // The window and its size in X pixels, as one value, so that a frame handed over on another
    // thread never pairs one window with another's size. 0 until the native window exists.
    static std::uint64_t packTarget(std::uint32_t window, int width, int height) {
        auto clamp16 = [](int v) { return static_cast<std::uint64_t>(std::clamp(v, 0, 0xffff)); };
        return std::uint64_t{window} << 32 | clamp16(width) << 16 | clamp16(height);
    }

    // Main thread: where to draw, then the current frame there again.
    void retarget() {
        // Asking for the window id would make the native window before Qt means to.
        if (!testAttribute(Qt::WA_WState_Created)) return;
        const QSize device = (QSizeF(size()) * devicePixelRatioF()).toSize();
        target_.store(packTarget(static_cast<std::uint32_t>(winId()), device.width(), device.height()));
        layer_.redisplay();
    }

    // Any thread, the layer locked.
    bool hand(const SampleBuffer* frame, std::uint64_t generation) {
        const std::uint64_t target = target_.load();
        if (target == 0) return false;  // the first paint hands the frame over
        if (!shown_.load()) {
            // Nothing is drawn (black first would show before the placeholder): the presenter only
            // lets go of the frame it holds. Shown again, the view's paint hands the frame over.
            presenter_->present(static_cast<std::int64_t>(target >> 32), 0, 0, nullptr, generation);
            return false;
        }
        if (frame) {
            // Before the presenter can report it.
            std::lock_guard lock(inFlightMutex_);
            if (inFlight_.empty() || inFlight_.back().first != generation) inFlight_.emplace_back(generation, *frame);
        }
        presenter_->present(static_cast<std::int64_t>(target >> 32), static_cast<int>((target >> 16) & 0xffff),
                            static_cast<int>(target & 0xffff), frame ? frame->pixels : nullptr, generation);
        return frame != nullptr;
    }

    void drawn(std::uint64_t token, double drawnAt) {
        std::optional<SampleBuffer> buffer;
        {
            std::lock_guard lock(inFlightMutex_);
            while (!inFlight_.empty() && inFlight_.front().first < token) inFlight_.pop_front();
            if (inFlight_.empty() || inFlight_.front().first != token) return;  // a redraw, counted before
            buffer = std::move(inFlight_.front().second);
            inFlight_.pop_front();
        }
        layer_.frameShown(*buffer, token, drawnAt);
    }

    void dropped(std::uint64_t token) {
        {
            std::lock_guard lock(inFlightMutex_);
            auto it =
                std::find_if(inFlight_.begin(), inFlight_.end(), [token](const auto& e) { return e.first == token; });
            if (it == inFlight_.end()) return;
            inFlight_.erase(it);
        }
        layer_.frameDroppedByDrawer();
    }

    FrameDisplayLayer& layer_;
    std::unique_ptr<FramePresenter> presenter_;
    std::atomic<std::uint64_t> target_{0};
    std::atomic<bool> shown_{true};
    // Frames handed to the presenter and not yet reported, oldest first, by layer generation.
    std::mutex inFlightMutex_;
    // Frames handed to the presenter and not yet reported, oldest first, by layer generation.
    std::deque<std::pair<std::uint64_t, SampleBuffer>> inFlight_;
};

// Asks a throw-away context which renderer OpenGL would use here; empty without OpenGL.
QByteArray openGLRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // Copied while the context is current, as the string belongs to OpenGL.
    QByteArray renderer = name ? QByteArray(name) : QByteArray();
    context.doneCurrent();
    return renderer;
}

}  // namespace

FrameView::Backend FrameView::automaticBackend(const FramePresenterFactory& presenters) {
    const QByteArray forced = qgetenv("PANECAST_FRAME_VIEW").toLower();
    if (forced == "raster") return Backend::raster;
    if (forced == "opengl") return Backend::openGL;
    if (forced == "server") return Backend::server;
    if (presenters && presenters({})) return Backend::server;
    static const Backend drawnHere = [] {
        const QByteArray renderer = openGLRenderer().toLower();
        const bool software = renderer.isEmpty() || renderer.contains("llvmpipe") || renderer.contains("softpipe") ||
                              renderer.contains("swrast") || renderer.contains("software");
        return software ? Backend::raster : Backend::openGL;
    }();
    return drawnHere;
}

FrameView* FrameView::create(FrameDisplayLayer& layer, Backend backend, const FramePresenterFactory& presenters) {
    if (backend == Backend::automatic) backend = automaticBackend(presenters);
    if (backend == Backend::openGL) return new GLFrameView(layer);
    if (backend == Backend::server) {
        auto* view = new ServerFrameView(layer);
        if (view->start(presenters)) return view;
        delete view;
    }
    return new RasterFrameView(layer);
}

}  // namespace panecast
