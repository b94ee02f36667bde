/*
 * Lends out frame buffers that the X server draws into or copies to, and takes them back when the
 * last holder lets go. create() settles on the fastest way of moving pixels that the server
 * accepts; begin() then leases a buffer with a picture to paint on, and finish() makes the painted
 * pixels readable through it. With shared pixmaps each buffer is its own drawing target, so
 * drawingRegion() and filled() track which parts of each are out of date and let a frame repaint
 * just those. In the other two modes all frames are painted on one pixmap and copied out by
 * finish().
 */
#include "x11/ShmBufferPool.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "support/Log.h"

namespace panecast {

// The storage behind one buffer, owned jointly by the pool and by the ShmPixelBuffer that leases
// it, so the pixels stay mapped for a holder that outlives the pool. An X id of 0 means the object
// does not exist and must not be freed.
struct ShmPixelBuffer::Slot {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::uint8_t* data = nullptr;
    bool shared = false;  // a shared-memory segment, else `memory`
    int shmid = -1;
    std::vector<std::uint8_t> memory;
    xcb_shm_seg_t segment = 0;
    xcb_pixmap_t pixmap = 0;  // sharedPixmap mode
    xcb_render_picture_t picture = 0;
    std::atomic<bool> inUse{false};
    // Capture thread only: whether the buffer shows the source as of its last filling, and
    // where the source changed since (server side).
    bool current = false;
    xcb_xfixes_region_t stale = 0;

