#include "x11/X11CaptureStream.h"

#include <malloc.h>
#include <poll.h>
#include <xcb/randr.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "support/Log.h"
#include "x11/Compositor.h"
#include "capture/FramePacer.h"
#include "x11/ShmBufferPool.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureContent.h"
#include "x11/X11CaptureCursor.h"
#include "x11/X11DisplayStream.h"
#include "x11/X11WindowStream.h"

namespace panecast {

namespace {

// Monotonic time, so a change of the wall clock cannot stall or rush the pacing. Pacer times and
// the captureTime of samples both come from this clock.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds per frame as value over timescale: 1 over 60 gives about 0.0167. A zero or negative part
// yields 0, meaning no minimum, which also keeps the division away from a zero timescale.
double frameInterval(const StreamConfiguration& c) {
    if (c.minimumFrameIntervalTimescale <= 0 || c.minimumFrameIntervalValue <= 0) return 0;
    return static_cast<double>(c.minimumFrameIntervalValue) / c.minimumFrameIntervalTimescale;
}

// Buffers in the pool, held within 3 to 8: a queueDepth of 1 gives 3, 5 stays 5, and 20 gives 8.
int poolCapacity(const StreamConfiguration& c) { return std::clamp(c.queueDepth, 3, 8); }

// Frames are numbered across streams, so a consumer never takes one stream's changes for another's.
std::atomic<std::uint64_t> nextFrameSerial{0};
// How many recent frames' changes a frame carries: a consumer that skipped a few frames still
// finds the one it holds.
constexpr std::size_t kChangeSteps = 8;

const Logger& log() {
    static const Logger logger("com.fernquay.panecast", "capture-stream");
    return logger;
}

// Rethrows the stored exception to regain its type, so that what() can go into the message.
// Anything not derived from std::exception gets the plain text instead. Call it with a captured
// exception, not an empty pointer.
PlatformError failureOf(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return captureError(X11CaptureError::captureFailed, str("the capture thread failed: ", e.what()));
    } catch (...) {
        return captureError(X11CaptureError::captureFailed, "the capture thread failed");
    }
}

}  // namespace

// Only builds the object for the filter's kind. The source is looked up by prepare(), which must
// succeed before the content is used, and both references must outlive the result.
std::unique_ptr<X11CaptureContent> makeCaptureContent(X11CaptureConnection& conn, Compositor& compositor,
                                                      const ContentFilter& filter) {
    if (filter.kind == ContentFilter::Kind::window)
        return std::make_unique<X11WindowStream>(conn, compositor, filter.windowID);
    return std::make_unique<X11DisplayStream>(conn, compositor, filter.displayID, filter.excludedWindows);
}

// Everything that lives on the capture thread.
class X11CaptureStream::Worker {
public:
    Worker(X11CaptureStream& stream, std::weak_ptr<X11CaptureStream> weak, StreamConfiguration configuration,
           std::uint64_t generation)
        : stream_(stream), weak_(std::move(weak)), configuration_(std::move(configuration)), generation_(generation),
          pacer_(frameInterval(configuration_)) {}

    // The whole life of the thread. Each path through it resolves `started`, with success once
    // open() worked or with the error that prevented it.
    void run(Promise<Status> started, const ContentFilter& filter);

private:
    Status open(const ContentFilter& filter);
    void loop();
    // False when the stream must stop (the stop command, or a fatal event).
    bool handleCommands();
    bool handleCommand(Command& command);
    void handleEvents();
    // Handles the events already read; true when one changed the layout of a left-out window.
    bool drainQueuedEventsLeftOutLayoutChanged();
    void tick(double now);
    bool captureFrame();
    // Paints `parts` of a frame (frame coordinates) from the frame delivered last, whose cursor
    // is then taken out of them again with putBackUnderCursor() once the frame is read.
    void paintFromLastFrame(xcb_render_picture_t dst, const std::vector<PixelRect>& parts);
    void putBackUnderCursor(ShmPixelBuffer& frame, const std::vector<PixelRect>& parts);
    // The changes of the frame about to be delivered, with `cursor` drawn into it.
    FrameChanges changesOf(std::optional<PixelRect> cursor);
    void deliver(std::shared_ptr<ShmPixelBuffer> buffer, double time);
    void finish();

