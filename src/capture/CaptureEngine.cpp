#include "capture/CaptureEngine.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "capture/ContentGeometry.h"
#include "sources/ScreenGeometry.h"
#include "support/Log.h"

namespace panecast {

namespace {

// Never current: the generation starts at 0 and moves on with the first request.
constexpr std::uint64_t kNoGeneration = 0;

const Logger& streamLog() {
    static const Logger logger("com.fernquay.panecast", "capture-stream");
    return logger;
}

// A frame is incomplete only when its first attachment dictionary says so with an integer
// status; no attachments, no status key or a status of another type count as complete.
bool isCompleteFrame(const SampleBuffer& buffer) {
    if (!buffer.attachments || buffer.attachments->empty()) return true;
    const auto& first = buffer.attachments->front();
    auto it = first.find(kFrameInfoStatus);
    if (it == first.end()) return true;
    const auto* status = std::get_if<std::int64_t>(&it->second);
    return !status || *status == static_cast<std::int64_t>(FrameStatus::complete);
}

const char* messageFor(CaptureEngine::EngineError error) {
    switch (error) {
        case CaptureEngine::EngineError::displayNotFound: return "the display is not among the shareable displays";
        case CaptureEngine::EngineError::windowNotFound: return "the window is not among the shareable windows";
        case CaptureEngine::EngineError::streamCreationFailed: return "the capture stream could not be created";
    }
    return "";
}

}  // namespace

// Runs the engine's operations one at a time on the main thread, in the order they asked.
class CaptureEngine::OperationQueue {
public:
    // Held while an operation runs. Destroying it lets the next one run, also when the task
    // that holds it is torn down half-way.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<OperationQueue> queue) : queue_(std::move(queue)) {}
        Turn(Turn&& o) noexcept : queue_(std::move(o.queue_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (queue_) queue_->next();
        }

    private:
        std::shared_ptr<OperationQueue> queue_;
    };

    static Task<Turn> acquire(std::shared_ptr<OperationQueue> queue) {
        if (!queue->busy_) {
            queue->busy_ = true;
            co_return Turn(queue);
        }
        Promise<bool> promise;
        auto future = promise.future();
        queue->waiting_.push_back(std::move(promise));
        co_await std::move(future);
        co_return Turn(queue);
    }

private:
    void next() {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        Promise<bool> promise = std::move(waiting_.front());
        waiting_.pop_front();
        promise.resolve(true);  // the turn passes on; busy_ stays set
    }

    bool busy_ = false;
    std::deque<Promise<bool>> waiting_;
};

struct CaptureEngine::RequestTurn {
    OperationQueue::Turn turn;
    std::uint64_t generation = kNoGeneration;
};

// The stream output and delegate: everything of the engine that runs on the sample queue or on
// the service's threads. It decides there which frames go on to the renderer's layer, which it
// hands them to at once, and which stop callbacks concern a stream the engine holds.
class CaptureEngine::Receiver final : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    Receiver(std::weak_ptr<CaptureEngine> engine, MainQueue& mainQueue, DisplayLayer& layer)
        : engine_(std::move(engine)), mainQueue_(mainQueue), layer_(&layer) {}

    // Main thread: a new generation; no frame passes until acceptFrames() for it has run. Frames
    // are handed to the layer under the same lock, so none of the earlier generation reaches it
    // once this has returned, not even one on its way at the time.
    std::uint64_t beginNewGeneration() {
        std::lock_guard lock(mutex_);
        accepted_ = nullptr;
        return ++generation_;
    }