    ~Slot() {
        // The server's own attachment ends with shm_detach or with the connection; ours here.
        if (shared && data) shmdt(data);
    }
};

ShmPixelBuffer::ShmPixelBuffer(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
// Ending the lease is this one store. Its release order pairs with the acquire loads in begin()
// and held(), so the holder's last accesses to the pixels come before the buffer is painted again.
ShmPixelBuffer::~ShmPixelBuffer() { slot_->inUse.store(false, std::memory_order_release); }
int ShmPixelBuffer::width() const { return slot_->width; }
int ShmPixelBuffer::height() const { return slot_->height; }
int ShmPixelBuffer::bytesPerRow() const { return slot_->stride; }
const std::uint8_t* ShmPixelBuffer::data() const { return slot_->data; }
std::uint8_t* ShmPixelBuffer::mutableData() { return slot_->data; }
int ShmPixelBuffer::sharedMemoryID() const { return slot_->shared ? slot_->shmid : -1; }

namespace {

const char* modeName(ShmBufferPool::Mode m) {
    switch (m) {
        case ShmBufferPool::Mode::sharedPixmap: return "shared-memory pixmaps";
        case ShmBufferPool::Mode::shmImage: return "shared-memory images";
        case ShmBufferPool::Mode::plain: return "plain images (no MIT-SHM)";
    }
    return "?";
}

// Shared by all pools of the process, so the mode is logged when it differs from the last one
// logged, not for each new pool; -1 stands for none logged yet.
std::atomic<int> loggedMode{-1};

}  // namespace

// Tries the modes from the fastest down and keeps the first whose setUp() succeeds. Advertised
// extensions are not proof enough: attaching a segment can still be refused, for instance by a
// server on another machine. If even plain images fail, the error of that last try is returned.
Result<std::unique_ptr<ShmBufferPool>> ShmBufferPool::create(X11CaptureConnection& conn, int width, int height,
                                                             int capacity) {
    // 32767 is the largest signed 16-bit value, so sizes and the rectangles filled() builds inside
    // the frame survive their casts to X's 16-bit fields.
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767)
        return captureError(X11CaptureError::invalidConfiguration,
                            str("frame size ", width, " x ", height, " is not usable"));
    std::vector<Mode> ladder;
    if (conn.extensions().shmSharedPixmaps) ladder.push_back(Mode::sharedPixmap);
    if (conn.extensions().shm) ladder.push_back(Mode::shmImage);
    ladder.push_back(Mode::plain);
    std::optional<PlatformError> last;
    for (Mode m : ladder) {
        // At least two buffers, so that one is left to paint on while another is held or spared by
        // begin().
        std::unique_ptr<ShmBufferPool> pool(new ShmBufferPool(conn, width, height, capacity < 2 ? 2 : capacity, m));
        Status s = pool->setUp();
        if (s) {
            int previous = loggedMode.exchange(static_cast<int>(m));
            if (previous != static_cast<int>(m))
                Logger("com.fernquay.panecast", "capture-stream").notice(str("capture frames use ", modeName(m)));
            return pool;
        }
        last = s.error();
    }
    return *last;
}

ShmBufferPool::ShmBufferPool(X11CaptureConnection& conn, int width, int height, int capacity, Mode mode)
    : conn_(conn), width_(width), height_(height), capacity_(capacity), mode_(mode) {}

// Frees the server's objects only. The client's mapping of a segment goes with its Slot, which a
// buffer still leased keeps alive.
ShmBufferPool::~ShmBufferPool() {
    xcb_connection_t* c = conn_.raw();
    for (auto& slot : slots_) {
        if (slot->picture) xcb_render_free_picture(c, slot->picture);
        if (slot->pixmap) xcb_free_pixmap(c, slot->pixmap);
        if (slot->segment) xcb_shm_detach(c, slot->segment);
        if (slot->stale) xcb_xfixes_destroy_region(c, slot->stale);
    }
    if (picture_) xcb_render_free_picture(c, picture_);
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    xcb_flush(c);
}

Status ShmBufferPool::setUp() {
    if (mode_ != Mode::sharedPixmap) {
        pixmap_ = conn_.newId();
        Status s = conn_.check(xcb_create_pixmap_checked(conn_.raw(), 32, pixmap_, conn_.root(),
                                                         static_cast<std::uint16_t>(width_),
                                                         static_cast<std::uint16_t>(height_)),
                               "create the frame pixmap");
        if (!s) {
            // Zeroed so the destructor does not free a pixmap that was never created.
            pixmap_ = 0;
            return s;
        }
        picture_ = conn_.newId();
        xcb_render_create_picture(conn_.raw(), picture_, pixmap_, conn_.argbFormat(), 0, nullptr);
    }
    // Make the first buffer now, so a refused mode shows at once and the next one is tried.
    auto first = makeSlot();
    if (!first) return first.error();
    slots_.push_back(std::move(first.value()));
    return Status::success();
}

Result<std::shared_ptr<ShmPixelBuffer::Slot>> ShmBufferPool::makeSlot() {
    auto slot = std::make_shared<ShmPixelBuffer::Slot>();
    slot->width = width_;
    slot->height = height_;
    slot->stride = width_ * 4;
    // Widened before multiplying: a 1920 x 1080 frame takes 7680 * 1080 = 8294400 bytes, but the
    // largest size allowed would overflow an int.
    std::size_t size = static_cast<std::size_t>(slot->stride) * static_cast<std::size_t>(height_);
    if (mode_ == Mode::plain) {
        slot->memory.assign(size, 0);
        slot->data = slot->memory.data();
        return slot;
    }
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return captureError(X11CaptureError::bufferFailed, str("shmget of ", size, " bytes failed: ", std::strerror(errno)));
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return captureError(X11CaptureError::bufferFailed, str("shmat failed: ", std::strerror(errno)));
    }
    // Set before the steps that can fail: from here the destructor of Slot unmaps the segment on
    // every early return.
    slot->shared = true;
    slot->shmid = id;
    slot->data = static_cast<std::uint8_t*>(addr);
    slot->segment = conn_.newId();
    Status attached = conn_.check(xcb_shm_attach_checked(conn_.raw(), slot->segment, static_cast<std::uint32_t>(id), 0),
                                  "attach the shared-memory segment");
    // Marked for removal as soon as the server holds it (some kernels refuse to attach a marked
    // segment): from here it lives exactly as long as its attachments, even if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (Status s = attached; !s) {
        slot->segment = 0;
        return captureError(X11CaptureError::bufferFailed, s.error().message);
    }
    if (mode_ == Mode::sharedPixmap) {
        slot->pixmap = conn_.newId();
        Status s = conn_.check(xcb_shm_create_pixmap_checked(conn_.raw(), slot->pixmap, conn_.root(),
                                                             static_cast<std::uint16_t>(width_),
                                                             static_cast<std::uint16_t>(height_), 32, slot->segment, 0),
                               "create a shared-memory pixmap");
        if (!s) {
            slot->pixmap = 0;
            xcb_shm_detach(conn_.raw(), slot->segment);
            slot->segment = 0;
            return captureError(X11CaptureError::bufferFailed, s.error().message);
        }
        slot->picture = conn_.newId();
        xcb_render_create_picture(conn_.raw(), slot->picture, slot->pixmap, conn_.argbFormat(), 0, nullptr);
        // Starts empty, but counts for nothing until filled() sets `current`. Without XFixes it
        // stays 0 and each frame is painted whole.
        if (conn_.extensions().xfixesCursor) {
            slot->stale = conn_.newId();
            xcb_xfixes_create_region(conn_.raw(), slot->stale, 0, nullptr);
        }
    }
    return slot;
}

