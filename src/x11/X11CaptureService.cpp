#include "x11/X11CaptureService.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "support/SerialQueue.h"
#include "x11/Compositor.h"
#include "x11/ShmBufferPool.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureContent.h"
#include "x11/X11CaptureCursor.h"
#include "x11/X11CaptureStream.h"

namespace panecast {

namespace {
// How long the still connection stays open after the last still.
constexpr std::chrono::seconds kIdleClose{5};

double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::unique_ptr<X11CaptureContent> makeCaptureContent(X11CaptureConnection& conn, Compositor& compositor,
                                                      const ContentFilter& filter);

namespace {

// A server pixmap with its picture, freed with it.
class ServerPicture {
public:
    ServerPicture(X11CaptureConnection& conn, int width, int height) : conn_(conn), width_(width), height_(height) {
        pixmap_ = conn.newId();
        xcb_create_pixmap(conn.raw(), 32, pixmap_, conn.root(), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height));
        picture_ = conn.newId();
        // Edge pixels repeat outwards, so a filter never blends in what lies beyond them.
        std::uint32_t pad = XCB_RENDER_REPEAT_PAD;
        xcb_render_create_picture(conn.raw(), picture_, pixmap_, conn.argbFormat(), XCB_RENDER_CP_REPEAT, &pad);
    }
    ~ServerPicture() {
        xcb_render_free_picture(conn_.raw(), picture_);
        xcb_free_pixmap(conn_.raw(), pixmap_);
    }
    ServerPicture(const ServerPicture&) = delete;
    ServerPicture& operator=(const ServerPicture&) = delete;
    xcb_render_picture_t picture() const { return picture_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    X11CaptureConnection& conn_;
    int width_, height_;
    xcb_pixmap_t pixmap_ = 0;
    xcb_render_picture_t picture_ = 0;
};

}  // namespace

// The still-image thread and its connection, which lives while requests come and closes a few
// seconds after the last (nothing is kept redirected meanwhile). A picker shown again within that
// time finds what the connection copied of the root's background still there: the copy maps a
// window as large as the root for a moment, which the X server and a share under way pay for.
//
// Requests that wait together are served together. Every source of the batch is prepared first,
// so the windows that must be redirected for it are redirected at once. A window redirected just
// now holds in its new pixmap only what the screen showed of it; its program repaints the rest
// when it hears of the exposure. Those windows are watched with Damage, and a still is read as
// soon as the windows it shows have repainted all that was hidden, with no fixed wait: the others
// are served meanwhile. The X server scales each still down to the size asked for (exact halvings
// first, so nothing aliases), and only that small picture is read back.
class X11CaptureService::StillWorker {
public:
    explicit StillWorker(std::string display) : display_(std::move(display)), queue_("com.fernquay.panecast.capture.still") {}
    ~StillWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();  // an idle wait ends now, and the queue's thread can be joined
    }

    using Answer = Result<std::shared_ptr<const PixelBuffer>>;

    void submit(ContentFilter filter, StreamConfiguration configuration, Promise<Answer> promise) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(Request{std::move(filter), std::move(configuration), std::move(promise)});
        }
        woken_.notify_all();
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
    // Handles every event read so far; true when there was one.
    bool drainEvents() {
        bool any = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->raw())) {
            XReply<xcb_generic_event_t> event(e);
            if (!conn_->noteIfError(*event)) compositor_->handleEvent(*event);
            any = true;
        }
        return any;
    }

    std::string display_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::vector<Request> waiting_;
    bool stopping_ = false;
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
    // A picker's batch asks for every monitor.
    compositor_->copyBackgroundOfWholeRoot();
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
        compositor_->checkBackground();  // a connection kept from an earlier batch may hold a stale copy
        std::vector<std::unique_ptr<X11CaptureContent>> contents;
        std::vector<bool> served(batch.size(), false);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            contents.push_back(makeCaptureContent(*conn_, *compositor_, batch[i].filter));
            if (Status s = contents.back()->prepare(); !s) {
                batch[i].promise.resolve(s.error());
                served[i] = true;
            }
        }
        for (;;) {
            drainEvents();
            bool left = false, progressed = false;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (served[i]) continue;
                auto source = contents[i]->sourceRect();
                if (source && !compositor_->settled(*source)) {
                    left = true;
                    continue;
                }
                progressed = true;
                batch[i].promise.resolve(capture(*contents[i], batch[i].filter, batch[i].configuration));
                served[i] = true;
                contents[i].reset();
                drainEvents();
            }
            if (!left || conn_->isBroken()) break;
            if (progressed) continue;  // events read meanwhile may have settled the rest
            // The round trips of the settling check read events too: those already read would
            // never wake the poll below, which then slept to the deadline (half a second) with
            // the repaint it waited for in hand.
            if (drainEvents()) continue;
            pollfd fd{conn_->fileDescriptor(), POLLIN, 0};
            const double deadline = compositor_->nextSettleDeadline();
            ::poll(&fd, 1, deadline > 0 ? static_cast<int>(std::ceil(std::max(0.0, deadline - steadyNow()) * 1000)) : 0);
        }
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (!served[i]) batch[i].promise.resolve(captureError(X11CaptureError::connectionLost, "the X connection broke"));
    }
    std::unique_lock lock(mutex_);
    if (!waiting_.empty()) return;  // the turn queued with them serves them
    if (!woken_.wait_for(lock, kIdleClose, [this] { return stopping_ || !waiting_.empty(); }) || stopping_) close();
}

