/*
 * Takes screen pictures and pointer reports from PipeWire and passes them to sinks. connect()
 * starts a thread loop with its core and registry listener; openNode() adds a stream whose
 * callbacks land in PipeWireNode::Impl, where onParamChanged settles format and buffers and
 * onProcess picks the newest picture and holds its buffer. The loop lock guards the node list and
 * each node's held picture, cursor and sinks: PipeWire's callbacks run with it held, other threads
 * take it through LoopLock. Stream, core, registry and terminate() can each end a node, and all go
 * through Impl::end. Each node owns a reference to the remote, so the loop outlives its streams.
 */
#include "wayland/PipeWireRemote.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "support/Log.h"

namespace panecast::wayland {

namespace {

const Logger& pwLog() {
    static const Logger logger("com.fernquay.panecast", "pipewire");
    return logger;
}

// Used for pictures and cursor bitmaps alike. The formats mapped here are the ones openNode
// offers, so a new one has to be added in both places.
std::optional<StreamPixelFormat> fromSpa(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx: return StreamPixelFormat::bgrx;
        case SPA_VIDEO_FORMAT_BGRA: return StreamPixelFormat::bgra;
        case SPA_VIDEO_FORMAT_RGBx: return StreamPixelFormat::rgbx;
        case SPA_VIDEO_FORMAT_RGBA: return StreamPixelFormat::rgba;
        default: return std::nullopt;
    }
}

// Bytes of cursor metadata for a w by h bitmap at four bytes a pixel: 64 by 64 takes the two
// headers plus 64 * 64 * 4 = 16384. Widening before multiplying keeps the product out of int.
constexpr std::size_t cursorMetaSize(int w, int h) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t(w) * std::size_t(h) * 4;
}

// The lock of the remote's loop for the scope.
class LoopLock {
public:
    // The thread loop's lock is recursive, so a sink or callback already running under it can call
    // a method that locks again on the same thread.
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

}  // namespace

PlatformError pipeWireError(PipeWireError error, std::string message) {
    return PlatformError{kPipeWireErrorDomain, static_cast<std::int64_t>(error), std::move(message)};
}

// ---- one node's stream ----

struct PipeWireNode::Impl {
    PipeWireRemote* remote = nullptr;
    std::uint32_t nodeID = 0;
    PipeWireRemote::NodeEvents events;
    pw_stream* stream = nullptr;
    // PipeWire keeps pointers to the hook and the event table, so both live in Impl, whose heap
    // address stays the same until the stream is destroyed.
    spa_hook listener{};
    pw_stream_events streamEvents{};

    // The negotiated picture.
    int width = 0, height = 0;
    // Empty until a format is agreed, and again when the agreed one is unreadable; onProcess
    // accepts no picture while it is empty.
    std::optional<StreamPixelFormat> format;
    // The newest buffer with a picture, held back from the compositor until the next one.
    pw_buffer* held = nullptr;
    // Points into the memory of `held`, so the two are set and cleared together. A null `data` is
    // how the other methods tell that there is no picture.
    PictureView heldPicture;
    // Carried from buffer to buffer: a report that only moves the pointer leaves the image as it
    // was.
    CursorState cursor;
    bool streaming = false;
    bool ended = false;

    // Sinks are changed on the main thread under the loop lock and called on the loop thread.
    std::vector<std::shared_ptr<PictureSink>> sinks;

    // The first reason wins. An error is often followed by an unconnected state or a registry
    // removal, and those later calls return at once, so the owner and the sinks hear of one end
    // only.
    void end(const PlatformError& error) {
        if (ended) return;
        ended = true;
        // An ended stream's buffers are gone with it (or going): never hand one back.
        held = nullptr;
        heldPicture = {};
        if (events.ended) events.ended(error);
        // A sink may detach itself while it is told.
        auto told = sinks;
        // The copy also holds a reference to each sink, so one that is detached during the loop
        // stays alive until the loop is over.
        for (auto& sink : told) sink->ended(error);
    }

