/*
 * Turns the pictures of the session's nodes into opaque BGRA frames, as single stills or as
 * running streams, and lists what can be captured. A started stream looks up the node for its
 * filter and attaches a sink to it. The sink converts each picture on the PipeWire thread and
 * passes it to deliver(), which queues it for the output. A serial number travels with every frame
 * and changes with the filter or configuration, so receivers can tell old frames from new ones.
 * Stills and listings first await the monitors' session, then read the nodes directly.
 */
#include "wayland/WaylandCaptureService.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "support/Log.h"
#include "support/MainQueue.h"
#include "capture/FrameScaler.h"
#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

namespace {

PlatformError captureError(WaylandCaptureError e, std::string message) {
    return PlatformError{kWaylandCaptureErrorDomain, static_cast<std::int64_t>(e), std::move(message)};
}

// A steady clock, so a change of the system time cannot upset the frame interval. Its zero point
// is arbitrary: only differences between two values mean anything.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A picture of the stream's buffer seen as a pixel buffer, for the scaler; valid only while
// the PipeWire call that gave it runs.
class PictureViewBuffer final : public PixelBuffer {
public:
    // Borrows the stream's memory without copying it, so it must not outlive the picture it was
    // made from.
    PictureViewBuffer(const std::uint8_t* data, int w, int h, int stride) : data_(data), w_(w), h_(h), stride_(stride) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    int bytesPerRow() const override { return stride_; }
    const std::uint8_t* data() const override { return data_; }

private:
    const std::uint8_t* data_;
    int w_, h_, stride_;
};

void drawCursor(MemoryPixelBuffer& out, const PictureView& picture, const CursorState& cursor) {
    if (!cursor.position || !cursor.image || picture.width <= 0 || picture.height <= 0) return;
    // The scale from picture to frame: 1920x1080 into 960x540 gives 0.5 both ways and no pointer
    // is drawn, while equal sizes give exactly 1.
    const double sx = double(out.width()) / picture.width, sy = double(out.height()) / picture.height;
    // Only at the picture's own size: a thumbnail needs no pointer.
    if (std::abs(sx - 1) > 1e-9 || std::abs(sy - 1) > 1e-9) return;
    const auto& image = *cursor.image;
    // The hotspot is the point of the image that lies on the pointer's position. At position (2,
    // 3) with hotspot (4, 4) the image starts at (-2, -1), and blendOver() clips the part outside
    // the frame.
    blendOver(out.mutableData(), std::size_t(out.bytesPerRow()), out.width(), out.height(), image.pixels.data(),
              image.width, image.height, int(std::lround(cursor.position->x - image.hotspot.x)),
              int(std::lround(cursor.position->y - image.hotspot.y)));
}

}  // namespace

// Gives a frame that owns its pixels, so it can be kept after the picture's memory is gone. The
// scaler leaves the byte order alone, which is why the red-first layouts take another path than
// the blue-first ones when the size differs.
std::shared_ptr<MemoryPixelBuffer> convertPicture(const PictureView& picture, int width, int height,
                                                  const CursorState* cursor) {
    // One missing dimension is enough to fall back to the picture's own size: 800x0 for a
    // 1920x1080 picture gives 1920x1080.
    if (width <= 0 || height <= 0) {
        width = picture.width;
        height = picture.height;
    }
    std::shared_ptr<MemoryPixelBuffer> out;
    if (width == picture.width && height == picture.height) {
        out = std::make_shared<MemoryPixelBuffer>(width, height);
        convertToBGRA(picture.format, picture.data, std::size_t(picture.stride), width, height, out->mutableData(),
                      std::size_t(out->bytesPerRow()));
    } else if (picture.format == StreamPixelFormat::bgrx || picture.format == StreamPixelFormat::bgra) {
        // Blue-first pixels already have the target's byte order, so they are scaled straight from
        // the stream's memory without a full-size copy in between.
        out = fitFrame(PictureViewBuffer(picture.data, picture.width, picture.height, int(picture.stride)), width, height);
        // The fourth byte of BGRx is undefined; frames are opaque.
        for (std::size_t i = 3; i < std::size_t(out->bytesPerRow()) * out->height(); i += 4) out->mutableData()[i] = 0xff;
    } else {
        // Red-first pixels are swapped at full size first, since scaling alone would leave red and
        // blue exchanged. This costs a temporary buffer of the whole picture.
        MemoryPixelBuffer whole(picture.width, picture.height);
        convertToBGRA(picture.format, picture.data, std::size_t(picture.stride), picture.width, picture.height,
                      whole.mutableData(), std::size_t(whole.bytesPerRow()));
        out = fitFrame(whole, width, height);
    }
    // Drawn last, over the finished BGRA frame, because blendOver() expects an opaque target in
    // that order.
    if (cursor) drawCursor(*out, picture, *cursor);
    return out;
}