    X11CaptureStream& stream_;
    std::weak_ptr<X11CaptureStream> weak_;
    StreamConfiguration configuration_;
    std::uint64_t generation_;
    FramePacer pacer_;
    std::unique_ptr<X11CaptureConnection> conn_;
    std::unique_ptr<Compositor> compositor_;
    std::unique_ptr<X11CaptureContent> content_;
    std::unique_ptr<X11CaptureCursor> cursor_;
    std::unique_ptr<ShmBufferPool> pool_;
    std::optional<std::pair<int, int>> lastPointer_;
    std::optional<PlatformError> fatal_;
    std::optional<Promise<Status>> stopDone_;
    bool loggedReadFailure_ = false;
    // Where the source changed since the last frame was read (server side), where it changed
    // since the last frame delivered (absent when not known), the cursor drawn into that frame,
    // and the changes of the recent frames delivered.
    xcb_xfixes_region_t changed_ = 0;
    std::optional<std::vector<PixelRect>> sinceDelivered_;
    std::optional<PixelRect> deliveredCursor_;
    std::vector<std::shared_ptr<const FrameChanges::Step>> steps_;
    // Where the last frame delivered came from, what its cursor covered, and whether it took
    // parts of the one before.
    FramePlacement lastPlacement_;
    std::vector<std::uint8_t> underCursor_;
    bool tookFromLast_ = false;
};

// Builds things in order of dependence: connection, event selection, compositor and cursor,
// content, pool. Events are selected before the content is prepared, so a change made in between
// still arrives as an event. An early return leaves some members set, and finish() releases those.
Status X11CaptureStream::Worker::open(const ContentFilter& filter) {
    auto conn = X11CaptureConnection::open(stream_.display_.empty() ? nullptr : stream_.display_.c_str());
    if (!conn) return conn.error();
    conn_ = std::move(conn.value());
    xcb_connection_t* c = conn_->raw();
    // Our own mask on the root: other clients' selections are not disturbed.
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                         XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, conn_->root(), XCB_CW_EVENT_MASK, &mask);
    if (conn_->extensions().randr15)
        xcb_randr_select_input(c, conn_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    compositor_ = std::make_unique<Compositor>(*conn_);
    cursor_ = std::make_unique<X11CaptureCursor>(*conn_);
    cursor_->watch();
    content_ = makeCaptureContent(*conn_, *compositor_, filter);
    if (Status s = content_->prepare(); !s) return s;
    auto pool = ShmBufferPool::create(*conn_, configuration_.width, configuration_.height, poolCapacity(configuration_));
    if (!pool) return pool.error();
    pool_ = std::move(pool.value());
    conn_->flush();
    return Status::success();
}

void X11CaptureStream::Worker::run(Promise<Status> started, const ContentFilter& filter) {
    // Nothing thrown here may end the process: a failure on this thread is the stream stopping
    // with an error, or the start failing when it comes before the start was answered.
    std::optional<Promise<Status>> unanswered(std::move(started));
    std::optional<PlatformError> thrown;
    try {
        Status s = open(filter);
        if (!s) {
            {
                // Closed before the teardown rather than by it: an update sent meanwhile is
                // refused by send() and stored for the next start, instead of being queued and
                // then failed.
                std::lock_guard lock(stream_.mutex_);
                stream_.accepting_ = false;
            }
            finish();
            // Answered last, because start() joins the thread on failure. By then only the return
            // is left to do.
            unanswered->resolve(s);
            return;
        }
        unanswered->resolve(Status::success());
        // From here an exception can no longer be reported as a failed start, and the empty
        // optional tells the code below to take the fatal_ route.
        unanswered.reset();
        pacer_.start(steadySeconds());
        loop();
    } catch (...) {
        thrown = failureOf(std::current_exception());
    }
    if (thrown) {
        log().error(thrown->message);
        if (unanswered) {
            {
                std::lock_guard lock(stream_.mutex_);
                stream_.accepting_ = false;
            }
            finish();
            unanswered->resolve(*thrown);
            return;
        }
        // The start was already answered, so the failure goes to the delegate through finish().
        fatal_ = std::move(thrown);
    }
    finish();
}