    void onStateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
        // Pausing is not an end: a paused stream keeps its held picture and can go on later.
        if (state == PW_STREAM_STATE_STREAMING) streaming = true;
        if (state == PW_STREAM_STATE_ERROR) {
            end(pipeWireError(PipeWireError::streamFailed, error ? error : "stream error"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
            end(pipeWireError(PipeWireError::streamEnded, "the stream's node went away"));
        }
    }

    void onParamChanged(std::uint32_t id, const spa_pod* param) {
        // A null param means the format was cleared; the last size and format stay until a new one
        // arrives.
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        format = fromSpa(info.format);
        width = int(info.size.width);
        height = int(info.size.height);
        if (!format) {
            end(pipeWireError(PipeWireError::streamFailed, "the stream offered no pixel format we read"));
            return;
        }
        // The held picture has the former size and format, and its buffer belongs to the set about
        // to be replaced. Until the next picture comes, withPicture returns false.
        releaseHeld();
        // The pods are built inside this stack buffer and `params` only points into it, so it has
        // to last until pw_stream_update_params returns.
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[3];
        // Asks for 8 buffers and accepts 2 to 16. One may be out of circulation as `held`, so a
        // single buffer would leave the compositor nothing to fill. Only memory the CPU can read
        // is accepted, since sinks read the pixels directly.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // The size is a range because the pointer's dimensions are not known yet; a bitmap larger
        // than the agreed space cannot be sent.
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                     int(cursorMetaSize(kMaximumCursorSize, kMaximumCursorSize)))));
        pw_stream_update_params(stream, params, 3);
    }

    // Hands the buffer back to the compositor, which may overwrite it from then on, so the view is
    // cleared in the same step.
    void releaseHeld() {
        if (held) pw_stream_queue_buffer(stream, held);
        held = nullptr;
        heldPicture = {};
    }

    // Reads the cursor metadata of `b`; true when it said something about the pointer.
    bool readCursor(spa_buffer* b) {
        auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(b, SPA_META_Cursor));
        if (!meta || meta->size < sizeof(spa_meta_cursor)) return false;
        auto* c = static_cast<spa_meta_cursor*>(meta->data);
        if (!spa_meta_cursor_is_valid(c)) {
            // The pointer is not on this stream. Its image is kept, so it can be drawn again if
            // the next report gives just a position.
            cursor.position.reset();
            return true;
        }
        cursor.position = Point{double(c->position.x), double(c->position.y)};
        // An offset of 0 means that no new bitmap came along and the last image still holds. Any
        // other offset must lie past the cursor header and leave room for the bitmap header within
        // the metadata.
        if (c->bitmap_offset >= sizeof(spa_meta_cursor) && c->bitmap_offset + sizeof(spa_meta_bitmap) <= meta->size) {
            auto* bitmap = reinterpret_cast<spa_meta_bitmap*>(static_cast<std::uint8_t*>(meta->data) + c->bitmap_offset);
            // The bitmap's own offset counts from its header, so the space to check against is
            // what remains from there to the end of the metadata.
            const std::size_t bitmapBytes = meta->size - c->bitmap_offset;
            auto f = fromSpa(bitmap->format);
            if (bitmap->offset == 0) {
                cursor.image.reset();  // an invisible pointer
            } else if (f && cursorBitmapFits(bitmap->offset, int(bitmap->size.width), int(bitmap->size.height),
                                             bitmap->stride, bitmapBytes)) {
                // Each new shape gets its own object and the old one is not written to, so a sink
                // that kept the earlier pointer still sees the earlier shape.
                auto image = std::make_shared<CursorImage>();
                image->width = int(bitmap->size.width);
                image->height = int(bitmap->size.height);
                image->hotspot = Point{double(c->hotspot.x), double(c->hotspot.y)};
                // Rows are packed here, unlike in the source: a 24 by 24 image takes 24 * 24 * 4 =
                // 2304 bytes with 96 to a row, whatever stride the bitmap has.
                image->pixels.resize(std::size_t(image->width) * image->height * 4);
                const auto* source = reinterpret_cast<const std::uint8_t*>(bitmap) + bitmap->offset;
                convertToBGRA(*f, source, std::size_t(bitmap->stride), image->width, image->height,
                              image->pixels.data(), std::size_t(image->width) * 4);
                // The conversion made it opaque; the bitmap's own alpha is what shapes the pointer.
                if (*f == StreamPixelFormat::bgra || *f == StreamPixelFormat::rgba) {
                    // Alpha is byte 3 in both BGRA and RGBA, so one loop serves both. For x = 2, y
                    // = 1, width 24 and a source stride of 128, it copies byte 128 + 8 + 3 = 139
                    // to byte (24 + 2) * 4 + 3 = 107.
                    for (int y = 0; y < image->height; ++y)
                        for (int x = 0; x < image->width; ++x)
                            image->pixels[(std::size_t(y) * image->width + x) * 4 + 3] =
                                source[std::size_t(y) * bitmap->stride + std::size_t(x) * 4 + 3];
                }
                cursor.image = std::move(image);
            }
        }
        return true;
    }

    void onProcess() {
        // Take every queued buffer: the newest picture wins, each cursor report counts.
        pw_buffer* newestPicture = nullptr;
        bool cursorReported = false;
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
            spa_buffer* buf = b->buffer;
            // readCursor has to stand on the left: with the operands swapped, the first report
            // would short-circuit the rest and later buffers' positions would be skipped.
            cursorReported = readCursor(buf) || cursorReported;
            bool hasPicture = false;
            if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
                const spa_chunk* chunk = buf->datas[0].chunk;
                auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
                const bool corrupted = (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
                                       (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED));
                // A chunk of size 0 brings no picture, though its cursor metadata has been read
                // above. The fit check uses the agreed size and the buffer's real capacity, so
                // that reading the rows later stays within the mapped memory.
                hasPicture = chunk->size > 0 && !corrupted && format &&
                             pictureFits(width, height, chunk->stride, chunk->offset, buf->datas[0].maxsize);
            }
            if (hasPicture) {
                // An older picture from the same round goes straight back. Every dequeued buffer
                // is either queued again or kept as the newest; one that was forgotten would be
                // lost to the pool.
                if (newestPicture) pw_stream_queue_buffer(stream, newestPicture);
                newestPicture = b;
            } else {
                pw_stream_queue_buffer(stream, b);
            }
        }
        // Called once a round with the final position, after all the buffers are read; no value
        // means that the pointer is not on the stream.
        if (cursorReported && events.cursor) events.cursor(cursor.position);
        if (newestPicture) {
            // The former picture is let go only now that another has arrived, so a sink attached
            // between frames still gets one.
            releaseHeld();
            held = newestPicture;
            spa_data& d = held->buffer->datas[0];
            // The picture starts at the chunk's offset, not always at the start of the memory, and
            // the chunk's stride is used because rows can be longer than width * 4.
            heldPicture.data = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
            heldPicture.width = width;
            heldPicture.height = height;
            heldPicture.stride = d.chunk->stride;
            heldPicture.format = *format;
        }
        // A pointer that moved changes what a sink showing it draws, too.
        if ((newestPicture || (cursorReported && cursor.position)) && heldPicture.data) {
            // A copy, because a sink may call removeSink from within its callback and change the
            // list. The last argument lets sinks tell a new picture from a pointer that moved over
            // the old one.
            auto told = sinks;
            for (auto& sink : told) sink->picture(heldPicture, cursor, newestPicture != nullptr);
        }
    }
};

