#pragma once
// A scriptable screen-capture service for logic tests.
//
// A test sets the shareable content and, per call kind, failures and holds:
//   service.content.displays = {{.displayID = 1, .width = 1512, .height = 982}};
//   service.failNext(FakeCall::startCapture, {"fake", 7});   // the next start fails
//   service.holdNext(FakeCall::updateContentFilter);         // the next filter update waits...
//   service.release(FakeCall::updateContentFilter);          // ...until released (with success)
// Every call is recorded in order. Streams deliver frames on the serial queue given to
// addStreamOutput, from the thread that emits them or from a background emitter, and can stop
// by themselves with the delegate called from another thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/CaptureService.h"

namespace panecast {

enum class FakeCall {
    shareableContent,
    makeStream,
    addStreamOutput,
    startCapture,
    updateContentFilter,
    updateConfiguration,
    stopCapture,
    captureImage,
};

const char* toString(FakeCall call);

struct FakeCallRecord {
    FakeCall call = FakeCall::shareableContent;
    int stream = 0;  // serial of the stream the call was made on (1, 2, ...); 0 for service calls
    bool excludingDesktopWindows = false;  // shareableContent
    bool onScreenWindowsOnly = false;      // shareableContent
    std::optional<ContentFilter> filter;   // makeStream, updateContentFilter, captureImage
    std::optional<StreamConfiguration> configuration;  // makeStream, updateConfiguration, captureImage
};

class FakeCaptureService;

// A frame's pixels, tagged with what produced it: 2 x 2 pixels, whatever the configured size.
class FakeFrame final : public PixelBuffer {
public:
    FakeFrame(int streamSerial, ContentFilter filter, std::uint64_t index)
        : streamSerial(streamSerial), filter(std::move(filter)), index(index) {}
    int width() const override { return 2; }
    int height() const override { return 2; }
    int bytesPerRow() const override { return 8; }
    const std::uint8_t* data() const override { return bytes_; }

    const int streamSerial;
    const ContentFilter filter;  // the stream's content when the frame was made
    const std::uint64_t index;   // 1, 2, ... per stream

private:
    std::uint8_t bytes_[16] = {};
};

// The FakeFrame of a buffer, or null when its pixels are something else.
const FakeFrame* fakeFrameOf(const SampleBuffer& buffer);

struct FrameOptions {
    bool isValid = true;
    // Value of kFrameInfoStatus in the first attachment dictionary; absent: no such key.
    std::optional<AttachmentValue> status = AttachmentValue{std::int64_t{0}};
    bool withoutAttachments = false;  // no attachment array at all
    StreamOutputType type = StreamOutputType::screen;
};

class FakeCaptureStream final : public CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
public:
    FakeCaptureStream(FakeCaptureService& service, int serial, ContentFilter filter,
                      StreamConfiguration configuration, std::weak_ptr<CaptureStreamDelegate> delegate);
    ~FakeCaptureStream() override;

    Status addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> queue) override;
    Task<Status> startCapture() override;
    Task<Status> updateContentFilter(ContentFilter filter) override;
    Task<Status> updateConfiguration(StreamConfiguration configuration) override;
    Task<Status> stopCapture() override;
    std::uint64_t contentSerial() const override;  // 0 unless the service tags frames

    int serial() const { return serial_; }
    // Started and neither stopped nor stopped by itself.
    bool isRunning() const;
    ContentFilter filter() const;
    StreamConfiguration configuration() const;
    std::shared_ptr<SerialQueue> sampleQueue() const;

    // Hands one frame to the output on the sample queue, running or not. Any thread.
    void emitFrame(FrameOptions options = {});
    // A background thread emits complete frames every `interval` while the stream runs, until
    // stopEmitting() or destruction.
    void startEmitting(std::chrono::microseconds interval = std::chrono::microseconds(200));
    void stopEmitting();
    std::uint64_t framesEmitted() const { return emitted_.load(); }
    // How often the background emitter has woken, whether it emitted or not.
    std::uint64_t emitterTurns() const { return emitterTurns_.load(); }

    // The stream stops by itself: it stops running and the delegate hears of it on another
    // thread. Blocks until the delegate has been called.
    void stopUnexpectedly(PlatformError error);