    // Sample queue: frames of `stream` pass from here on unless a newer generation began
    // meanwhile. A source that sends a picture only when it changes may have sent its only one
    // for a long time while the switch was being completed: the latest held back that shows
    // the stream's content as it is now (`serial`, where the stream tags its frames) shows now.
    void acceptFrames(const CaptureStream* stream, std::uint64_t generation, std::uint64_t serial) {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !layer_) return;
        accepted_ = stream;
        auto held = heldBack_.find(stream);
        if (held != heldBack_.end() && serial != 0 && held->second.contentSerial == serial) show(held->second);
        heldBack_.clear();
    }

    // Main thread, as the engine goes: no frame reaches the layer after this.
    void detach() {
        std::lock_guard lock(mutex_);
        accepted_ = nullptr;
        layer_ = nullptr;
        heldBack_.clear();
    }

    // Main thread: which streams the engine holds, for telling its stop callbacks apart.
    void setHeld(const HeldStream& stored, const HeldStream& starting) {
        std::lock_guard lock(mutex_);
        stored_ = {stored.stream.get(), stored.serial};
        starting_ = {starting.stream.get(), starting.serial};
    }

    void streamDidOutputSampleBuffer(CaptureStream& stream, SampleBuffer buffer, StreamOutputType type) override {
        if (type != StreamOutputType::screen) return;
        if (!buffer.isValid || !isCompleteFrame(buffer)) {
            droppedIncomplete.fetch_add(1);
            return;
        }
        std::lock_guard lock(mutex_);
        if (accepted_ == nullptr || &stream != accepted_) {
            droppedStale.fetch_add(1);
            // Only a tagged frame can be told later to show the content asked for.
            if (buffer.contentSerial != 0) heldBack_[&stream] = std::move(buffer);
            return;
        }
        show(buffer);
    }

    void streamDidStopWithError(CaptureStream& stream, const PlatformError& error) override {
        streamLog().error(str("SCStream stopped unexpectedly domain=", error.domain, " code=", error.code));
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(mutex_);
            if (&stream == stored_.address)
                serial = stored_.serial;
            else if (&stream == starting_.address)
                serial = starting_.serial;
        }
        if (serial == 0) return;  // a stream the engine no longer holds
        mainQueue_.post([engine = engine_, serial, error] {
            if (auto e = engine.lock()) e->handleUnexpectedStop(serial, error);
        });
    }

    std::atomic<std::uint64_t> shown{0};
    std::atomic<std::uint64_t> droppedIncomplete{0};
    std::atomic<std::uint64_t> droppedStale{0};

private:
    // Under mutex_, with a layer.
    void show(const SampleBuffer& buffer) {
        // A layer that failed on a frame it could not draw takes the next one after a flush.
        if (layer_->isFailed()) layer_->flush();
        layer_->enqueue(buffer);
        shown.fetch_add(1);
    }

    struct Known {
        const CaptureStream* address = nullptr;
        std::uint64_t serial = 0;
    };

    const std::weak_ptr<CaptureEngine> engine_;
    MainQueue& mainQueue_;
    std::mutex mutex_;
    DisplayLayer* layer_;  // null once the engine has gone
    std::uint64_t generation_ = 0;
    const CaptureStream* accepted_ = nullptr;  // the stream whose frames pass, under generation_
    // The latest tagged frame of each stream kept out while its frames did not pass (another
    // stream still delivering must not push out the one of the stream about to be accepted).
    std::map<const CaptureStream*, SampleBuffer> heldBack_;
    Known stored_;
    Known starting_;
};

// ---- errors ----

PlatformError CaptureEngine::makeError(EngineError error) {
    return PlatformError{errorDomain, static_cast<std::int64_t>(error), messageFor(error)};
}

std::optional<CaptureEngine::EngineError> CaptureEngine::engineError(const PlatformError& error) {
    if (error.domain != errorDomain) return std::nullopt;
    switch (error.code) {
        case 0: return EngineError::displayNotFound;
        case 1: return EngineError::windowNotFound;
        case 2: return EngineError::streamCreationFailed;
        default: return std::nullopt;
    }
}

// ---- lifecycle ----

std::shared_ptr<CaptureEngine> CaptureEngine::create(std::shared_ptr<FrameRendering> renderer,
                                                     std::shared_ptr<CaptureService> service,
                                                     std::shared_ptr<WindowServer> windowServer) {
    auto engine = std::make_shared<CaptureEngine>(Token{}, std::move(renderer), std::move(service),
                                                  std::move(windowServer));
    engine->receiver_ = std::make_shared<Receiver>(engine, MainQueue::current(), engine->renderer_->displayLayer());
    return engine;
}

CaptureEngine::CaptureEngine(Token, std::shared_ptr<FrameRendering> renderer, std::shared_ptr<CaptureService> service,
                             std::shared_ptr<WindowServer> windowServer)
    : renderer_(std::move(renderer)),
      service_(std::move(service)),
      windowServer_(std::move(windowServer)),
      sampleQueue_(std::make_shared<SerialQueue>(sampleQueueLabel)),
      operations_(std::make_shared<OperationQueue>()) {}

CaptureEngine::~CaptureEngine() {
    // The service holds the receiver weakly, but a frame may be passing through it right now.
    if (receiver_) receiver_->detach();
}

void CaptureEngine::setFrameRate(int fps) { fps_ = std::clamp(fps, 1, 60); }