void X11CaptureStream::Worker::finish() {
    // X resources go before the connection that owns them; buffers still held downstream keep
    // their memory until released.
    pool_.reset();
    content_.reset();
    cursor_.reset();
    compositor_.reset();
    conn_.reset();
#ifdef __GLIBC__
    // Frames of a large source leave large freed blocks behind; hand them back to the system now
    // rather than keep them for a stream that may never come.
    malloc_trim(0);
#endif
    // Closing the queue and taking what is left happen under one lock, so no command can slip in
    // between and wait for an answer that nobody gives. Promises are resolved after the lock is
    // released.
    std::deque<Command> left;
    {
        std::lock_guard lock(stream_.mutex_);
        stream_.accepting_ = false;
        left.swap(stream_.commands_);
    }
    for (auto& c : left) {
        // A leftover stop has what it asked for. A leftover update fails, and update() then keeps
        // the old values.
        if (c.kind == Command::Kind::stop)
            c.done.resolve(Status::success());
        else
            c.done.resolve(captureError(X11CaptureError::notStarted, "the stream has stopped"));
    }
    // The first screen output's queue carries both the stop notice and the stop answer. Being
    // serial, it runs them after the frames already put on it.
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(stream_.mutex_);
        for (const auto& o : stream_.outputs_)
            if (o.type == StreamOutputType::screen && o.queue) {
                queue = o.queue;
                break;
            }
    }
    if (fatal_) {
        // Cleared before the delegate is told, so a delegate that starts the stream again is not
        // refused as already running.
        stream_.running_.store(false);
        auto delegate = stream_.delegate_;
        PlatformError error = *fatal_;
        if (queue) {
            std::weak_ptr<X11CaptureStream> weak = weak_;
            queue->async([weak, delegate, error] {
                auto self = weak.lock();
                auto d = delegate.lock();
                if (self && d) d->streamDidStopWithError(*self, error);
            });
        } else if (auto d = delegate.lock()) {
            d->streamDidStopWithError(stream_, error);
        }
    }
    if (stopDone_) {
        // Answered behind the frames already queued, so the caller sees none after it.
        if (queue) {
            struct Resolve {
                Promise<Status> p;
                void operator()() { p.resolve(Status::success()); }
            };
            queue->async(Resolve{std::move(*stopDone_)});
        } else {
            stopDone_->resolve(Status::success());
        }
        stopDone_.reset();
    }
}

void X11CaptureStream::Worker::loop() {
    const int xfd = conn_->fileDescriptor();
    for (;;) {
        if (!handleCommands()) return;
        handleEvents();
        if (fatal_) return;
        if (conn_->isBroken()) {
            fatal_ = captureError(X11CaptureError::connectionLost, "the connection to the X server broke");
            return;
        }
        double now = steadySeconds();
        if (now >= pacer_.nextTick()) {
            tick(now);
            if (fatal_) return;
            continue;
        }
        conn_->flush();
        double wait = pacer_.nextTick() - now;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(wait);
        ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
        // While a change waits for its read, more events need not wake the thread: they are
        // read with it. Each wake-up costs the server and us more than the event itself.
        const bool listen = !pacer_.hasPendingChange();
        pollfd fds[2] = {{listen ? xfd : -1, POLLIN, 0}, {stream_.wakeFd_, POLLIN, 0}};
        int r = ppoll(fds, 2, &ts, nullptr);
        if (r > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t v;
            [[maybe_unused]] auto n = ::read(stream_.wakeFd_, &v, sizeof v);
        }
    }
}

bool X11CaptureStream::Worker::handleCommands() {
    for (;;) {
        Command cmd;
        {
            // The lock covers only the removal. The command runs without it, so the main thread
            // can queue more while this one waits for the X server.
            std::lock_guard lock(stream_.mutex_);
            if (stream_.commands_.empty()) return true;
            cmd = std::move(stream_.commands_.front());
            stream_.commands_.pop_front();
        }
        // Adopted before the command runs, so frames after a failed update still match the
        // stream's counter and get through. The maximum is needed because a stop carries
        // generation 0: with 5 here, a stop leaves 5.
        generation_ = std::max(generation_, cmd.generation);
        try {
            if (!handleCommand(cmd)) return false;
        } catch (...) {
            // The caller hears of the failure rather than waits for an answer that never comes.
            cmd.done.resolve(failureOf(std::current_exception()));
            // Passed on to run(), which ends the stream: the failure is told to the caller of this
            // command and also to the delegate.
            throw;
        }
    }
}