PipeWireNode::PipeWireNode(std::shared_ptr<PipeWireRemote> remote, std::uint32_t nodeID)
    : remote_(std::move(remote)), nodeID_(nodeID), impl_(std::make_unique<Impl>()) {}

PipeWireNode::~PipeWireNode() {
    // Waits for a running callback to finish; the remaining steps then cannot overlap with one.
    // remote_ is released after this body, so the loop is still there when the lock is undone.
    LoopLock lock(remote_->loop_);
    auto& nodes = remote_->nodes_;
    // The remote's list holds bare pointers, so this one must leave before Impl is freed. A node
    // whose opening failed is not in the list, and nothing is erased.
    nodes.erase(std::remove(nodes.begin(), nodes.end(), impl_.get()), nodes.end());
    if (impl_->stream) {
        impl_->releaseHeld();
        // Unhooked before the stream is destroyed; otherwise the state change of the teardown
        // would reach onStateChanged and report an end to the sinks.
        spa_hook_remove(&impl_->listener);
        pw_stream_destroy(impl_->stream);
    }
}

void PipeWireNode::addSink(std::shared_ptr<PictureSink> sink) {
    LoopLock lock(remote_->loop_);
    // A sink that comes too late is told at once, on the calling thread, and not stored, since no
    // later call would reach it.
    if (impl_->ended) {
        sink->ended(pipeWireError(PipeWireError::streamEnded, "the stream's node went away"));
        return;
    }
    // Showing the picture and joining the list happen under one lock, so no frame can slip in
    // between and be missed.
    if (impl_->heldPicture.data) sink->picture(impl_->heldPicture, impl_->cursor, true);
    impl_->sinks.push_back(std::move(sink));
}