X11CaptureService::StillWorker::Answer X11CaptureService::StillWorker::capture(X11CaptureContent& content,
                                                                             const ContentFilter& filter,
                                                                             const StreamConfiguration& configuration) {
    auto source = content.sourceRect();
    if (!source || source->isEmpty())
        return captureError(filter.kind == ContentFilter::Kind::window ? X11CaptureError::windowNotFound
                                                                       : X11CaptureError::displayNotFound,
                            "the source shows nothing");
    const int width = configuration.width, height = configuration.height;
    // The pool only grows: stills of every size and aspect share it.
    if (!pool_ || pool_->width() < width || pool_->height() < height) {
        const int w = std::max(width, pool_ ? pool_->width() : 0);
        const int h = std::max(height, pool_ ? pool_->height() : 0);
        pool_.reset();
        auto pool = ShmBufferPool::create(*conn_, w, h, 2);
        if (!pool) return pool.error();
        pool_ = std::move(pool.value());
    }
    std::optional<PlatformError> error;
    auto frame = pool_->begin(&error);
    if (!frame) return error ? *error : captureError(X11CaptureError::bufferFailed, "no frame memory");
    content.beginFrame();
    const PixelRect fitted = letterbox(source->width, source->height, width, height);
    std::optional<FramePlacement> placement;
    if (source->width < 2 * fitted.width || source->height < 2 * fitted.height) {
        placement = content.render(frame->picture, width, height, XCB_NONE);
    } else {
        // Drawn at its own size, halved exactly (each pixel the mean of four) while it is still
        // at least twice the picture, then fitted: a plain bilinear step from far larger aliases.
        auto at = std::make_unique<ServerPicture>(*conn_, source->width, source->height);
        placement = content.render(at->picture(), source->width, source->height, XCB_NONE);
        while (placement && at->width() >= 2 * fitted.width && at->height() >= 2 * fitted.height) {
            auto half = std::make_unique<ServerPicture>(*conn_, at->width() / 2, at->height() / 2);
            xcb_render_transform_t twice{2 << 16, 0, 0, 0, 2 << 16, 0, 0, 0, 1 << 16};
            xcb_render_set_picture_transform(conn_->raw(), at->picture(), twice);
            static const char bilinear[] = "bilinear";
            xcb_render_set_picture_filter(conn_->raw(), at->picture(), sizeof bilinear - 1, bilinear, 0, nullptr);
            xcb_render_composite(conn_->raw(), XCB_RENDER_PICT_OP_SRC, at->picture(), XCB_RENDER_PICTURE_NONE,
                                 half->picture(), 0, 0, 0, 0, 0, 0, static_cast<std::uint16_t>(half->width()),
                                 static_cast<std::uint16_t>(half->height()));
            at = std::move(half);
        }
        if (placement) {
            placement->target = compositor_->paintFitted(at->picture(), at->width(), at->height(), frame->picture,
                                                         width, height);
        }
    }
    if (!placement) return captureError(X11CaptureError::windowNotFound, "the window is not shown");
    auto buffer = pool_->finish(*frame);
    if (!buffer) return buffer.error();
    auto& b = *buffer.value();
    if (configuration.showsCursor) {
        X11CaptureCursor cursor(*conn_);
        if (auto p = cursor.position()) cursor.draw(b.mutableData(), width, height, b.bytesPerRow(), *placement, *p);
    }
    // A copy of its own: stills are kept long (thumbnails), the pool's memory is not.
    auto still = std::make_shared<MemoryPixelBuffer>(width, height);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(still->mutableData() + y * row, b.data() + static_cast<std::size_t>(y) * b.bytesPerRow(), row);
    return std::shared_ptr<const PixelBuffer>(std::move(still));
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
