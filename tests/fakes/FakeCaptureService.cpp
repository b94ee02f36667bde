/*
 * Answers capture requests from memory so that a test can script them. A call is recorded first;
 * an asynchronous one may then be parked on a promise until the test releases it, and otherwise a
 * scripted failure or the normal result follows. Stream requests share the path from call() to
 * answer(), while listings and images keep the same order in the service. Frames travel as blocks
 * on the stream's sample queue, sent by hand or by an emitter thread. Service and streams each
 * guard their state with their own mutex_, and streams refer back to the service, which must
 * outlive their use of it.
 */
#include "fakes/FakeCaptureService.h"

#include <algorithm>

namespace panecast {

const char* toString(FakeCall call) {
    switch (call) {
        case FakeCall::shareableContent: return "shareableContent";
        case FakeCall::makeStream: return "makeStream";
        case FakeCall::addStreamOutput: return "addStreamOutput";
        case FakeCall::startCapture: return "startCapture";
        case FakeCall::updateContentFilter: return "updateContentFilter";
        case FakeCall::updateConfiguration: return "updateConfiguration";
        case FakeCall::stopCapture: return "stopCapture";
        case FakeCall::captureImage: return "captureImage";
    }
    return "?";
}

namespace {
// Stream 0 marks a call on the service itself, since streams are numbered from 1.
FakeCallRecord recordOf(FakeCall call, int stream = 0) {
    FakeCallRecord r;
    r.call = call;
    r.stream = stream;
    return r;
}
}  // namespace

// Gives null for a buffer without pixels as well as for pixels of another kind. The result does
// not own the frame, so it is valid while something still holds the buffer's pixels.
const FakeFrame* fakeFrameOf(const SampleBuffer& buffer) { return dynamic_cast<const FakeFrame*>(buffer.pixels.get()); }

// ---- FakeCaptureStream ----

FakeCaptureStream::FakeCaptureStream(FakeCaptureService& service, int serial, ContentFilter filter,
                                     StreamConfiguration configuration, std::weak_ptr<CaptureStreamDelegate> delegate)
    : service_(service),
      serial_(serial),
      delegate_(std::move(delegate)),
      filter_(std::move(filter)),
      configuration_(std::move(configuration)) {}

// A std::thread that is still joinable when destroyed ends the process, so the emitter is joined
// first.
FakeCaptureStream::~FakeCaptureStream() { stopEmitting(); }

Status FakeCaptureStream::addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                          std::shared_ptr<SerialQueue> queue) {
    // Recorded before the failure check, so refused attempts show up in calls() too. This call
    // answers at once and consults failures but not holds.
    service_.record(recordOf(FakeCall::addStreamOutput, serial_));
    if (auto failure = service_.takeFailure(FakeCall::addStreamOutput)) return *failure;
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
    outputType_ = type;
    queue_ = std::move(queue);
    return Status::success();
}

Task<Status> FakeCaptureStream::call(FakeCall kind, std::optional<FakeCallRecord> detail, std::function<void()> apply) {
    FakeCallRecord record = detail.value_or(FakeCallRecord{});
    record.call = kind;
    record.stream = serial_;
    service_.record(record);
    // A hold is used up before failures are looked at. With one of each set for startCapture, the
    // first start parks and leaves the failure in place, and the second start fails.
    bool held = service_.takeHold(kind);
    std::optional<PlatformError> failure;
    if (!held) failure = service_.takeFailure(kind);
    // The coroutine shares ownership of the stream, because apply captures a plain `this` that has
    // to stay valid while the answer is parked.
    return answer(shared_from_this(), kind, held, std::move(failure), std::move(apply));
}

Task<Status> FakeCaptureStream::answer(std::shared_ptr<FakeCaptureStream> self, FakeCall kind, bool held,
                                       std::optional<PlatformError> failure, std::function<void()> apply) {
    auto applied = [&] {
        apply();
        // The counter is common to all streams, so tags stay distinct across them: starting stream
        // 1, starting stream 2 and then changing stream 1's filter gives 1, 2 and 3 in a fresh
        // process.
        if (self->service_.tagsFrames && kind != FakeCall::stopCapture) {
            static std::atomic<std::uint64_t> last{0};
            std::lock_guard lock(self->mutex_);
            self->contentSerial_ = ++last;
        }
        // Runs with the stream's mutex_ released, so the hook may read the stream or emit a frame.
        // A refused call does not reach it.
        if (self->service_.afterApply) self->service_.afterApply(*self, kind);
    };
    if (held) {
        // The change waits for the release and needs a successful outcome; until then filter,
        // configuration and running state stay as they were.
        Status outcome = co_await self->service_.park(kind);
        if (outcome.ok()) applied();
        co_return outcome;
    }
    if (failure) co_return co_await readyFuture(Status(*failure));
    applied();
    co_return co_await readyFuture(Status::success());
}