// Null when the display or window is not granted, or no longer is. It reads the session's lists,
// so it belongs on the main thread; the returned pointer keeps the node itself alive after the
// lists change.
std::shared_ptr<PipeWireNode> nodeForFilter(const ScreenCastSession& session, const ContentFilter& filter) {
    if (filter.kind == ContentFilter::Kind::display) return session.monitorNode(filter.displayID);
    const GrantedWindow* w = session.window(filter.windowID);
    return w ? w->node : nullptr;
}

// ---- the stream ----

namespace {

class WaylandCaptureStream;

// Attached to a node; converts its pictures for one stream's output, on the PipeWire thread.
class StreamSink final : public PictureSink {
public:
    StreamSink(std::weak_ptr<WaylandCaptureStream> stream, StreamConfiguration configuration, std::uint64_t serial)
        : stream_(std::move(stream)), configuration_(configuration), serial_(serial) {}
    void picture(const PictureView& picture, const CursorState& cursor, bool pictureChanged) override;
    void ended(const PlatformError& error) override;
    // The frames converted from now on are of `c` and carry `serial`.
    void setConfiguration(const StreamConfiguration& c, std::uint64_t serial) {
        // Size and serial change under one lock, so the PipeWire thread never converts at the new
        // size while tagging the frame with the old number.
        std::lock_guard lock(mutex_);
        configuration_ = c;
        serial_ = serial;
    }

private:
    // Weak because the stream owns its sink; a strong pointer back would keep both alive for good.
    std::weak_ptr<WaylandCaptureStream> stream_;
    std::mutex mutex_;
    StreamConfiguration configuration_;
    std::uint64_t serial_ = 0;
    // Starts far in the past, so the first redraw is not held back by the frame interval.
    double lastFrame_ = -1e9;
    bool endedOnce_ = false;
};

// A set sink_ is what marks the stream as running. The mutex covers only output_ and queue_, which
// deliver() reads on the PipeWire thread; the filter, node and sink are not guarded and must not
// be used from there. Has to be owned by a shared_ptr, as the sink and the queued frames refer to
// it weakly.
class WaylandCaptureStream final : public CaptureStream, public std::enable_shared_from_this<WaylandCaptureStream> {
public:
    WaylandCaptureStream(std::shared_ptr<ScreenCastSession> session, ContentFilter filter,
                         StreamConfiguration configuration, std::weak_ptr<CaptureStreamDelegate> delegate)
        : session_(std::move(session)), filter_(std::move(filter)), configuration_(configuration),
          delegate_(std::move(delegate)) {}
    ~WaylandCaptureStream() override { detach(); }

    Status addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> queue) override {
        // Other output types are accepted but ignored. There is one output: a second call for the
        // screen replaces the first.
        if (type != StreamOutputType::screen) return Status::success();
        std::lock_guard lock(mutex_);
        output_ = std::move(output);
        queue_ = std::move(queue);
        return Status::success();
    }

    Task<Status> startCapture() override {
        if (sink_) return answerLater(Status::success());
        return answerLater(attach());
    }

    // While stopped, the filter is only stored for the next startCapture(). While running, the old
    // node is left before the new one is looked up, so if that one is not shared the caller gets
    // the error and the stream stays detached until it is started again.
    Task<Status> updateContentFilter(ContentFilter filter) override {
        filter_ = std::move(filter);
        if (!sink_) return answerLater(Status::success());
        detach();
        return answerLater(attach());
    }

    Task<Status> updateConfiguration(StreamConfiguration configuration) override {
        configuration_ = configuration;
        // Renewed even when nothing runs, so frames converted under the earlier configuration no
        // longer match contentSerial().
        serial_ = nextSerial();
        if (sink_) {
            // Must come before the picture is repeated, which would otherwise go out at the old
            // size with the old serial. The repeat is passed as a changed picture, so neither the
            // frame interval nor a hidden cursor holds it back.
            sink_->setConfiguration(configuration, serial_);
            // The compositor may send nothing new for a long time: its last picture again, at
            // the new size.
            node_->withPicture([&](const PictureView& picture, const CursorState& cursor) {
                sink_->picture(picture, cursor, true);
            });
        }
        return answerLater(Status::success());
    }

    Task<Status> stopCapture() override {
        if (!sink_) return answerLater(Status(captureError(WaylandCaptureError::notStarted, "not running")));
        detach();
        return answerLater(Status::success());
    }

    // Compared with a sample's contentSerial, this tells whether the frame was made for the
    // present filter and configuration or was still on its way when they changed.
    std::uint64_t contentSerial() const override { return serial_; }