bool X11CaptureStream::Worker::handleCommand(Command& cmd) {
    switch (cmd.kind) {
        case Command::Kind::stop:
            stopDone_ = std::move(cmd.done);
            return false;
        case Command::Kind::filter: {
            auto next = makeCaptureContent(*conn_, *compositor_, cmd.filter);
            Status s = next->prepare();
            if (s) {
                content_ = std::move(next);
                pool_->forgetLastFilled();
                pacer_.forceNext(steadySeconds());
            }
            conn_->flush();
            cmd.done.resolve(s);
            break;
        }
        case Command::Kind::configuration: {
            const StreamConfiguration& c = cmd.configuration;
            Status s;
            if (c.width != pool_->width() || c.height != pool_->height() ||
                poolCapacity(c) != poolCapacity(configuration_)) {
                auto pool = ShmBufferPool::create(*conn_, c.width, c.height, poolCapacity(c));
                if (pool)
                    pool_ = std::move(pool.value());
                else
                    s = pool.error();
            }
            if (s) {
                configuration_ = c;
                const double now = steadySeconds();
                pacer_.setMinimumInterval(frameInterval(c), now);
                pacer_.forceNext(now);
            }
            cmd.done.resolve(s);
            break;
        }
    }
    return true;
}

// Reads from the socket until nothing is left, so ppoll is not entered with events waiting in
// xcb's queue. Errors of unchecked requests arrive the same way and are taken out first, before
// the cursor and the content see the event.
void X11CaptureStream::Worker::handleEvents() {
    const double now = steadySeconds();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_->raw())) {
        XReply<xcb_generic_event_t> event(raw);
        if (conn_->noteIfError(*event)) continue;
        if (cursor_->handleEvent(*event)) {
            // A new cursor shape matters only when the cursor is drawn into the frame.
            if (configuration_.showsCursor) pacer_.noteChange(now);
            continue;
        }
        X11CaptureContent::EventOutcome outcome;
        content_->handleEvent(*event, outcome);
        if (outcome.fatal) {
            fatal_ = outcome.fatal;
            return;
        }
        if (outcome.resized) pacer_.forceNext(now);
        if (outcome.changed) pacer_.noteChange(now);
    }
}

// Takes only events xcb has already read and does not touch the socket, so a busy server cannot
// keep the frame waiting here. It goes on after the first relevant event, so the content has seen
// them all before the next paint. A fatal event also returns true, which drops the frame, and
// loop() then sees fatal_.
bool X11CaptureStream::Worker::drainQueuedEventsLeftOutLayoutChanged() {
    const double now = steadySeconds();
    bool changed = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(conn_->raw())) {
        XReply<xcb_generic_event_t> event(raw);
        if (conn_->noteIfError(*event)) continue;
        if (cursor_->handleEvent(*event)) {
            if (configuration_.showsCursor) pacer_.noteChange(now);
            continue;
        }
        X11CaptureContent::EventOutcome outcome;
        content_->handleEvent(*event, outcome);
        if (outcome.fatal) {
            fatal_ = outcome.fatal;
            return true;
        }
        if (outcome.resized) pacer_.forceNext(now);
        if (outcome.changed) pacer_.noteChange(now);
        if (outcome.excludedLayoutChanged) changed = true;
    }
    return changed;
}