std::uint64_t FakeCaptureStream::contentSerial() const {
    std::lock_guard lock(mutex_);
    return contentSerial_;
}

Task<Status> FakeCaptureStream::startCapture() {
    return call(FakeCall::startCapture, std::nullopt, [this] {
        {
            // Set before the emitter starts, as its thread emits nothing while running_ is false.
            // The lock ends with this block because startEmitting() may join an earlier emitter,
            // which needs mutex_ to finish its turn.
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        if (service_.emitEvery) startEmitting(*service_.emitEvery);
    });
}

Task<Status> FakeCaptureStream::updateContentFilter(ContentFilter filter) {
    FakeCallRecord detail;
    detail.filter = filter;
    return call(FakeCall::updateContentFilter, detail, [this, filter] {
        std::lock_guard lock(mutex_);
        filter_ = filter;
    });
}

Task<Status> FakeCaptureStream::updateConfiguration(StreamConfiguration configuration) {
    FakeCallRecord detail;
    detail.configuration = configuration;
    return call(FakeCall::updateConfiguration, detail, [this, configuration] {
        std::lock_guard lock(mutex_);
        configuration_ = configuration;
    });
}

Task<Status> FakeCaptureStream::stopCapture() {
    return call(FakeCall::stopCapture, std::nullopt, [this] {
        {
            // Released before stopEmitting() joins the thread, which takes mutex_ on each turn.
            // Frames already on the sample queue can still arrive after the stop, since nothing
            // here drains it.
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        stopEmitting();
    });
}

bool FakeCaptureStream::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

ContentFilter FakeCaptureStream::filter() const {
    std::lock_guard lock(mutex_);
    return filter_;
}

StreamConfiguration FakeCaptureStream::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::shared_ptr<SerialQueue> FakeCaptureStream::sampleQueue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

// Does not look at running_, so a test can deliver a frame before the start or after the stop.
void FakeCaptureStream::emitFrame(FrameOptions options) {
    std::lock_guard lock(mutex_);
    emitLocked(options);
}

// Called with mutex_ held, so frames reach the queue in the order of the stream's state changes.
void FakeCaptureStream::emitLocked(const FrameOptions& options) {
    // Without a queue from addStreamOutput() the frame is dropped and uses up no index.
    if (!queue_) return;
    SampleBuffer buffer;
    buffer.isValid = options.isValid;
    buffer.pixels = std::make_shared<FakeFrame>(serial_, filter_, nextIndex_++);
    buffer.contentSerial = contentSerial_;
    if (!options.withoutAttachments) {
        SampleAttachments first;
        if (options.status) first[kFrameInfoStatus] = *options.status;
        buffer.attachments = std::vector<SampleAttachments>{first};
    }
    emitted_.fetch_add(1);
    // The block owns the stream until it has run but holds the output weakly, so an output that
    // went away just misses the frame.
    queue_->async([self = shared_from_this(), output = output_, type = options.type,
                   buffer = std::move(buffer)]() mutable {
        if (auto o = output.lock()) o->streamDidOutputSampleBuffer(*self, std::move(buffer), type);
    });
}

void FakeCaptureStream::startEmitting(std::chrono::microseconds interval) {
    std::lock_guard guard(emitterMutex_);
    // The earlier emitter must be joined before the flag returns to true, or its loop would carry
    // on and the join would not return. The flag must be true before the new thread starts, or its
    // loop could end at once.
    emitting_.store(false);
    if (emitter_.joinable()) emitter_.join();
    emitting_.store(true);
    // The service keeps every stream alive until it has stopped their emitters, so `this`
    // outlives the thread.
    emitter_ = std::thread([this, interval] {
        while (emitting_.load()) {
            {
                std::lock_guard lock(mutex_);
                if (running_) emitLocked(FrameOptions{});
            }
            emitterTurns_.fetch_add(1);
            std::this_thread::sleep_for(interval);
        }
    });
}

// The thread may be asleep, so the join can take about one interval. Do not call this with mutex_
// held, which the thread may be waiting for, nor from the emitter thread, which cannot join
// itself. A second call finds nothing to join.
void FakeCaptureStream::stopEmitting() {
    std::lock_guard guard(emitterMutex_);
    emitting_.store(false);
    if (emitter_.joinable()) emitter_.join();
}

void FakeCaptureStream::stopUnexpectedly(PlatformError error) {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    stopEmitting();
    // The delegate runs on a thread of its own with mutex_ free, so it may query the stream.
    // Because of the join, a delegate that waits for the calling thread would hang both.
    std::thread callback([self = shared_from_this(), delegate = delegate_, error = std::move(error)] {
        if (auto d = delegate.lock()) d->streamDidStopWithError(*self, error);
    });
    callback.join();
}

// ---- FakeCaptureService ----

FakeCaptureService::~FakeCaptureService() {
    // Works on a copy because mutex_ must stay free: code run by the queues may call back into the
    // service, where recording a call takes it.
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;
    {
        std::lock_guard lock(mutex_);
        streams = streams_;
    }
    // Emitters first, then what they queued: a stream must not go away on its own sample queue.
    for (auto& s : streams) s->stopEmitting();
    for (auto& s : streams)
        if (auto queue = s->sampleQueue()) queue->sync();
}

// Entries are used once, oldest first among those for the same call; two for startCapture fail the
// next two starts that are not held, whatever other calls come between.
void FakeCaptureService::failNext(FakeCall call, PlatformError error) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(call, std::move(error));
}

void FakeCaptureService::holdNext(FakeCall call) {
    std::lock_guard lock(mutex_);
    holds_.push_back(call);
}

std::optional<Promise<Status>> FakeCaptureService::takeParked(FakeCall call) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(parked_.begin(), parked_.end(), [call](const Parked& p) { return p.call == call; });
    if (it == parked_.end()) return std::nullopt;
    Promise<Status> promise = std::move(it->promise);
    parked_.erase(it);
    return promise;
}