private:
    friend class FakeCaptureService;
    // Answers a stream call as decided when it was made: held, failed or succeeded. On success
    // `apply` changes the stream's state before the caller hears of it, so every frame handed
    // to the sample queue after the answer shows the new state.
    static Task<Status> answer(std::shared_ptr<FakeCaptureStream> self, FakeCall call, bool held,
                               std::optional<PlatformError> failure, std::function<void()> apply);
    Task<Status> call(FakeCall call, std::optional<FakeCallRecord> detail, std::function<void()> apply);
    void emitLocked(const FrameOptions& options);

    FakeCaptureService& service_;
    const int serial_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;

    mutable std::mutex mutex_;  // the state below, read by the emitter and the sample queue
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<CaptureStreamOutput> output_;
    StreamOutputType outputType_ = StreamOutputType::screen;
    std::shared_ptr<SerialQueue> queue_;
    bool running_ = false;
    std::uint64_t nextIndex_ = 1;
    std::uint64_t contentSerial_ = 0;

    std::atomic<std::uint64_t> emitted_{0};
    std::mutex emitterMutex_;  // starting and joining the emitter, from any thread
    std::atomic<bool> emitting_{false};
    std::atomic<std::uint64_t> emitterTurns_{0};
    std::thread emitter_;
};

class FakeCaptureService final : public CaptureService {
public:
    FakeCaptureService() = default;
    ~FakeCaptureService() override;

    // What shareableContent() answers (the same lists for every flag combination)...
    ShareableContent content;
    // ...unless this is set: then its answer for the flags of the call, so the lists can follow
    // a fake desktop: service.contentSource = [ws](bool d, bool o) { return ws->shareableContent(d, o); };
    std::function<ShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly)> contentSource;
    // What captureImage() answers when it does not fail; the default is a black image of the
    // configured size.
    std::function<std::shared_ptr<const PixelBuffer>(const ContentFilter&, const StreamConfiguration&)> imageMaker;
    // While set, every stream emits frames at this interval from its start until it stops, as
    // a live stream would.
    std::optional<std::chrono::microseconds> emitEvery;
    // Whether streams tag their frames with what they show (SampleBuffer::contentSerial): a
    // new serial at each start and update that takes effect.
    bool tagsFrames = false;
    // Runs as a stream call takes effect, before its caller hears of it: the moment a real
    // stream may hand over the first frame of what it shows now.
    std::function<void(FakeCaptureStream&, FakeCall)> afterApply;
    // The next call of that kind fails with `error` (queued: several calls fail in turn). A
    // failing makeStream answers null.
    void failNext(FakeCall call, PlatformError error);
    // The next call of that kind waits until release(), which alone decides its outcome.
    // Asynchronous calls only (content, start, updates, stop, image).
    void holdNext(FakeCall call);
    // Answers the oldest held call of that kind with `outcome` (success when ok). False when
    // none is held.
    bool release(FakeCall call, Status outcome = Status::success());
    // Forgets the oldest held call of that kind without answering, as a service that went away
    // would: the waiting task is torn down. False when none is held.
    bool abandon(FakeCall call);
    std::size_t heldCount(FakeCall call) const;

    std::vector<FakeCallRecord> calls() const;
    std::size_t count(FakeCall call) const;
    // Calls of one kind, in order.
    std::vector<FakeCallRecord> callsOf(FakeCall call) const;
    void clearCalls();
    std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;
    std::shared_ptr<FakeCaptureStream> lastStream() const;
    std::shared_ptr<FakeCaptureStream> runningStream() const;  // the one running, if any
    ShareableContent contentFor(bool excludingDesktopWindows, bool onScreenWindowsOnly) const;

    Task<Result<ShareableContent>> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override;
    Task<Result<std::shared_ptr<const PixelBuffer>>> captureImage(ContentFilter filter,
                                                                 StreamConfiguration configuration) override;

private:
    friend class FakeCaptureStream;
    void record(FakeCallRecord record);
    std::optional<PlatformError> takeFailure(FakeCall call);
    bool takeHold(FakeCall call);
    // Waits until the held call is released; gives the outcome the test released it with.
    Future<Status> park(FakeCall call);
    // The earliest parked call of that kind, taken off the list; absent when none waits.
    std::optional<Promise<Status>> takeParked(FakeCall call);

    struct Parked {
        FakeCall call;
        Promise<Status> promise;
    };

    mutable std::mutex mutex_;
    std::vector<FakeCallRecord> calls_;
    std::vector<std::pair<FakeCall, PlatformError>> failures_;
    std::vector<FakeCall> holds_;
    std::deque<Parked> parked_;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
};

}  // namespace panecast