void CaptureEngine::setExcludedWindowIDs(std::unordered_set<std::uint32_t> windowIDs) {
    if (windowIDs == excludedWindowIDs_) return;
    excludedWindowIDs_ = std::move(windowIDs);
    // A display share under way leaves the new set out at once: one of our windows opened while
    // sharing (the picker, the settings) must not show up in it until the next switch.
    if (stream_.stream && currentSource_ && !currentSource_->isWindow()) spawn(applyExclusion(weak_from_this()));
}

Task<void> CaptureEngine::applyExclusion(std::weak_ptr<CaptureEngine> weak) {
    std::shared_ptr<OperationQueue> operations = alive(weak)->operations_;
    auto turn = co_await OperationQueue::acquire(operations);
    CaptureEngine* self = alive(weak).get();
    // A start, switch or stop that ran meanwhile has applied the set already, or made it moot.
    if (!self->stream_.stream || !self->currentSource_ || self->currentSource_->isWindow() ||
        !self->streamShowsCurrentSource_ || self->appliedExclusion_ == self->excludedWindowIDs_)
        co_return;
    std::vector<std::uint32_t> ids(self->excludedWindowIDs_.begin(), self->excludedWindowIDs_.end());
    std::sort(ids.begin(), ids.end());
    const HeldStream held = self->stream_;
    self->appliedExclusion_ = self->excludedWindowIDs_;
    Status filtered =
        co_await held.stream->updateContentFilter(ContentFilter::displayExcludingWindows(self->currentSource_->identifier(), ids));
    self = alive(weak).get();
    if (!filtered.ok()) {
        // The stream keeps showing what it showed; the next start or switch tries again.
        self->appliedExclusion_.clear();
        const auto& e = filtered.error();
        streamLog().error(str("failed to update the windows left out domain=", e.domain, " code=", e.code));
    }
}

CaptureEngine::FrameCounters CaptureEngine::frameCounters() const {
    return FrameCounters{receiver_->shown.load(), receiver_->droppedIncomplete.load(), receiver_->droppedStale.load()};
}

// Each turns what is shown now away at once, not when the operation gets its turn: the caller
// clears the output next, and a frame passing meanwhile would land on the cleared output. The
// request begins another generation when it is awaited, which this one does not make redundant:
// a task starts only when awaited, and a reconfiguration whose turn came in between may have let
// frames through again under a generation of its own.
Task<Result<Size>> CaptureEngine::start(CaptureSource source) {
    receiver_->beginNewGeneration();
    return reconfigure(weak_from_this(), source);
}

Task<Result<Size>> CaptureEngine::switchSource(CaptureSource source) {
    receiver_->beginNewGeneration();
    return reconfigure(weak_from_this(), source);
}

Task<void> CaptureEngine::stop() {
    receiver_->beginNewGeneration();
    return stopStream(weak_from_this());
}

// ---- reconfiguration ----

Result<CaptureEngine::StreamPlan> CaptureEngine::planStream(const ShareableContent& content, const CaptureSource& source,
                                                           const std::unordered_set<std::uint32_t>& excluded) const {
    StreamConfiguration configuration;
    configuration.minimumFrameIntervalValue = 1;
    configuration.minimumFrameIntervalTimescale = fps_;
    configuration.pixelFormat = kPixelFormatBGRA;
    configuration.showsCursor = true;
    configuration.queueDepth = 6;
    configuration.colorSpaceName = "sRGB";

    ContentFilter filter;
    Size pointSize;
    double scale = 2.0;
    Size minimumSize;
    if (!source.isWindow()) {
        const auto& displays = content.displays;
        auto display = std::find_if(displays.begin(), displays.end(),
                                    [&](const ShareableDisplay& d) { return d.displayID == source.identifier(); });
        if (display == displays.end()) return makeError(EngineError::displayNotFound);
        std::vector<std::uint32_t> excludedWindows;
        for (const auto& w : content.windows)
            if (excluded.contains(w.windowID)) excludedWindows.push_back(w.windowID);
        // Our own windows that are not on screen yet (the border overlay appears only once the
        // stream runs) are left out too: a window missing from the list now may map later, and
        // it must never show up in the frames.
        std::vector<std::uint32_t> unlisted;
        for (std::uint32_t id : excluded)
            if (std::find(excludedWindows.begin(), excludedWindows.end(), id) == excludedWindows.end())
                unlisted.push_back(id);
        std::sort(unlisted.begin(), unlisted.end());
        excludedWindows.insert(excludedWindows.end(), unlisted.begin(), unlisted.end());
        filter = ContentFilter::displayExcludingWindows(display->displayID, std::move(excludedWindows));
        scale = backingScaleForDisplay(display->displayID);
        pointSize = Size{static_cast<double>(display->width), static_cast<double>(display->height)};
        minimumSize = Size{0, 0};
    } else {
        const auto& windows = content.windows;
        auto window = std::find_if(windows.begin(), windows.end(),
                                   [&](const ShareableWindow& w) { return w.windowID == source.identifier(); });
        if (window == windows.end()) return makeError(EngineError::windowNotFound);
        filter = ContentFilter::desktopIndependentWindow(window->windowID);
        scale = backingScaleAt(window->frame);
        pointSize = window->frame.size();
        minimumSize = Size{480, 270};
    }
    // Bounded, so that a huge window costs no more memory and time than an 8K monitor.
    const Size pixelSize =
        ContentGeometry::boundedPixelSize(ContentGeometry::scaledPixelSize(pointSize, scale, minimumSize));
    configuration.width = static_cast<int>(pixelSize.width);
    configuration.height = static_cast<int>(pixelSize.height);

    return StreamPlan{std::move(filter), std::move(configuration), pixelSize};
}