bool FakeCaptureService::release(FakeCall call, Status outcome) {
    auto promise = takeParked(call);
    if (!promise) return false;
    // Resolved after takeParked() has let go of mutex_, as the waiting code may resume and call
    // the service again.
    promise->resolve(std::move(outcome));
    return true;
}

bool FakeCaptureService::abandon(FakeCall call) {
    return takeParked(call).has_value();  // the promise goes unfulfilled here
}

// Counts calls waiting right now; a hold that no call has met yet is not among them.
std::size_t FakeCaptureService::heldCount(FakeCall call) const {
    std::lock_guard lock(mutex_);
    return std::count_if(parked_.begin(), parked_.end(), [call](const Parked& p) { return p.call == call; });
}

std::vector<FakeCallRecord> FakeCaptureService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeCaptureService::count(FakeCall call) const {
    std::lock_guard lock(mutex_);
    return std::count_if(calls_.begin(), calls_.end(), [call](const FakeCallRecord& r) { return r.call == call; });
}

std::vector<FakeCallRecord> FakeCaptureService::callsOf(FakeCall call) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeCallRecord> out;
    for (auto& r : calls_)
        if (r.call == call) out.push_back(r);
    return out;
}

void FakeCaptureService::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::vector<std::shared_ptr<FakeCaptureStream>> FakeCaptureService::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<FakeCaptureStream> FakeCaptureService::lastStream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

// Walks a copy of the list, so the service's mutex_ is not held while a stream's is taken. If
// several run, the oldest wins.
std::shared_ptr<FakeCaptureStream> FakeCaptureService::runningStream() const {
    for (auto& s : streams())
        if (s->isRunning()) return s;
    return nullptr;
}

void FakeCaptureService::record(FakeCallRecord record) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(record));
}

std::optional<PlatformError> FakeCaptureService::takeFailure(FakeCall call) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(failures_.begin(), failures_.end(), [call](const auto& f) { return f.first == call; });
    if (it == failures_.end()) return std::nullopt;
    PlatformError e = std::move(it->second);
    failures_.erase(it);
    return e;
}