    // From the sink, on the PipeWire thread.
    void deliver(std::shared_ptr<MemoryPixelBuffer> pixels, double time, std::uint64_t serial) {
        // Output and queue are copied under the lock and used after it is released, so
        // addStreamOutput() is not blocked while the sample is built and queued.
        std::weak_ptr<CaptureStreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard lock(mutex_);
            output = output_;
            queue = queue_;
        }
        if (!queue) return;
        SampleBuffer sample;
        sample.pixels = std::move(pixels);
        sample.attachments = std::vector<SampleAttachments>{
            SampleAttachments{{kFrameInfoStatus, static_cast<std::int64_t>(FrameStatus::complete)}}};
        sample.captureTime = time;
        // The serial the sink read together with the configuration, not serial_, which may have
        // moved on while the picture was being converted.
        sample.contentSerial = serial;
        // The queued work holds stream and output weakly, so a waiting frame does not prolong
        // either; if one is gone when its turn comes, the frame is dropped.
        queue->async([self = weak_from_this(), output, sample = std::move(sample)]() mutable {
            auto stream = self.lock();
            auto o = output.lock();
            if (stream && o) o->streamDidOutputSampleBuffer(*stream, std::move(sample), StreamOutputType::screen);
        });
    }

    // Calls the delegate directly, on the thread that reported the end, and not through the
    // output's queue. sink_ stays set, so the stream still counts as running until stopCapture().
    void stopped(const PlatformError& error) {
        if (auto d = delegate_.lock()) d->streamDidStopWithError(*this, error);
    }

private:
    // Expects a detached stream; its callers see to that. When the node is not found nothing is
    // changed, so the stream remains stopped.
    Status attach() {
        auto node = nodeForFilter(*session_, filter_);
        if (!node) {
            return filter_.kind == ContentFilter::Kind::display
                       ? Status(captureError(WaylandCaptureError::displayNotFound, "the display is not shared"))
                       : Status(captureError(WaylandCaptureError::windowNotFound, "the window is not shared"));
        }
        node_ = node;
        serial_ = nextSerial();
        // Adding the sink hands it the node's last picture at once, tagged with the new serial.
        sink_ = std::make_shared<StreamSink>(weak_from_this(), configuration_, serial_);
        node_->addSink(sink_);
        return Status::success();
    }
    // Can be called at any time, also twice or before a start. The sink is removed from the node
    // while both pointers are still held, then they are dropped.
    void detach() {
        if (node_ && sink_) node_->removeSink(sink_.get());
        node_.reset();
        sink_.reset();
    }

    // Unique in the process, so a frame of one stream never passes for another's.
    static std::uint64_t nextSerial() {
        // Atomic because streams may count from different threads. The first number is 1, so the 0
        // of a stream that has not yet been given a serial matches no frame.
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }

    std::shared_ptr<ScreenCastSession> session_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::uint64_t serial_ = 0;  // what the frames of filter_ at configuration_ carry
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    std::shared_ptr<PipeWireNode> node_;
    std::shared_ptr<StreamSink> sink_;
    std::mutex mutex_;
    std::weak_ptr<CaptureStreamOutput> output_;
    std::shared_ptr<SerialQueue> queue_;
};

// Works on a copy of configuration and serial taken at the start, so a change made meanwhile
// applies from the next picture. The conversion has to finish within this call, because the
// picture's memory is only lent for that long.
void StreamSink::picture(const PictureView& picture, const CursorState& cursor, bool pictureChanged) {
    StreamConfiguration c;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        c = configuration_;
        serial = serial_;
    }
    if (!pictureChanged && !c.showsCursor) return;
    auto stream = stream_.lock();
    if (!stream) return;
    const double now = steadySeconds();
    // For 1/30 the interval is about 0.033 s and the limit 0.03 s: a pointer redraw 0.025 s after
    // the last frame is skipped, one after 0.031 s passes. A timescale of 0 gives interval 0, so
    // nothing is held back.
    const double interval = c.minimumFrameIntervalTimescale > 0
                                ? double(c.minimumFrameIntervalValue) / double(c.minimumFrameIntervalTimescale)
                                : 0;
    // A changed picture is always passed on: the compositor sends one only when something
    // changed and may send none for a long time after, so a dropped one would stay stale on
    // screen. Only pointer-only redraws keep to the frame rate (slightly early counts as on time).
    if (!pictureChanged && now - lastFrame_ < interval * 0.9) return;
    // Changed pictures count too, so a pointer redraw that follows one closely is skipped.
    lastFrame_ = now;
    stream->deliver(convertPicture(picture, c.width, c.height, c.showsCursor ? &cursor : nullptr), now, serial);
}

void StreamSink::ended(const PlatformError& error) {
    // The delegate hears of the end once per sink, however often the node reports it; attaching
    // again makes a new sink that can report anew.
    if (endedOnce_) return;
    endedOnce_ = true;
    if (auto stream = stream_.lock()) stream->stopped(error);
}

}  // namespace