Task<CaptureEngine::RequestTurn> CaptureEngine::takeTurn(std::weak_ptr<CaptureEngine> weak) {
    std::shared_ptr<OperationQueue> operations;
    std::uint64_t request = 0;
    {
        auto self = alive(weak);
        // What is shown now is on its way out from the moment of asking, even while an earlier
        // operation still runs.
        self->receiver_->beginNewGeneration();
        request = ++self->latestRequest_;
        operations = self->operations_;
    }
    auto turn = co_await OperationQueue::acquire(operations);

    CaptureEngine* self = alive(weak).get();
    const std::uint64_t generation = self->generationForTurn(request);
    self->lostStreamError_.reset();
    co_return RequestTurn{std::move(turn), generation};
}

Task<Result<Size>> CaptureEngine::reconfigure(std::weak_ptr<CaptureEngine> weak, CaptureSource source) {
    const RequestTurn turn = co_await takeTurn(weak);
    const std::uint64_t generation = turn.generation;
    CaptureEngine* self = alive(weak).get();
    self->renderer_->displayLayer().flush();

    const bool isWindow = source.isWindow();
    const std::unordered_set<std::uint32_t> excluded = self->excludedWindowIDs_;
    self->appliedExclusion_ = isWindow ? std::unordered_set<std::uint32_t>{} : excluded;
    std::shared_ptr<CaptureService> service = self->service_;
    Result<ShareableContent> content = co_await service->shareableContent(false, isWindow);
    self = alive(weak).get();
    if (!content.ok()) {
        self->resumeFrames(generation);
        co_return content.error();
    }

    auto plan = self->planStream(*content, source, excluded);
    if (!plan.ok()) {
        self->resumeFrames(generation);
        co_return plan.error();
    }
    const ContentFilter filter = plan->filter;
    const StreamConfiguration configuration = plan->configuration;

    if (!self->stream_.stream) {
        std::shared_ptr<CaptureStream> created =
            service->makeStream(filter, configuration, std::weak_ptr<CaptureStreamDelegate>(self->receiver_));
        if (!created) co_return makeError(EngineError::streamCreationFailed);
        Status added = created->addStreamOutput(std::weak_ptr<CaptureStreamOutput>(self->receiver_),
                                                StreamOutputType::screen, self->sampleQueue_);
        if (!added.ok()) co_return added.error();
        HeldStream held{created, self->nextSerial_++};
        // Only a loss of this new stream while it starts may fail the start; an earlier stream
        // that stopped by itself while this operation waited is no reason to drop a running one.
        self->lostStreamError_.reset();
        self->starting_ = held;
        self->publishHeldStreams();

        Status started = co_await created->startCapture();
        self = alive(weak).get();
        self->starting_ = {};
        self->publishHeldStreams();
        if (!started.ok()) co_return started.error();
        // It stopped by itself before we heard that it started: it is no stream to keep.
        if (self->lostStreamError_) co_return *self->lostStreamError_;
        self->stream_ = held;
        self->publishHeldStreams();
    } else {
        const HeldStream held = self->stream_;
        Status filtered = co_await held.stream->updateContentFilter(filter);
        self = alive(weak).get();
        if (self->stream_.serial != held.serial)
            co_return self->lostStreamError_.value_or(makeError(EngineError::streamCreationFailed));
        if (!filtered.ok()) {
            self->resumeFrames(generation);
            co_return filtered.error();
        }
        Status configured = co_await held.stream->updateConfiguration(configuration);
        self = alive(weak).get();
        if (self->stream_.serial != held.serial)
            co_return self->lostStreamError_.value_or(makeError(EngineError::streamCreationFailed));
        // The stream now shows the new content at the old size while currentSource names the
        // old source: its frames stay out until a reconfiguration succeeds.
        if (!configured.ok()) {
            self->streamShowsCurrentSource_ = false;
            co_return configured.error();
        }
    }

    self->currentSource_ = source;
    self->streamShowsCurrentSource_ = true;
    // Frames already on the sample queue may still show what came before; the barrier lets
    // through only those queued after it.
    self->sampleQueue_->async([receiver = self->receiver_, stream = self->stream_.stream.get(), generation,
                               serial = self->stream_.stream->contentSerial()] {
        receiver->acceptFrames(stream, generation, serial);
    });
    co_return Size{plan->pixelSize.width, plan->pixelSize.height};
}