bool FakeCaptureService::takeHold(FakeCall call) {
    std::lock_guard lock(mutex_);
    auto it = std::find(holds_.begin(), holds_.end(), call);
    if (it == holds_.end()) return false;
    holds_.erase(it);
    return true;
}

Future<Status> FakeCaptureService::park(FakeCall call) {
    std::lock_guard lock(mutex_);
    // Promise and future are made under one lock, so a release cannot take the entry away in
    // between.
    parked_.push_back(Parked{call, Promise<Status>{}});
    return parked_.back().promise.future();
}

namespace {

Task<Result<ShareableContent>> answerContent(FakeCaptureService* service, Future<Status> released, bool excluding,
                                             bool onScreenOnly) {
    Status outcome = co_await std::move(released);
    if (!outcome.ok()) co_return outcome.error();
    co_return service->contentFor(excluding, onScreenOnly);
}

Task<Result<std::shared_ptr<const PixelBuffer>>> answerImage(Future<Status> released,
                                                             std::shared_ptr<const PixelBuffer> image) {
    Status outcome = co_await std::move(released);
    if (!outcome.ok()) co_return outcome.error();
    co_return image;
}

}  // namespace

Task<Result<ShareableContent>> FakeCaptureService::shareableContent(bool excludingDesktopWindows,
                                                                    bool onScreenWindowsOnly) {
    FakeCallRecord r = recordOf(FakeCall::shareableContent);
    r.excludingDesktopWindows = excludingDesktopWindows;
    r.onScreenWindowsOnly = onScreenWindowsOnly;
    record(r);
    // A held listing answers with the content as it is when released.
    if (takeHold(FakeCall::shareableContent))
        return answerContent(this, park(FakeCall::shareableContent), excludingDesktopWindows, onScreenWindowsOnly);
    if (auto failure = takeFailure(FakeCall::shareableContent)) return answerLater(Result<ShareableContent>(*failure));
    return answerLater(Result<ShareableContent>(contentFor(excludingDesktopWindows, onScreenWindowsOnly)));
}

ShareableContent FakeCaptureService::contentFor(bool excludingDesktopWindows, bool onScreenWindowsOnly) const {
    // contentSource takes precedence over content and is called without mutex_, so it may use the
    // service.
    return contentSource ? contentSource(excludingDesktopWindows, onScreenWindowsOnly) : content;
}

std::shared_ptr<CaptureStream> FakeCaptureService::makeStream(ContentFilter filter, StreamConfiguration configuration,
                                                              std::weak_ptr<CaptureStreamDelegate> delegate) {
    FakeCallRecord r = recordOf(FakeCall::makeStream);
    r.filter = filter;
    r.configuration = configuration;
    record(r);
    if (takeFailure(FakeCall::makeStream)) return nullptr;
    std::lock_guard lock(mutex_);
    // Serials follow the list's length, so the first stream is 1 and a refused makeStream uses up
    // no number. The list shares ownership of the stream, which keeps it alive after the caller
    // lets go.
    auto stream = std::make_shared<FakeCaptureStream>(*this, static_cast<int>(streams_.size()) + 1, std::move(filter),
                                                      std::move(configuration), std::move(delegate));
    streams_.push_back(stream);
    return stream;
}

Task<Result<std::shared_ptr<const PixelBuffer>>> FakeCaptureService::captureImage(ContentFilter filter,
                                                                                 StreamConfiguration configuration) {
    FakeCallRecord r = recordOf(FakeCall::captureImage);
    r.filter = filter;
    r.configuration = configuration;
    record(r);
    // Made before holds and failures are looked at, so imageMaker runs even for a call that fails,
    // and a held call answers with the picture from the time of the request. Without a maker, a
    // 0x0 configuration gives 1x1 pixels.
    std::shared_ptr<const PixelBuffer> image =
        imageMaker ? imageMaker(filter, configuration)
                   : std::make_shared<MemoryPixelBuffer>(std::max(configuration.width, 1), std::max(configuration.height, 1));
    if (takeHold(FakeCall::captureImage)) return answerImage(park(FakeCall::captureImage), std::move(image));
    if (auto failure = takeFailure(FakeCall::captureImage))
        return answerLater(Result<std::shared_ptr<const PixelBuffer>>(*failure));
    return answerLater(Result<std::shared_ptr<const PixelBuffer>>(std::move(image)));
}

}  // namespace panecast
