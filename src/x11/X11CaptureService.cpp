#include "x11/X11CaptureService.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/SerialQueue.h"
#include "x11/Compositor.h"
#include "x11/FrameScaler.h"
#include "x11/ShmBufferPool.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureContent.h"
#include "x11/X11CaptureCursor.h"
#include "x11/X11CaptureStream.h"

namespace panecast {

namespace {
double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::unique_ptr<X11CaptureContent> makeCaptureContent(X11CaptureConnection& conn, Compositor& compositor,
                                                      const ContentFilter& filter);

namespace {

// The top-left part of a buffer, as a buffer of its own (no copy).
class PixelRegion final : public PixelBuffer {
public:
    PixelRegion(const std::uint8_t* data, int width, int height, int bytesPerRow)
        : data_(data), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    int bytesPerRow() const override { return bytesPerRow_; }
    const std::uint8_t* data() const override { return data_; }

private:
    const std::uint8_t* data_;
    int width_, height_, bytesPerRow_;
};

// The size a still is rendered at in the server: the size asked for, times up to 2 while the
// source is larger, with the aspect of the size asked for.
PixelRect renderedSize(const PixelRect& source, int width, int height) {
    double k = std::min({2.0, double(source.width) / width, double(source.height) / height});
    k = std::max(k, 1.0);
    return PixelRect{0, 0, std::max(1, static_cast<int>(std::lround(width * k))),
                     std::max(1, static_cast<int>(std::lround(height * k)))};
}

}  // namespace

// The still-image thread and its connection, which lives while requests are queued and closes
// when the queue runs dry (so the top levels are not kept redirected for nothing). Requests that
// wait together are served together: every source of the batch is prepared first, so the windows
// that must be redirected for it are redirected at once and settle in one wait, not one each.
class X11CaptureService::StillWorker {
public:
    explicit StillWorker(std::string display) : display_(std::move(display)), queue_("com.fernquay.panecast.capture.still") {}

    using Answer = Result<std::shared_ptr<const PixelBuffer>>;

    void submit(ContentFilter filter, StreamConfiguration configuration, Promise<Answer> promise) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(Request{std::move(filter), std::move(configuration), std::move(promise)});
        }
        queue_.async([this] { serveWaiting(); });
    }

private:
    struct Request {
        ContentFilter filter;
        StreamConfiguration configuration;
        Promise<Answer> promise;
    };

    void serveWaiting();
    Answer capture(X11CaptureContent& content, const ContentFilter& filter, const StreamConfiguration& configuration);
    Status open();
    void close() {
        pool_.reset();
        compositor_.reset();
        conn_.reset();
    }
    void drainEvents() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->raw())) {
            XReply<xcb_generic_event_t> event(e);
            if (event->response_type != 0) compositor_->handleEvent(*event);
        }
    }

    std::string display_;
    std::mutex mutex_;
    std::vector<Request> waiting_;
    std::unique_ptr<X11CaptureConnection> conn_;
    std::unique_ptr<Compositor> compositor_;
    std::unique_ptr<ShmBufferPool> pool_;
    SerialQueue queue_;  // last: its thread is joined first, while the rest still exists
};

Status X11CaptureService::StillWorker::open() {
    if (conn_ && conn_->isBroken()) close();
    if (conn_) return Status::success();
    auto conn = X11CaptureConnection::open(display_.empty() ? nullptr : display_.c_str());
    if (!conn) return conn.error();
    conn_ = std::move(conn.value());
    std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_->raw(), conn_->root(), XCB_CW_EVENT_MASK, &mask);
    compositor_ = std::make_unique<Compositor>(*conn_);
    return Status::success();
}

void X11CaptureService::StillWorker::serveWaiting() {
    std::vector<Request> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(waiting_);
    }
    if (batch.empty()) return;  // an earlier turn served them
    if (Status s = open(); !s) {
        for (Request& r : batch) r.promise.resolve(s.error());
    } else {
        drainEvents();
        std::vector<std::unique_ptr<X11CaptureContent>> contents;
        std::vector<std::optional<PlatformError>> refused;
        for (const Request& r : batch) {
            contents.push_back(makeCaptureContent(*conn_, *compositor_, r.filter));
            Status s = contents.back()->prepare();
            refused.push_back(s ? std::nullopt : std::optional<PlatformError>(s.error()));
        }
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (!refused[i]) contents[i]->beginFrame();
        if (double wait = compositor_->settlingUntil() - steadyNow(); wait > 0) {
            // Windows that were covered get their own pixmaps now and repaint what was hidden;
            // give them a moment before reading those pixmaps.
            conn_->sync();
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            drainEvents();
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].promise.resolve(refused[i] ? Answer(*refused[i])
                                                : capture(*contents[i], batch[i].filter, batch[i].configuration));
        }
    }
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) close();
}

