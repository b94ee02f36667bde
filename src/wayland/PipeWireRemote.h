#pragma once
// PipeWire on the portal's socket: one thread loop and core per ScreenCast session, and one
// stream per granted node that runs for the session's life. A node keeps the newest picture it
// was sent (the compositor sends frames only when something changes, so a capture that starts
// later still has something to show at once) and hands each picture to the sinks attached to
// it, on the PipeWire thread, straight from the shared buffer: a sink copies only what its
// output needs. Cursor metadata is reported separately, also for buffers with no picture.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/Geometry.h"
#include "support/PlatformError.h"
#include "wayland/StreamPixelFormat.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;

namespace panecast::wayland {

inline constexpr const char* kPipeWireErrorDomain = "panecast.PipeWire";
enum class PipeWireError : std::int64_t {
    connectionFailed = 1,  // the portal's socket took no PipeWire core
    streamFailed = 2,      // the stream could not be made or connected
    streamEnded = 3,       // the node went away (the monitor left, the window closed)
    remoteLost = 4,        // the core's connection broke (the session ended)
};
PlatformError pipeWireError(PipeWireError error, std::string message);

// One picture as the stream holds it; valid only during the call it is passed to.
struct PictureView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::int64_t stride = 0;
    StreamPixelFormat format = StreamPixelFormat::bgrx;
};

// The pointer's image from cursor metadata, in BGRA with straight alpha.
struct CursorImage {
    int width = 0, height = 0;
    Point hotspot;
    std::vector<std::uint8_t> pixels;
};

// The pointer as one monitor's stream last said: on it at `position` (relative to the monitor)
// or not on it.
struct CursorState {
    std::optional<Point> position;
    std::shared_ptr<const CursorImage> image;
};

// Receives a node's pictures and end, on the PipeWire thread.
class PictureSink {
public:
    virtual ~PictureSink() = default;
    // `pictureChanged` is false when only the pointer moved.
    virtual void picture(const PictureView& picture, const CursorState& cursor, bool pictureChanged) = 0;
    virtual void ended(const PlatformError& error) = 0;
};

class PipeWireRemote;

class PipeWireNode {
public:
    ~PipeWireNode();
    std::uint32_t nodeID() const { return nodeID_; }

    // Attaches a sink; it is given the newest picture at once (on the calling thread, under the
    // loop lock) when there is one, then every new one. Detaching waits for a running call.
    void addSink(std::shared_ptr<PictureSink> sink);
    void removeSink(const PictureSink* sink);
    // Runs `fn` with the newest picture under the loop lock; false when there is none yet.
    bool withPicture(const std::function<void(const PictureView&, const CursorState&)>& fn);
    bool hasEnded() const;
    // Ends the node now (its session closed before PipeWire said so): the sinks are told.
    void terminate(const PlatformError& error);

    struct Impl;

private:
    friend class PipeWireRemote;
    explicit PipeWireNode(std::shared_ptr<PipeWireRemote> remote, std::uint32_t nodeID);
    std::shared_ptr<PipeWireRemote> remote_;
    std::uint32_t nodeID_;
    std::unique_ptr<Impl> impl_;
};

class PipeWireRemote : public std::enable_shared_from_this<PipeWireRemote> {
public:
    // Takes the socket; starts the thread loop. A socket of -1 connects to the session's own
    // PipeWire daemon instead (for a screencast asked of the compositor directly, as tools do).
    static Result<std::shared_ptr<PipeWireRemote>> connect(int fd);
    ~PipeWireRemote();
    PipeWireRemote(const PipeWireRemote&) = delete;

    struct NodeEvents {
        // The pointer report of each buffer that carries cursor metadata (PipeWire thread).
        std::function<void(std::optional<Point>)> cursor;
        // The node ended (PipeWire thread), once.
        std::function<void(const PlatformError&)> ended;
    };
    // A stream on the node; it runs until the node or the remote ends or the result goes.
    Result<std::shared_ptr<PipeWireNode>> openNode(std::uint32_t nodeID, NodeEvents events);

    pw_thread_loop* loop() const { return loop_; }

private:
    PipeWireRemote() = default;
    struct CoreListener;
    struct RegistryListener;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    std::unique_ptr<CoreListener> coreListener_;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<RegistryListener> registryListener_;
    std::vector<PipeWireNode::Impl*> nodes_;  // under the loop lock
    friend class PipeWireNode;
};

}  // namespace panecast::wayland
