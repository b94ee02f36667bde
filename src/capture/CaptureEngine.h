#pragma once
// The one capture stream of the program: configured for a display or a window at the source's
// pixel size, started or retargeted, stopped, and its complete frames handed to the renderer's
// display layer on the sample queue, as they come, never waiting for the main thread.
//
// Start, switch and stop run one at a time on the main thread, in the order they were asked for.
// Frames pass under the generation of the configuration that accepted them; calling start,
// switchSource or stop moves the generation on at once, so from that call on no frame of the
// earlier source reaches the layer, not even one on its way at the time. Where the stream tags
// its frames with what they show (SampleBuffer::contentSerial), the latest frame it handed over
// of the new configuration before that configuration was accepted shows when it is: a source
// that sends a picture only when it changes may send no other for a long time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "capture/CaptureControlling.h"
#include "capture/FrameRendering.h"
#include "platform/CaptureService.h"
#include "platform/WindowServer.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace panecast {

class CaptureEngine final : public CaptureControlling, public std::enable_shared_from_this<CaptureEngine> {
public:
    enum class EngineError { displayNotFound = 0, windowNotFound = 1, streamCreationFailed = 2 };
    // The domain of the platform errors that carry an EngineError; the code is the case's number.
    static constexpr const char* errorDomain = "panecast::CaptureEngine::EngineError";
    static PlatformError makeError(EngineError error);
    // The engine error an error stands for; none for errors of other domains.
    static std::optional<EngineError> engineError(const PlatformError& error);

    // Frame counts since creation, readable from any thread.
    struct FrameCounters {
        std::uint64_t shown = 0;
        std::uint64_t droppedIncomplete = 0;  // invalid buffers and frames not marked complete
        std::uint64_t droppedStale = 0;       // frames of a stream or configuration no longer current
    };

    static constexpr const char* sampleQueueLabel = "com.fernquay.panecast.capture.samples";

    // Made on the main thread; stop callbacks reach it through the main queue current then. The
    // renderer's layer takes frames on the sample queue and flushes on the main thread.
    static std::shared_ptr<CaptureEngine> create(std::shared_ptr<FrameRendering> renderer,
                                                 std::shared_ptr<CaptureService> service,
                                                 std::shared_ptr<WindowServer> windowServer);
    ~CaptureEngine() override;

    // ---- CaptureControlling (main thread) ----
    std::optional<CaptureSource> currentSource() const override { return currentSource_; }
    void setOnUnexpectedStop(std::function<void()> callback) override { onUnexpectedStop_ = std::move(callback); }
    // Clamped to 1...60; used by the next start or retarget.
    void setFrameRate(int fps) override;
    // Windows left out of display captures from the next start or retarget on; a display stream
    // that runs takes a changed set at once (its content filter is updated, nothing is flushed).
    void setExcludedWindowIDs(std::unordered_set<std::uint32_t> windowIDs) override;
    // Both configure the stream for the source (creating and starting one when none is stored,
    // else retargeting it) and give the configured pixel size. On failure a stored stream and
    // currentSource stay as they were.
    Task<Result<Size>> start(CaptureSource source) override;
    Task<Result<Size>> switchSource(CaptureSource source) override;
    // Stops and forgets the stream, clears currentSource and flushes the layer; never fails.
    Task<void> stop() override;

    int frameRate() const { return fps_; }
    const std::unordered_set<std::uint32_t>& excludedWindowIDs() const { return excludedWindowIDs_; }
    bool hasStream() const { return stream_.stream != nullptr; }
    FrameCounters frameCounters() const;
    const std::shared_ptr<SerialQueue>& sampleQueue() const { return sampleQueue_; }

private:
    struct Token {};
    class OperationQueue;
    class Receiver;

public:
    CaptureEngine(Token, std::shared_ptr<FrameRendering> renderer, std::shared_ptr<CaptureService> service,
                  std::shared_ptr<WindowServer> windowServer);

private:
    // A stream the engine holds, with a number that is never reused, so that a late callback
    // about a stream long gone is never taken for one about a newer stream.
    struct HeldStream {
        std::shared_ptr<CaptureStream> stream;
        std::uint64_t serial = 0;
    };

    // The operation queue's turn for a start, switch or stop, asked for in the order the requests
    // come, and the generation the operation configures under once it has it.
    struct RequestTurn;
    static Task<RequestTurn> takeTurn(std::weak_ptr<CaptureEngine> weak);
    static Task<Result<Size>> reconfigure(std::weak_ptr<CaptureEngine> weak, CaptureSource source);
    // What to stream for `source` among `content`, leaving `excluded` out of a display: the
    // filter, and the configuration at the source's bounded pixel size.
    struct StreamPlan {
        ContentFilter filter;
        StreamConfiguration configuration;
        Size pixelSize;
    };
    Result<StreamPlan> planStream(const ShareableContent& content, const CaptureSource& source,
                                  const std::unordered_set<std::uint32_t>& excluded) const;
    static Task<void> stopStream(std::weak_ptr<CaptureEngine> weak);
    static Task<void> applyExclusion(std::weak_ptr<CaptureEngine> weak);

    // The generation an operation configures under once it has its turn.
    std::uint64_t generationForTurn(std::uint64_t request);
    // After a failure that left the stored stream as it was: its frames show again.
    void resumeFrames(std::uint64_t generation);
    void handleUnexpectedStop(std::uint64_t serial, const PlatformError& error);
    void publishHeldStreams();
    double backingScaleForDisplay(std::uint32_t displayID) const;
    double backingScaleAt(const Rect& windowFrame) const;

    const std::shared_ptr<FrameRendering> renderer_;
    const std::shared_ptr<CaptureService> service_;
    const std::shared_ptr<WindowServer> windowServer_;
    const std::shared_ptr<SerialQueue> sampleQueue_;
    const std::shared_ptr<OperationQueue> operations_;
    // The stream output and delegate the service holds (weakly): the part of the engine that
    // runs on other threads. It never holds the engine strongly there.
    std::shared_ptr<Receiver> receiver_;

    // Main thread only.
    HeldStream stream_;
    HeldStream starting_;  // a new stream between its creation and the end of its start
    std::optional<PlatformError> lostStreamError_;  // why the stream of the running operation went away
    std::optional<CaptureSource> currentSource_;
    std::unordered_set<std::uint32_t> excludedWindowIDs_;
    std::unordered_set<std::uint32_t> appliedExclusion_;  // the set the stored stream was last given
    int fps_ = 30;
    std::function<void()> onUnexpectedStop_;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t latestRequest_ = 0;  // numbers the operations in the order they were asked for
    // False once a failed retarget left the stream showing other content than currentSource.
    bool streamShowsCurrentSource_ = true;
};

}  // namespace panecast
