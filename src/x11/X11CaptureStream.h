#pragma once
// X11CaptureStream: a live capture of one display (minus some windows) or one window, on a
// thread of its own with its own X connection.
//
// - startCapture() starts the thread and answers once the source was found and the frame
//   memory made (or with the error that prevented it). stopCapture() ends the thread and
//   answers after every frame it produced was delivered or dropped, so no frame arrives after it.
// - Frames are paced by FramePacer: at most one per minimum frame interval, only when Damage or
//   the cursor says something changed, always after a start, a retarget or a resize, and at
//   least once a second. Frames that did not change are not sent at all.
// - A frame is read only where the source changed since its buffer was last filled when the
//   content knows where that is (a monitor or a window, from Damage); each frame says where it
//   may differ from the frames delivered before it (PixelBuffer::changes), so a consumer need
//   compare the picture only there.
// - Frames (32-bit BGRA, frame status complete) go to the outputs on the serial queues given to
//   addStreamOutput(), in order. Frames read before a retarget are dropped, not delivered late.
// - A source that goes away (a monitor removed, a window destroyed) or a broken connection stops
//   the stream by itself: the delegate hears of it once, on the first output's queue (after the
//   frames before it), or on the capture thread when there is no output. So does a failure
//   (an exception) on the capture thread, with a captureFailed error naming it.
// - updateContentFilter() and updateConfiguration() apply on the capture thread; a failed
//   update keeps the stream as it was. Before startCapture() they only store the new values.
//
// Create it with std::make_shared (the service does); all methods belong to the main thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaptureService.h"

namespace panecast {

class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
public:
    // `display` is the X display name; empty means $DISPLAY.
    X11CaptureStream(std::string display, ContentFilter filter, StreamConfiguration configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate);
    ~X11CaptureStream() override;  // stops the thread if it still runs

    Status addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> queue) override;
    Task<Status> startCapture() override;
    Task<Status> updateContentFilter(ContentFilter filter) override;
    Task<Status> updateConfiguration(StreamConfiguration configuration) override;
    Task<Status> stopCapture() override;

    // What the thread did so far (benchmarks and tests).
    struct Statistics {
        std::uint64_t delivered = 0;  // frames handed to the outputs
        std::uint64_t skipped = 0;    // ticks where nothing changed
        std::uint64_t dropped = 0;    // frames that could not be read (no free buffer, nothing shown)
        std::uint64_t readInPart = 0;  // frames read only where the source changed
    };
    Statistics statistics() const;
    bool isRunning() const { return running_.load(); }

    // Tests only: runs on the capture thread before each tick of the next start, so a test can
    // make that thread fail. Call before startCapture().
    void setTickProbeForTesting(std::function<void()> probe) { tickProbe_ = std::move(probe); }

    // Whether the service can stream with this configuration.
    static Status validate(const StreamConfiguration& configuration);

private:
    struct Output {
        std::weak_ptr<CaptureStreamOutput> output;
        StreamOutputType type;
        std::shared_ptr<SerialQueue> queue;
    };
    struct Command {
        enum class Kind { filter, configuration, stop } kind = Kind::stop;
        ContentFilter filter;
        StreamConfiguration configuration;
        std::uint64_t generation = 0;
        Promise<Status> done;
    };
    class Worker;

    static Task<Status> start(std::shared_ptr<X11CaptureStream> self);
    static Task<Status> update(std::shared_ptr<X11CaptureStream> self, Command command);
    static Task<Status> stop(std::shared_ptr<X11CaptureStream> self);
    // Queues a command for the thread; false when the thread no longer takes any.
    bool send(Command& command);
    void wake();
    void joinThread();

    std::string display_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    std::function<void()> tickProbe_;

    mutable std::mutex mutex_;  // guards outputs_, commands_, accepting_
    std::vector<Output> outputs_;
    std::deque<Command> commands_;
    bool accepting_ = false;
    int wakeFd_ = -1;

    std::thread thread_;
    std::atomic<bool> running_{false};
    // Bumped on the main thread by every retarget and stop; frames read for an older one are
    // dropped on the sample queue instead of delivered.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> skipped_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> readInPart_{0};
};

}  // namespace panecast