void PipeWireNode::removeSink(const PictureSink* sink) {
    LoopLock lock(remote_->loop_);
    auto& sinks = impl_->sinks;
    // Matched by address; a sink that is not attached changes nothing.
    sinks.erase(std::remove_if(sinks.begin(), sinks.end(), [&](const auto& s) { return s.get() == sink; }), sinks.end());
}

bool PipeWireNode::withPicture(const std::function<void(const PictureView&, const CursorState&)>& fn) {
    LoopLock lock(remote_->loop_);
    if (!impl_->heldPicture.data) return false;
    // `fn` holds up the loop, and with it the frames of every node of this remote, for as long as
    // it runs.
    fn(impl_->heldPicture, impl_->cursor);
    return true;
}

void PipeWireNode::terminate(const PlatformError& error) {
    LoopLock lock(remote_->loop_);
    // The sinks are told on the calling thread here, not on PipeWire's.
    impl_->end(error);
}

bool PipeWireNode::hasEnded() const {
    LoopLock lock(remote_->loop_);
    return impl_->ended;
}

// ---- the remote ----

struct PipeWireRemote::CoreListener {
    spa_hook hook{};
    pw_core_events events{};
    PipeWireRemote* remote = nullptr;
};

struct PipeWireRemote::RegistryListener {
    spa_hook hook{};
    pw_registry_events events{};
    PipeWireRemote* remote = nullptr;
};

Result<std::shared_ptr<PipeWireRemote>> PipeWireRemote::connect(int fd) {
    // Library setup is process-wide, so it runs once however many remotes are made.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<PipeWireRemote> r(new PipeWireRemote());
    r->loop_ = pw_thread_loop_new("panecast-pw", nullptr);
    r->context_ = r->loop_ ? pw_context_new(pw_thread_loop_get_loop(r->loop_), nullptr, 0) : nullptr;
    if (!r->context_ || pw_thread_loop_start(r->loop_) < 0) {
        // No PipeWire call has taken the socket yet, so it is closed here. Past this point
        // pw_context_connect_fd owns it, also when it fails.
        if (fd >= 0) ::close(fd);
        return pipeWireError(PipeWireError::connectionFailed, "no PipeWire thread loop");
    }
    // Declared after `r`, so an early return unlocks before the remote's destructor stops the
    // loop; stopping it with the lock held would wait for a thread that cannot go on.
    LoopLock lock(r->loop_);
    r->core_ = fd >= 0 ? pw_context_connect_fd(r->context_, fd, nullptr, 0) : pw_context_connect(r->context_, nullptr, 0);
    if (!r->core_) return pipeWireError(PipeWireError::connectionFailed, "the PipeWire socket refused us");
    r->coreListener_ = std::make_unique<CoreListener>();
    r->coreListener_->remote = r.get();
    r->coreListener_->events.version = PW_VERSION_CORE_EVENTS;
    r->coreListener_->events.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        // Errors about single objects reach the streams that own them; this one is the core's.
        if (id != PW_ID_CORE) return;
        auto* self = static_cast<CoreListener*>(data)->remote;
        pwLog().error(str("PipeWire core error ", res, " ", message ? message : ""));
        for (PipeWireNode::Impl* node : self->nodes_)
            node->end(pipeWireError(PipeWireError::remoteLost, message ? message : "connection lost"));
    };
    // The hook and event table are on the heap with the listener, because PipeWire refers to them
    // until the hook is removed.
    pw_core_add_listener(r->core_, &r->coreListener_->hook, &r->coreListener_->events, r->coreListener_.get());
    // A node the compositor removes (its screen cast ended, say because the portal's backend
    // went away) leaves our stream merely paused, waiting to be linked again: its removal from
    // the registry is what says it is gone.
    r->registry_ = pw_core_get_registry(r->core_, PW_VERSION_REGISTRY, 0);
    if (r->registry_) {
        r->registryListener_ = std::make_unique<RegistryListener>();
        r->registryListener_->remote = r.get();
        r->registryListener_->events.version = PW_VERSION_REGISTRY_EVENTS;
        r->registryListener_->events.global_remove = [](void* data, std::uint32_t id) {
            auto* self = static_cast<RegistryListener*>(data)->remote;
            // A node may end (and leave the list) while it is told.
            auto nodes = self->nodes_;
            // Removals are announced for every object the registry knows, so ids that belong to
            // none of our nodes pass without effect.
            for (PipeWireNode::Impl* node : nodes)
                if (node->nodeID == id) node->end(pipeWireError(PipeWireError::streamEnded, "the stream's node went away"));
        };
        pw_registry_add_listener(r->registry_, &r->registryListener_->hook, &r->registryListener_->events,
                                 r->registryListener_.get());
    }
    return r;
}