X11CaptureService::StillWorker::Answer X11CaptureService::StillWorker::capture(X11CaptureContent& contentRef,
                                                                             const ContentFilter& filter,
                                                                             const StreamConfiguration& configuration) {
    X11CaptureContent* content = &contentRef;
    auto source = content->sourceRect();
    if (!source || source->isEmpty())
        return captureError(filter.kind == ContentFilter::Kind::window ? X11CaptureError::windowNotFound
                                                                       : X11CaptureError::displayNotFound,
                            "the source shows nothing");
    // The X server fits the source into at most twice the size asked for, so the full picture
    // never crosses to us; our area filter then takes it to the size asked for without aliasing.
    const PixelRect rendered = renderedSize(*source, configuration.width, configuration.height);
    // The pool only grows: stills of every size and aspect share it.
    if (!pool_ || pool_->width() < rendered.width || pool_->height() < rendered.height) {
        const int w = std::max(rendered.width, pool_ ? pool_->width() : 0);
        const int h = std::max(rendered.height, pool_ ? pool_->height() : 0);
        pool_.reset();
        auto pool = ShmBufferPool::create(*conn_, w, h, 2);
        if (!pool) return pool.error();
        pool_ = std::move(pool.value());
    }
    std::optional<PlatformError> error;
    auto frame = pool_->begin(&error);
    if (!frame) return error ? *error : captureError(X11CaptureError::bufferFailed, "no frame memory");
    content->beginFrame();
    auto placement = content->render(frame->picture, rendered.width, rendered.height);
    if (!placement)
        return captureError(X11CaptureError::windowNotFound, "the window is not shown");
    auto buffer = pool_->finish(*frame);
    if (!buffer) return buffer.error();
    auto& b = *buffer.value();
    if (configuration.showsCursor) {
        X11CaptureCursor cursor(*conn_);
        if (auto p = cursor.position()) cursor.draw(b.mutableData(), rendered.width, rendered.height, b.bytesPerRow(), *placement, *p);
    }
    // A copy of its own: stills are kept long (thumbnails), the pool's memory is not.
    return std::shared_ptr<const PixelBuffer>(
        fitFrame(PixelRegion(b.data(), rendered.width, rendered.height, b.bytesPerRow()), configuration.width,
                 configuration.height));
}

X11CaptureService::X11CaptureService(std::shared_ptr<WindowServer> windowServer, std::string display)
    : windowServer_(std::move(windowServer)), display_(std::move(display)),
      still_(std::make_shared<StillWorker>(display_)) {}

X11CaptureService::~X11CaptureService() = default;

Result<ShareableContent> X11CaptureService::currentContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) {
    if (!windowServer_) return captureError(X11CaptureError::connectionFailed, "no window server");
    std::uint32_t options = WindowListOption::all;
    if (onScreenWindowsOnly) options |= WindowListOption::onScreenOnly;
    if (excludingDesktopWindows) options |= WindowListOption::excludeDesktopElements;
    auto list = windowServer_->windowList(options);
    if (!list) return captureError(X11CaptureError::connectionFailed, "the window list could not be read");
    ShareableContent content;
    for (const Screen& s : windowServer_->screens()) {
        if (!s.displayNumber) continue;
        content.displays.push_back(ShareableDisplay{*s.displayNumber, static_cast<int>(s.frame.width),
                                                    static_cast<int>(s.frame.height)});
    }
    for (const WindowInfo& w : *list) {
        if (!w.number || !w.bounds) continue;
        ShareableWindow sw;
        sw.windowID = *w.number;
        sw.frame = *w.bounds;
        sw.title = w.name;
        sw.windowLayer = w.layer.value_or(0);
        sw.isOnScreen = w.isOnScreen;
        if (w.ownerPID) {
            ShareableApplication app;
            app.processID = *w.ownerPID;
            auto running = windowServer_->runningApplication(*w.ownerPID);
            if (running && running->bundleIdentifier) app.bundleIdentifier = *running->bundleIdentifier;
            if (w.ownerName && !w.ownerName->empty())
                app.applicationName = *w.ownerName;
            else if (running && running->localizedName)
                app.applicationName = *running->localizedName;
            else if (!app.bundleIdentifier.empty())
                app.applicationName = std::filesystem::path(app.bundleIdentifier).filename().string();
            sw.owningApplication = std::move(app);
        }
        content.windows.push_back(std::move(sw));
    }
    return content;
}

Task<Result<ShareableContent>> X11CaptureService::shareableContent(bool excludingDesktopWindows,
                                                                  bool onScreenWindowsOnly) {
    // The window server answers on the main thread at once; the caller still gets a task that
    // resumes through the main queue, as for any platform answer.
    return answerLater(currentContent(excludingDesktopWindows, onScreenWindowsOnly));
}

std::shared_ptr<CaptureStream> X11CaptureService::makeStream(ContentFilter filter, StreamConfiguration configuration,
                                                             std::weak_ptr<CaptureStreamDelegate> delegate) {
    return std::make_shared<X11CaptureStream>(display_, std::move(filter), std::move(configuration), std::move(delegate));
}

Task<Result<std::shared_ptr<const PixelBuffer>>> X11CaptureService::captureImage(ContentFilter filter,
                                                                                StreamConfiguration configuration) {
    return still(still_, std::move(filter), std::move(configuration));
}

Task<Result<std::shared_ptr<const PixelBuffer>>> X11CaptureService::still(std::shared_ptr<StillWorker> worker,
                                                                          ContentFilter filter,
                                                                          StreamConfiguration configuration) {
    if (Status v = X11CaptureStream::validate(configuration); !v) co_return v.error();
    Promise<StillWorker::Answer> promise;
    auto answer = promise.future();
    worker->submit(std::move(filter), std::move(configuration), std::move(promise));
    co_return co_await answer;
}

}  // namespace panecast