void X11CaptureStream::Worker::tick(double now) {
    if (stream_.tickProbe_) stream_.tickProbe_();
    if (auto gone = content_->unavailable(now)) {
        fatal_ = std::move(gone);
        return;
    }
    // The position is asked for only when no change is pending, since otherwise a frame is coming
    // anyway.
    if (configuration_.showsCursor && !pacer_.hasPendingChange()) {
        // A pointer that moved over the source is a change even when nothing was drawn.
        auto p = cursor_->position();
        if (p != lastPointer_) {
            auto source = content_->sourceRect();
            // The old position counts as well as the new: a pointer that has just left the source
            // must be erased by a new frame.
            if (source && ((p && cursor_->overlaps(*p, *source)) ||
                           (lastPointer_ && cursor_->overlaps(*lastPointer_, *source))))
                pacer_.noteChange(now);
        }
    }
    switch (pacer_.tick(now)) {
        case FramePacer::Decision::wait:
            return;
        case FramePacer::Decision::skip:
            stream_.skipped_.fetch_add(1);
            return;
        case FramePacer::Decision::capture:
            if (captureFrame()) {
                // The pacer gets the time the tick began, not the time the read ended.
                pacer_.delivered(now);
            } else {
                // Nothing was sent, so the pacer is told to try again rather than count the change
                // as shown.
                pacer_.retry();
                stream_.dropped_.fetch_add(1);
            }
            return;
    }
}

bool X11CaptureStream::Worker::captureFrame() {
    content_->beginFrame();
    // A window redirected a moment ago may still show what covered it (our own window, say)
    // until its program has repainted that. Where the frame would show such parts, the first
    // frame after takes them from the frame delivered last (at most a frame old, and never
    // showing ours); later ones wait for the repaint.
    std::vector<PixelRect> fromLast;
    if (auto area = content_->sourceRect(); area && !compositor_->settled(*area)) {
        auto parts = content_->unsettledParts(pool_->width(), pool_->height());
        if (!parts) return false;
        if (!parts->empty() && (tookFromLast_ || !pool_->lastFilledPicture())) return false;
        fromLast = std::move(*parts);
    }
    std::optional<PlatformError> error;
    auto frame = pool_->begin(&error, !fromLast.empty());
    if (!frame) {
        if (error && !loggedReadFailure_) {
            loggedReadFailure_ = true;
            log().error(str("capture frame memory unavailable: ", error->message));
        }
        return false;
    }
    xcb_connection_t* c = conn_->raw();
    if (!changed_ && conn_->extensions().xfixesCursor) {
        changed_ = conn_->newId();
        xcb_xfixes_create_region(c, changed_, 0, nullptr);
    }
    // After a frame with parts of the one before, the next is read whole.
    const bool known = changed_ && content_->takeChanges(changed_, pool_->width(), pool_->height()) && !tookFromLast_;
    xcb_xfixes_fetch_region_cookie_t changedRects{};
    if (known) changedRects = xcb_xfixes_fetch_region(c, changed_);
    const xcb_xfixes_region_t only = pool_->drawingRegion(*frame, known ? changed_ : XCB_NONE);
    auto placement = content_->render(frame->picture, pool_->width(), pool_->height(), only);
    if (only) stream_.readInPart_.fetch_add(1);
    if (placement && !fromLast.empty()) {
        if (placement->source == lastPlacement_.source && placement->target == lastPlacement_.target)
            paintFromLastFrame(frame->picture, fromLast);
        else
            placement.reset();  // the monitor moved since: the last frame shows other places
    }
    xcb_query_pointer_cookie_t pointer{};
    if (placement && configuration_.showsCursor) pointer = xcb_query_pointer(c, conn_->root());
    std::optional<Result<std::shared_ptr<ShmPixelBuffer>>> buffer;
    if (placement) buffer = pool_->finish(*frame);
    // Whatever happens to this frame, the next one delivered differs from the last one delivered
    // at least where this one's source changed. (Read after the frame: no round trip of its own.)
    if (known) {
        auto r = conn_->reply(xcb_xfixes_fetch_region_reply, changedRects);
        if (r && sinceDelivered_) {
            const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
            const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
            for (int k = 0; k < n; ++k)
                sinceDelivered_->push_back(PixelRect{rects[k].x, rects[k].y, rects[k].width, rects[k].height});
        } else {
            sinceDelivered_.reset();
        }
    } else {
        sinceDelivered_.reset();
    }
    if (!placement) return false;
    double time = steadySeconds();
    // Events the server sent before the frame was read are queued now. If one of them moved,
    // reshaped, mapped or unmapped a window left out of the frame, the frame was painted with
    // that window's old place and may show part of it: drop it, the next tick paints anew.
    if (drainQueuedEventsLeftOutLayoutChanged()) {
        if (configuration_.showsCursor) xcb_discard_reply(c, pointer.sequence);
        return false;
    }
    if (configuration_.showsCursor) {
        auto r = conn_->reply(xcb_query_pointer_reply, pointer);
        lastPointer_.reset();
        if (r && r->same_screen) lastPointer_ = std::make_pair(static_cast<int>(r->root_x), static_cast<int>(r->root_y));
    }
    if (!*buffer) {
        if (!loggedReadFailure_) {
            loggedReadFailure_ = true;
            log().error(str("capture frame read failed: ", buffer->error().message));
        }
        return false;
    }
    auto& b = *buffer->value();
    if (!fromLast.empty()) putBackUnderCursor(b, fromLast);
    std::optional<PixelRect> cursor;
    if (configuration_.showsCursor && lastPointer_)
        cursor = cursor_->draw(b.mutableData(), b.width(), b.height(), b.bytesPerRow(), *placement, *lastPointer_,
                               &underCursor_);
    // What came from the last frame is not what the source shows: this buffer draws it again
    // when it is used next.
    std::optional<PixelRect> overdrawn = cursor;
    for (const PixelRect& r : fromLast) overdrawn = overdrawn ? overdrawn->united(r) : r;
    pool_->filled(b, overdrawn);
    b.setChanges(changesOf(cursor));
    deliver(std::move(buffer->value()), time);
    lastPlacement_ = *placement;
    tookFromLast_ = !fromLast.empty();
    // The next frame shows what those parts are now, changed or not.
    if (tookFromLast_) pacer_.forceNext(time);
    return true;
}