PipeWireRemote::~PipeWireRemote() {
    // Stopping joins the loop thread, so the steps below need no lock. They undo connect() from
    // the inside out: listeners, registry, core, context, and the loop last because the rest runs
    // on it. Each is checked for null, as connect() can fail halfway.
    if (loop_) pw_thread_loop_stop(loop_);
    if (coreListener_) spa_hook_remove(&coreListener_->hook);
    if (registryListener_) spa_hook_remove(&registryListener_->hook);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

Result<std::shared_ptr<PipeWireNode>> PipeWireRemote::openNode(std::uint32_t nodeID, NodeEvents events) {
    std::shared_ptr<PipeWireNode> node(new PipeWireNode(shared_from_this(), nodeID));
    PipeWireNode::Impl* impl = node->impl_.get();
    impl->remote = this;
    impl->nodeID = nodeID;
    impl->events = std::move(events);
    // Declared after `node`, so a failed return releases the lock first and the node's destructor
    // then cleans up whatever stream was made.
    LoopLock lock(loop_);
    impl->stream = pw_stream_new(core_, "panecast",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!impl->stream) return pipeWireError(PipeWireError::streamFailed, "no stream");
    impl->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    impl->streamEvents.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
        static_cast<PipeWireNode::Impl*>(data)->onStateChanged(old, state, error);
    };
    impl->streamEvents.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireNode::Impl*>(data)->onParamChanged(id, param);
    };
    impl->streamEvents.process = [](void* data) { static_cast<PipeWireNode::Impl*>(data)->onProcess(); };
    // PipeWire is about to free this buffer. If it is the held one it is forgotten without being
    // queued, since its memory must not be read or handed back any more.
    impl->streamEvents.remove_buffer = [](void* data, pw_buffer* buffer) {
        auto* self = static_cast<PipeWireNode::Impl*>(data);
        if (self->held == buffer) {
            self->held = nullptr;
            self->heldPicture = {};
        }
    };
    // Added before connecting, so that the first state and format events are not missed.
    pw_stream_add_listener(impl->stream, &impl->listener, &impl->streamEvents, impl);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                        maxSize = SPA_RECTANGLE(16384, 16384);
    const spa_fraction defaultRate = SPA_FRACTION(30, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    // In the format choice the first entry is the preferred one and is repeated in the list, hence
    // 5 values for 4 formats. A lowest rate of 0/1 also admits streams that send frames only on
    // change.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    // Mapping the buffers is what gives onProcess an address in datas[0].data. A result of 0 or
    // more only means that connecting began; later failures arrive through onStateChanged.
    const int rc = pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, nodeID,
                                     static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                     params, 1);
    if (rc < 0) return pipeWireError(PipeWireError::streamFailed, str("cannot connect to node ", nodeID, ": ", spa_strerror(rc)));
    // Listed only once connected, and still under the lock, so no core error or registry removal
    // can be handled before the node is in the list.
    nodes_.push_back(impl);
    return node;
}

}  // namespace panecast::wayland