std::uint64_t CaptureEngine::generationForTurn(std::uint64_t request) {
    // An operation asked for after this one has already retired what this one would configure:
    // it gets no generation of its own, so none of its frames will pass.
    if (request != latestRequest_) return kNoGeneration;
    // A fresh one, newer than any that an unexpected stop began while this operation waited.
    return receiver_->beginNewGeneration();
}

void CaptureEngine::resumeFrames(std::uint64_t generation) {
    if (!stream_.stream || !streamShowsCurrentSource_) return;
    sampleQueue_->async([receiver = receiver_, stream = stream_.stream.get(), generation,
                         serial = stream_.stream->contentSerial()] {
        receiver->acceptFrames(stream, generation, serial);
    });
}

// ---- stop ----

Task<void> CaptureEngine::stopStream(std::weak_ptr<CaptureEngine> weak) {
    const RequestTurn turn = co_await takeTurn(weak);
    CaptureEngine* self = alive(weak).get();
    // Forgotten before the wait, so that the stream stopping by itself meanwhile is not taken
    // for an unexpected stop: it is being stopped.
    const HeldStream held = std::exchange(self->stream_, {});
    self->publishHeldStreams();
    if (held.stream) {
        Status stopped = co_await held.stream->stopCapture();
        self = alive(weak).get();
        if (!stopped.ok()) {
            const auto& e = stopped.error();
            streamLog().error(str("failed to stop SCStream domain=", e.domain, " code=", e.code));
        }
    }
    self->currentSource_.reset();
    self->renderer_->displayLayer().flush();
}

// ---- the main-thread end of the stop callback ----

void CaptureEngine::handleUnexpectedStop(std::uint64_t serial, const PlatformError& error) {
    if (starting_.stream && serial == starting_.serial) {
        lostStreamError_ = error;
        return;
    }
    if (!stream_.stream || serial != stream_.serial) return;
    receiver_->beginNewGeneration();
    stream_ = {};
    publishHeldStreams();
    lostStreamError_ = error;
    currentSource_.reset();
    renderer_->displayLayer().flush();
    if (onUnexpectedStop_) {
        auto callback = onUnexpectedStop_;  // it may replace itself
        callback();
    }
}

void CaptureEngine::publishHeldStreams() { receiver_->setHeld(stream_, starting_); }

// ---- backing scale ----

double CaptureEngine::backingScaleForDisplay(std::uint32_t displayID) const {
    for (const auto& screen : windowServer_->screens())
        if (ScreenGeometry::displayID(screen) == displayID) return screen.backingScaleFactor;
    if (auto main = windowServer_->mainScreen()) return main->backingScaleFactor;
    return 2.0;
}

double CaptureEngine::backingScaleAt(const Rect& windowFrame) const {
    const auto screens = windowServer_->screens();
    // The service's frames have their origin at the top left of the primary screen, screens at
    // its bottom left: turn the midpoint over so screens stacked vertically are told apart.
    Point mid{windowFrame.midX(), windowFrame.midY()};
    if (!screens.empty()) mid.y = screens.front().frame.maxY() - mid.y;
    if (auto screen = ScreenGeometry::screen(mid, screens)) return screen->backingScaleFactor;
    if (auto main = windowServer_->mainScreen()) return main->backingScaleFactor;
    return 2.0;
}

}  // namespace panecast