// ---- the service ----

WaylandCaptureService::WaylandCaptureService(std::shared_ptr<ScreenCastSession> session) : session_(std::move(session)) {}

// A snapshot of the session's lists at the time of the call. It opens nothing and does not wait,
// so it may be empty.
ShareableContent WaylandCaptureService::currentContent() const {
    ShareableContent content;
    for (const auto& m : session_->monitors())
        content.displays.push_back(ShareableDisplay{m.displayNumber, int(m.area.width), int(m.area.height)});
    for (const auto& w : session_->windows()) {
        ShareableWindow sw;
        sw.windowID = w.windowID;
        // The portal's area wins where it has a width. Otherwise the size comes from the node's
        // last picture, placed at the origin, and until a first picture has arrived the window is
        // listed without a size.
        if (w.area) sw.frame = *w.area;
        // The portal does not always say the window's size; its stream's picture does.
        if (sw.frame.width <= 0 && w.node)
            w.node->withPicture([&](const PictureView& p, const CursorState&) { sw.frame = Rect(0, 0, p.width, p.height); });
        sw.title = w.title;
        sw.windowLayer = 0;
        sw.isOnScreen = true;
        sw.owningApplication = ShareableApplication{GrantedWindowOwner::bundleIdentifier, texts::grantedWindowOwner,
                                                    GrantedWindowOwner::processID()};
        content.windows.push_back(std::move(sw));
    }
    return content;
}

// Static with the session passed by value, so the suspended coroutine keeps the session alive even
// if the service that started it is gone. If the user refused the monitors but granted one window,
// the result has no displays and that window.
Task<Result<ShareableContent>> WaylandCaptureService::listing(std::shared_ptr<ScreenCastSession> session) {
    Status opened = co_await session->ensureMonitors();
    // Granted windows are still listed when the monitors' session is not open.
    if (!opened.ok() && session->windows().empty()) co_return opened.error();
    WaylandCaptureService service(session);
    co_return service.currentContent();
}

// Both flags are ignored: the portal's grants alone decide what is listed.
Task<Result<ShareableContent>> WaylandCaptureService::shareableContent(bool, bool) { return listing(session_); }

// Only builds the stream. The node is looked up in startCapture(), so a filter for something not
// shared fails there and not here.
std::shared_ptr<CaptureStream> WaylandCaptureService::makeStream(ContentFilter filter, StreamConfiguration configuration,
                                                                 std::weak_ptr<CaptureStreamDelegate> delegate) {
    return std::make_shared<WaylandCaptureStream>(session_, std::move(filter), configuration, std::move(delegate));
}

Task<Result<std::shared_ptr<const PixelBuffer>>> WaylandCaptureService::still(std::shared_ptr<ScreenCastSession> session,
                                                                             ContentFilter filter,
                                                                             StreamConfiguration configuration) {
    // The outcome is not needed: a window can be captured without the monitors, and a display that
    // is not open is reported by the lookup that follows.
    Status opened = co_await session->ensureMonitors();
    (void)opened;
    auto node = nodeForFilter(*session, filter);
    if (!node) {
        co_return filter.kind == ContentFilter::Kind::display
            ? captureError(WaylandCaptureError::displayNotFound, "the display is not shared")
            : captureError(WaylandCaptureError::windowNotFound, "the window is not shared");
    }
    // A node that has just been opened has no picture yet: wait for its first one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Up to 100 tries with 0.05 s between them, so about 5 seconds before giving up. The node
        // is held throughout, even if the session drops it from its lists meanwhile.
        std::shared_ptr<const PixelBuffer> image;
        node->withPicture([&](const PictureView& p, const CursorState& cursor) {
            image = convertPicture(p, configuration.width, configuration.height,
                                   configuration.showsCursor ? &cursor : nullptr);
        });
        // Checked before hasEnded(), so a node that has ended but still has its last picture gives
        // an image.
        if (image) co_return image;
        if (node->hasEnded()) break;
        // The pause is a promise that the main queue resolves later, so the coroutine is suspended
        // and the main thread goes on handling the session's events.
        Promise<bool> later;
        auto f = later.future();
        MainQueue::current().postAfter(0.05, [p = std::move(later)]() mutable { p.resolve(true); });
        co_await std::move(f);
    }
    co_return captureError(WaylandCaptureError::noPicture, "the stream sent no picture");
}

Task<Result<std::shared_ptr<const PixelBuffer>>> WaylandCaptureService::captureImage(ContentFilter filter,
                                                                                   StreamConfiguration configuration) {
    return still(session_, std::move(filter), configuration);
}

}  // namespace panecast::wayland