void X11CaptureStream::Worker::paintFromLastFrame(xcb_render_picture_t dst, const std::vector<PixelRect>& parts) {
    xcb_connection_t* c = conn_->raw();
    std::vector<xcb_rectangle_t> rects;
    for (const PixelRect& r : parts)
        rects.push_back(xcb_rectangle_t{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    const xcb_xfixes_region_t clip = conn_->newId();
    xcb_xfixes_create_region(c, clip, static_cast<std::uint32_t>(rects.size()), rects.data());
    xcb_xfixes_set_picture_clip_region(c, dst, clip, 0, 0);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, pool_->lastFilledPicture(), XCB_RENDER_PICTURE_NONE, dst, 0, 0, 0,
                         0, 0, 0, static_cast<std::uint16_t>(pool_->width()), static_cast<std::uint16_t>(pool_->height()));
    xcb_xfixes_set_picture_clip_region(c, dst, XCB_NONE, 0, 0);
    xcb_xfixes_destroy_region(c, clip);
}

void X11CaptureStream::Worker::putBackUnderCursor(ShmPixelBuffer& frame, const std::vector<PixelRect>& parts) {
    if (!deliveredCursor_) return;
    const PixelRect& was = *deliveredCursor_;
    for (const PixelRect& r : parts) {
        const PixelRect back = r.intersected(was);
        for (int y = back.y; y < back.bottom(); ++y)
            std::memcpy(frame.mutableData() + static_cast<std::ptrdiff_t>(y) * frame.bytesPerRow() + back.x * 4,
                        underCursor_.data() + (static_cast<std::ptrdiff_t>(y - was.y) * was.width + back.x - was.x) * 4,
                        static_cast<std::size_t>(back.width) * 4);
    }
}

FrameChanges X11CaptureStream::Worker::changesOf(std::optional<PixelRect> cursor) {
    auto step = std::make_shared<FrameChanges::Step>();
    step->serial = nextFrameSerial.fetch_add(1) + 1;
    if (sinceDelivered_) {
        // The cursor is drawn into the frame: where it was and where it is differ too.
        if (deliveredCursor_) sinceDelivered_->push_back(*deliveredCursor_);
        if (cursor) sinceDelivered_->push_back(*cursor);
        step->rects = std::move(sinceDelivered_);
    }
    sinceDelivered_.emplace();
    deliveredCursor_ = cursor;
    if (steps_.size() >= kChangeSteps) steps_.erase(steps_.begin());
    steps_.push_back(std::move(step));
    return FrameChanges(steps_);
}

void X11CaptureStream::Worker::deliver(std::shared_ptr<ShmPixelBuffer> buffer, double time) {
    SampleBuffer sample;
    sample.isValid = true;
    sample.pixels = std::move(buffer);
    sample.attachments = std::vector<SampleAttachments>{
        SampleAttachments{{kFrameInfoStatus, static_cast<std::int64_t>(FrameStatus::complete)}}};
    sample.captureTime = time;
    std::vector<Output> outputs;
    {
        std::lock_guard lock(stream_.mutex_);
        // Copied so that the mutex is not held while work is put on the queues.
        outputs = stream_.outputs_;
    }
    const std::uint64_t generation = generation_;
    bool sent = false;
    for (const auto& o : outputs) {
        if (o.type != StreamOutputType::screen || !o.queue) continue;
        sent = true;
        std::weak_ptr<X11CaptureStream> weak = weak_;
        std::weak_ptr<CaptureStreamOutput> output = o.output;
        // Only weak references travel with the frame, so a waiting sample keeps neither the stream
        // nor the output alive. The generation is compared when the closure runs, not when it is
        // queued: a frame stamped 4 is dropped if a retarget has made the counter 5 by then.
        o.queue->async([weak, output, sample, generation]() mutable {
            auto self = weak.lock();
            auto out = output.lock();
            if (!self || !out || self->generation_.load() != generation) return;
            out->streamDidOutputSampleBuffer(*self, std::move(sample), StreamOutputType::screen);
        });
    }
    // Counts the frame once, however many outputs got it, and at hand-over: a frame later dropped
    // for its generation is included.
    if (sent) stream_.delivered_.fetch_add(1);
}

// ---- the main-thread side ----

X11CaptureStream::X11CaptureStream(std::string display, ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<CaptureStreamDelegate> delegate)
    : display_(std::move(display)), filter_(std::move(filter)), configuration_(std::move(configuration)),
      delegate_(std::move(delegate)) {
    // Non-blocking, so neither side can hang on it. A failure leaves a negative value, which
    // start() reports.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11CaptureStream::~X11CaptureStream() {
    if (thread_.joinable()) {
        Command c;
        c.kind = Command::Kind::stop;
        // Nobody waits for the answer: the thread resolves it and goes.
        send(c);
        // The worker uses this object by reference, so the thread must be gone before any member
        // is destroyed, and before the descriptor it polls is closed.
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Accepts sizes from 1 to 16384 in each direction, so 16384 passes and 16385 does not. Both
// start() and update() call it before anything reaches the thread.
Status X11CaptureStream::validate(const StreamConfiguration& c) {
    if (c.width <= 0 || c.height <= 0 || c.width > 16384 || c.height > 16384)
        return captureError(X11CaptureError::invalidConfiguration,
                            str("frame size ", c.width, " x ", c.height, " is not usable"));
    if (c.pixelFormat != kPixelFormatBGRA)
        return captureError(X11CaptureError::invalidConfiguration, "only 32-bit BGRA frames are supported");
    return Status::success();
}

Status X11CaptureStream::addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                         std::shared_ptr<SerialQueue> queue) {
    if (!queue) return captureError(X11CaptureError::invalidConfiguration, "a stream output needs a queue");
    std::lock_guard lock(mutex_);
    outputs_.push_back(Output{std::move(output), type, std::move(queue)});
    return Status::success();
}

X11CaptureStream::Statistics X11CaptureStream::statistics() const {
    return Statistics{delivered_.load(), skipped_.load(), dropped_.load(), readInPart_.load()};
}

void X11CaptureStream::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool X11CaptureStream::send(Command& command) {
    {
        std::lock_guard lock(mutex_);
        // On false the command has not been moved from, so its promise still belongs to the
        // caller, and update() relies on this to resolve it.
        if (!accepting_) return false;
        commands_.push_back(std::move(command));
    }
    // Woken after the push: a wake-up that comes before the thread polls stays in the eventfd
    // counter, so the command is not left until the next tick.
    wake();
    return true;
}

void X11CaptureStream::joinThread() {
    if (thread_.joinable()) thread_.join();
}

Task<Status> X11CaptureStream::startCapture() { return start(shared_from_this()); }

// Takes a shared_ptr by value, so the stream stays alive while the coroutine is suspended.
Task<Status> X11CaptureStream::start(std::shared_ptr<X11CaptureStream> self) {
    if (self->running_.load())
        co_return captureError(X11CaptureError::alreadyStarted, "the stream is already running");
    // A stream that stopped by itself leaves a finished thread still joinable, and assigning a new
    // std::thread over it would terminate the process.
    self->joinThread();
    if (Status v = validate(self->configuration_); !v) co_return v;
    if (self->wakeFd_ < 0) co_return captureError(X11CaptureError::captureFailed, "no wake-up descriptor");
    Promise<Status> started;
    auto answer = started.future();
    {
        std::lock_guard lock(self->mutex_);
        // Opened before the thread exists, so updates sent while the source is being looked up are
        // queued and handled in the first pass of the loop.
        self->accepting_ = true;
        self->commands_.clear();
    }
    // Set before the answer is awaited, so a second startCapture() in the meantime is refused.
    self->running_.store(true);
    std::weak_ptr<X11CaptureStream> weak = self;
    // Filter, configuration and generation are copied here on the calling thread, so later changes
    // to the members do not race with the worker. The capture holds no owning reference, so a
    // running thread does not keep its stream alive.
    self->thread_ = std::thread(
        [stream = self.get(), weak, filter = self->filter_, configuration = self->configuration_,
         generation = self->generation_.load()](Promise<Status> p) mutable {
            Worker worker(*stream, weak, configuration, generation);
            worker.run(std::move(p), filter);
        },
        std::move(started));
    Status s = co_await answer;
    if (!s) {
        self->joinThread();
        self->running_.store(false);
    }
    co_return s;
}

Task<Status> X11CaptureStream::updateContentFilter(ContentFilter filter) {
    Command c;
    c.kind = Command::Kind::filter;
    c.filter = std::move(filter);
    return update(shared_from_this(), std::move(c));
}

Task<Status> X11CaptureStream::updateConfiguration(StreamConfiguration configuration) {
    Command c;
    c.kind = Command::Kind::configuration;
    c.configuration = std::move(configuration);
    return update(shared_from_this(), std::move(c));
}

Task<Status> X11CaptureStream::update(std::shared_ptr<X11CaptureStream> self, Command command) {
    if (command.kind == Command::Kind::configuration) {
        if (Status v = validate(command.configuration); !v) co_return v;
    }
    // Copied now because send() moves the command away, and the values are still needed once the
    // answer is in.
    ContentFilter filter = command.filter;
    StreamConfiguration configuration = command.configuration;
    Command::Kind kind = command.kind;
    // Frames read for the old target are dropped from here on.
    command.generation = self->generation_.fetch_add(1) + 1;
    auto answer = command.done.future();
    Status s;
    if (self->send(command)) {
        s = co_await answer;
    } else {
        // Not running: the new values apply at the next start.
        command.done.resolve(Status::success());
        s = co_await answer;
    }
    // Stored only on success, so a later start uses the last filter and configuration that were
    // accepted.
    if (s) {
        if (kind == Command::Kind::filter)
            self->filter_ = std::move(filter);
        else
            self->configuration_ = std::move(configuration);
    }
    co_return s;
}

Task<Status> X11CaptureStream::stopCapture() { return stop(shared_from_this()); }

Task<Status> X11CaptureStream::stop(std::shared_ptr<X11CaptureStream> self) {
    // Frames already queued become outdated at once, and the stop answer queued behind them comes
    // after they have been discarded.
    self->generation_.fetch_add(1);
    Command c;
    c.kind = Command::Kind::stop;
    auto answer = c.done.future();
    // False when the stream was not started or has already ended by itself. There is no answer to
    // wait for then, but a finished thread still has to be joined, and stopping succeeds either
    // way.
    if (self->send(c)) {
        Status s = co_await answer;
        (void)s;
    }
    self->joinThread();
    self->running_.store(false);
    co_return Status::success();
}

}  // namespace panecast