int ShmBufferPool::held() const {
    int n = 0;
    for (const auto& s : slots_) n += s->inUse.load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

// Takes a free buffer, or makes one while there are fewer than `capacity_`. An empty result with
// `error` untouched means that all usable buffers are out; with `error` set, that a new one could
// not be made.
std::optional<ShmBufferPool::Frame> ShmBufferPool::begin(std::optional<PlatformError>* error, bool sparingLast) {
    std::shared_ptr<ShmPixelBuffer::Slot> chosen;
    for (auto& s : slots_) {
        // Keeps the newest frame intact, so that lastFilledPicture() can still be read while the
        // next one is painted.
        if (sparingLast && s.get() == lastFilled_) continue;
        if (!s->inUse.load(std::memory_order_acquire)) {
            chosen = s;
            break;
        }
    }
    if (!chosen) {
        if (static_cast<int>(slots_.size()) >= capacity_) return std::nullopt;
        auto made = makeSlot();
        if (!made) {
            if (error) *error = made.error();
            return std::nullopt;
        }
        chosen = made.value();
        slots_.push_back(chosen);
    }
    chosen->inUse.store(true, std::memory_order_relaxed);
    if (chosen.get() == lastFilled_) lastFilled_ = nullptr;  // painted over from here
    Frame f;
    // Outside sharedPixmap mode this is the same picture for every frame, so a frame must be
    // finished before the next is painted, or its pixels are lost.
    f.picture = mode_ == Mode::sharedPixmap ? chosen->picture : picture_;
    f.buffer = std::make_shared<ShmPixelBuffer>(std::move(chosen));
    return f;
}

// Adds `changed` to what every other up-to-date buffer has missed, and returns what the chosen one
// must repaint; XCB_NONE means all of it. Say A was filled, then B is drawn with change R2: A's
// region becomes R2. When A is drawn next with change R3, it gets R2 and R3 together. A `changed`
// of XCB_NONE says the change is not known, so the other buffers stop being current and are
// painted whole next time.
xcb_xfixes_region_t ShmBufferPool::drawingRegion(Frame& frame, xcb_xfixes_region_t changed) {
    xcb_connection_t* c = conn_.raw();
    ShmPixelBuffer::Slot* chosen = frame.buffer ? frame.buffer->slot_.get() : nullptr;
    for (auto& s : slots_) {
        if (s.get() == chosen || !s->current) continue;
        if (changed && s->stale)
            xcb_xfixes_union_region(c, s->stale, changed, s->stale);
        else
            s->current = false;
    }
    if (!chosen) return XCB_NONE;
    const bool partial = chosen->current && changed && chosen->stale;
    // Current again only once filled() says it was handed out.
    chosen->current = false;
    if (!partial) return XCB_NONE;
    xcb_xfixes_union_region(c, chosen->stale, changed, chosen->stale);
    return chosen->stale;
}

// Only a shared pixmap keeps its frame on the server; in the other modes the common pixmap is
// painted over by the next one.
xcb_render_picture_t ShmBufferPool::lastFilledPicture() const {
    return mode_ == Mode::sharedPixmap && lastFilled_ ? lastFilled_->picture : 0;
}

// Records that the buffer now matches the source except on `overdrawn`, which becomes its whole
// stale region and is therefore repainted when the buffer is used next. With nothing overdrawn the
// region is emptied.
void ShmBufferPool::filled(const ShmPixelBuffer& buffer, std::optional<PixelRect> overdrawn) {
    ShmPixelBuffer::Slot* slot = buffer.slot_.get();
    lastFilled_ = slot;
    if (mode_ != Mode::sharedPixmap || !slot->stale) return;
    std::vector<xcb_rectangle_t> rects;
    if (overdrawn && !overdrawn->isEmpty())
        rects.push_back(xcb_rectangle_t{static_cast<std::int16_t>(overdrawn->x), static_cast<std::int16_t>(overdrawn->y),
                                        static_cast<std::uint16_t>(overdrawn->width),
                                        static_cast<std::uint16_t>(overdrawn->height)});
    xcb_xfixes_set_region(conn_.raw(), slot->stale, static_cast<std::uint32_t>(rects.size()), rects.data());
    slot->current = true;
}

// Waits until the frame's pixels are in the buffer's memory and hands the lease to the caller;
// `frame` is left without a buffer.
Result<std::shared_ptr<ShmPixelBuffer>> ShmBufferPool::finish(Frame& frame) {
    // An early return below drops the lease, which gives the buffer back.
    auto buffer = std::move(frame.buffer);
    if (!buffer) return captureError(X11CaptureError::captureFailed, "no frame buffer");
    ShmPixelBuffer::Slot* slot = buffer->slot_.get();
    xcb_connection_t* c = conn_.raw();
    switch (mode_) {
        case Mode::sharedPixmap: {
            // The server draws straight into the segment, so there is nothing to copy, but the
            // drawing requests are only queued: the round trip makes sure they were carried out
            // before anyone reads.
            if (!conn_.sync()) return captureError(X11CaptureError::connectionLost, "the X connection broke");
            break;
        }
        case Mode::shmImage: {
            XError e;
            auto r = conn_.reply(xcb_shm_get_image_reply,
                                 xcb_shm_get_image(c, pixmap_, 0, 0, static_cast<std::uint16_t>(width_),
                                                   static_cast<std::uint16_t>(height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                   slot->segment, 0),
                                 &e);
            if (!r)
                return captureError(X11CaptureError::captureFailed,
                                    e ? "read the frame: " + describeXError(*e) : std::string("read the frame"));
            break;
        }
        case Mode::plain: {
            XError e;
            auto r = conn_.reply(xcb_get_image_reply,
                                 xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, 0, 0,
                                               static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_),
                                               ~0u),
                                 &e);
            if (!r)
                return captureError(X11CaptureError::captureFailed,
                                    e ? "read the frame: " + describeXError(*e) : std::string("read the frame"));
            // Bounded by both sizes, so a reply of another length than expected neither overruns
            // the buffer nor is read past its end.
            std::size_t n = std::min<std::size_t>(slot->memory.size(), static_cast<std::size_t>(xcb_get_image_data_length(r.get())));
            std::memcpy(slot->data, xcb_get_image_data(r.get()), n);
            break;
        }
    }
    return buffer;
}

}  // namespace panecast
