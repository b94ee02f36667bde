#pragma once
// What the logic asks of the screen-capture service: shareable content, streams of one display
// (minus some windows) or one window, and still images. Frames are 32-bit BGRA.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/FrameChanges.h"
#include "support/Geometry.h"
#include "support/PlatformError.h"
#include "support/SerialQueue.h"
#include "support/Task.h"

namespace panecast {

struct ShareableDisplay {
    std::uint32_t displayID = 0;
    int width = 0;  // points
    int height = 0;
    friend bool operator==(const ShareableDisplay&, const ShareableDisplay&) = default;
};

struct ShareableApplication {
    std::string bundleIdentifier;
    std::string applicationName;
    std::int32_t processID = 0;
    friend bool operator==(const ShareableApplication&, const ShareableApplication&) = default;
};

struct ShareableWindow {
    std::uint32_t windowID = 0;
    Rect frame;  // window-server space (top-left origin), points
    std::optional<std::string> title;
    std::int64_t windowLayer = 0;
    bool isOnScreen = false;
    std::optional<ShareableApplication> owningApplication;
    friend bool operator==(const ShareableWindow&, const ShareableWindow&) = default;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;  // front to back
};

struct ContentFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    std::uint32_t displayID = 0;                 // display filters
    std::vector<std::uint32_t> excludedWindows;  // display filters, in window-list order
    std::uint32_t windowID = 0;                  // window filters

    static ContentFilter displayExcludingWindows(std::uint32_t display, std::vector<std::uint32_t> windows) {
        return ContentFilter{Kind::display, display, std::move(windows), 0};
    }
    static ContentFilter desktopIndependentWindow(std::uint32_t window) {
        return ContentFilter{Kind::window, 0, {}, window};
    }
    friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

struct StreamConfiguration {
    int width = 0;   // pixels
    int height = 0;
    // Minimum frame interval as value / timescale seconds.
    std::int64_t minimumFrameIntervalValue = 1;
    std::int32_t minimumFrameIntervalTimescale = 30;
    std::uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    int queueDepth = 6;
    std::string colorSpaceName = "sRGB";
    friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// Pixels of one frame: BGRA, rows top to bottom, bytesPerRow >= 4 * width. Immutable once
// handed out; the memory may be recycled after the last reference goes.
class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int bytesPerRow() const = 0;
    virtual const std::uint8_t* data() const = 0;
    // Where this frame differs from the stream's earlier frames; null when the source does not say.
    virtual const FrameChanges* changes() const { return nullptr; }
};

// A pixel buffer in ordinary memory.
class MemoryPixelBuffer final : public PixelBuffer {
public:
    MemoryPixelBuffer(int w, int h) : w_(w), h_(h), bytes_(static_cast<std::size_t>(w) * h * 4) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    int bytesPerRow() const override { return w_ * 4; }
    const std::uint8_t* data() const override { return bytes_.data(); }
    std::uint8_t* mutableData() { return bytes_.data(); }

private:
    int w_, h_;
    std::vector<std::uint8_t> bytes_;
};

using AttachmentValue = std::variant<std::int64_t, double, std::string>;
using SampleAttachments = std::map<std::string, AttachmentValue>;

// Key of the frame status in a frame's first attachment dictionary; 0 means a complete frame.
inline constexpr const char* kFrameInfoStatus = "FrameInfoStatus";
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct SampleBuffer {
    bool isValid = true;
    std::shared_ptr<const PixelBuffer> pixels;
    std::optional<std::vector<SampleAttachments>> attachments;  // absent: none at all
    double captureTime = 0;  // seconds, steady clock, when the pixels were read
    // What of its stream the frame shows: the stream's contentSerial() when it was made, or 0
    // where the stream does not say.
    std::uint64_t contentSerial = 0;
};

enum class StreamOutputType { screen, audio };

class CaptureStream;

// Receives frames on the serial queue given to addStreamOutput().
class CaptureStreamOutput {
public:
    virtual ~CaptureStreamOutput() = default;
    virtual void streamDidOutputSampleBuffer(CaptureStream& stream, SampleBuffer buffer, StreamOutputType type) = 0;
};

// Told when a stream stops by itself; called on a thread of the service's choosing.
class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    virtual void streamDidStopWithError(CaptureStream& stream, const PlatformError& error) = 0;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The output is held weakly; frames are delivered on `queue`, in order.
    virtual Status addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                   std::shared_ptr<SerialQueue> queue) = 0;
    virtual Task<Status> startCapture() = 0;
    virtual Task<Status> updateContentFilter(ContentFilter filter) = 0;
    virtual Task<Status> updateConfiguration(StreamConfiguration configuration) = 0;
    virtual Task<Status> stopCapture() = 0;
    // Main thread: the serial that the frames of its filter and configuration as they are now
    // carry (SampleBuffer::contentSerial), unique in the process; 0 where its frames carry none.
    virtual std::uint64_t contentSerial() const { return 0; }
};

class CaptureService {
public:
    virtual ~CaptureService() = default;
    virtual Task<Result<ShareableContent>> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) = 0;
    // The delegate is held weakly.
    virtual std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                                      std::weak_ptr<CaptureStreamDelegate> delegate) = 0;
    // One frame of the filter's content at the configuration's size.
    virtual Task<Result<std::shared_ptr<const PixelBuffer>>> captureImage(ContentFilter filter,
                                                                         StreamConfiguration configuration) = 0;
};

}  // namespace panecast
