#include "x11/X11FramePresenter.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/Log.h"
#include "capture/FrameGeometry.h"
#include "capture/FrameScaler.h"
#include "x11/ShmBufferPool.h"
#include "x11/X11CaptureConnection.h"

namespace panecast {

namespace {

const Logger& presenterLog() {
    static const Logger log("com.fernquay.panecast", "frame-presenter");
    return log;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

xcb_render_fixed_t fixed(double v) { return static_cast<xcb_render_fixed_t>(std::lround(v * 65536.0)); }

// Render maps each destination pixel centre through the transform to the source: a pure scale
// by source / destination puts pixel centres onto pixel centres.
xcb_render_transform_t scaleTransform(double sx, double sy) {
    return xcb_render_transform_t{fixed(sx), 0, 0, 0, fixed(sy), 0, 0, 0, fixed(1)};
}

// Frames are compared and redrawn in tiles of this size: large enough that a frame has few
// rectangles to draw, small enough that a small change stays small.
constexpr int kTileWidth = 64, kTileHeight = 16;

// Which tiles of a w x h frame changed, band by band.
struct TileMap {
    int columns = 0;
    int bands = 0;
    std::vector<char> changed;  // bands x columns
    TileMap(int w, int h)
        : columns((w + kTileWidth - 1) / kTileWidth), bands((h + kTileHeight - 1) / kTileHeight),
          changed(static_cast<std::size_t>(columns) * bands) {}
    char& at(int band, int column) { return changed[static_cast<std::size_t>(band) * columns + column]; }
};

// The tiles that `rects` (frame pixels) touch.
void markTouched(TileMap& map, const std::vector<PixelRect>& rects, int w, int h) {
    for (const PixelRect& r : rects) {
        const PixelRect in = r.intersected(PixelRect{0, 0, w, h});
        if (in.isEmpty()) continue;
        for (int b = in.y / kTileHeight; b <= (in.bottom() - 1) / kTileHeight; ++b)
            for (int c = in.x / kTileWidth; c <= (in.right() - 1) / kTileWidth; ++c) map.at(b, c) = 1;
    }
}

// The tiles where `now` differs from `before` (the same size), of those in `only` when given.
// Rows are read in order, and a tile known to differ is not read further in its band.
void markDiffering(TileMap& map, const PixelBuffer& before, const PixelBuffer& now, TileMap* only = nullptr) {
    const int w = now.width(), h = now.height();
    for (int band = 0; band < map.bands; ++band) {
        if (only && std::none_of(only->changed.begin() + static_cast<std::ptrdiff_t>(band) * map.columns,
                                 only->changed.begin() + static_cast<std::ptrdiff_t>(band + 1) * map.columns,
                                 [](char v) { return v != 0; }))
            continue;
        const int top = band * kTileHeight, rows = std::min(kTileHeight, h - top);
        for (int y = top; y < top + rows; ++y) {
            const std::uint8_t* a = before.data() + static_cast<std::size_t>(y) * before.bytesPerRow();
            const std::uint8_t* b = now.data() + static_cast<std::size_t>(y) * now.bytesPerRow();
            for (int c = 0; c < map.columns; ++c) {
                if (map.at(band, c) || (only && !only->at(band, c))) continue;
                const int x = c * kTileWidth;
                const std::size_t bytes = static_cast<std::size_t>(std::min(kTileWidth, w - x)) * 4;
                if (std::memcmp(a + x * 4, b + x * 4, bytes) != 0) map.at(band, c) = 1;
            }
        }
    }
}

// The changed tiles as rectangles: runs of tiles in one band, merged with the same run in the
// band above.
std::vector<PixelRect> changedRects(TileMap& map, int w, int h) {
    std::vector<PixelRect> out;
    std::vector<std::size_t> open, next;  // rectangles that end at the band above, this band
    for (int band = 0; band < map.bands; ++band) {
        const int top = band * kTileHeight, rows = std::min(kTileHeight, h - top);
        next.clear();
        for (int c = 0; c < map.columns;) {
            if (!map.at(band, c)) {
                ++c;
                continue;
            }
            int end = c;
            while (end < map.columns && map.at(band, end)) ++end;
            const PixelRect run{c * kTileWidth, top, std::min(end * kTileWidth, w) - c * kTileWidth, rows};
            auto same = std::find_if(open.begin(), open.end(),
                                     [&](std::size_t i) { return out[i].x == run.x && out[i].width == run.width; });
            if (same != open.end()) {
                out[*same].height += rows;
                next.push_back(*same);
            } else {
                out.push_back(run);
                next.push_back(out.size() - 1);
            }
            c = end;
        }
        open.swap(next);
    }
    return out;
}

int areaOf(const std::vector<PixelRect>& rects) {
    int a = 0;
    for (const PixelRect& r : rects) a += r.width * r.height;
    return a;
}

// How long an attached segment that no frame uses any more stays attached (frames drawn).
constexpr std::uint64_t kIdleSegmentFrames = 240;
constexpr std::size_t kMaxSegments = 16;

}  // namespace

class X11FramePresenter::Worker {
public:
    struct Job {
        xcb_window_t window = 0;
        int width = 0;
        int height = 0;
        std::shared_ptr<const PixelBuffer> pixels;
        std::uint64_t token = 0;
    };

    Worker(std::unique_ptr<X11CaptureConnection> conn, Handlers handlers)
        : conn_(std::move(conn)), handlers_(std::move(handlers)), thread_([this] { run(); }) {}

    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        if (staging_.data) shmdt(staging_.data);
        // The connection's end frees every X resource made on it.
    }

    void present(Job job) {
        std::optional<Job> replaced;
        {
            std::lock_guard lock(mutex_);
            if (pending_) replaced = std::move(pending_);
            pending_ = std::move(job);
        }
        wake_.notify_one();
        if (replaced && replaced->pixels) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            if (handlers_.dropped) handlers_.dropped(replaced->token);
        }
    }

    X11FramePresenter::Statistics statistics() const {
        return X11FramePresenter::Statistics{drawn_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
                                             copied_.load(std::memory_order_relaxed),
                                             toldChanges_.load(std::memory_order_relaxed)};
    }


private:
    // A frame's pixels as the server sees them.
    struct Source {
        int shmid = -1;
        int width = 0;
        int height = 0;
        xcb_shm_seg_t segment = 0;
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        std::uint64_t lastUse = 0;
    };
    struct Staging : Source {
        std::uint8_t* data = nullptr;
    };
    struct Intermediate {
        int width = 0;
        int height = 0;
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
    };

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
                if (stop_) return;
                job = std::move(*pending_);
                pending_.reset();
            }
            if (conn_->isBroken()) continue;
            // A window Qt made anew (a native widget that changed parents) fails the first
            // drawing with its old picture: drawn once more with a new one. A window exposed
            // meanwhile lost part of what was drawn before: drawn whole once more.
            bool shown = false;
            for (int attempt = 0; attempt < 3; ++attempt) {
                drainEvents(false);
                shown = draw(job);
                // Until the server has drawn, it may still read the frame's memory.
                conn_->sync();
                const bool failed = drainEvents(attempt > 0);
                if (!failed && !exposed_) break;
                if (failed) shown = false;
            }
            if (shown && job.pixels)
                shown_ = Shown{job.pixels, job.window, job.width, job.height, lastPath_};
            else
                shown_ = Shown{};
            if (job.pixels) {
                if (shown) {
                    drawn_.fetch_add(1, std::memory_order_relaxed);
                    if (handlers_.drawn) handlers_.drawn(job.token, steadySeconds());
                } else {
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    if (handlers_.dropped) handlers_.dropped(job.token);
                }
            }
        }
    }

    // True when the server refused something; logged once when it is more than a replaced window.
    // Notes an exposure of the window.
    bool drainEvents(bool log) {
        bool failed = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->raw())) {
            XReply<xcb_generic_event_t> event(e);
            if ((event->response_type & 0x7f) == XCB_EXPOSE) exposed_ = true;
            if (event->response_type != 0) continue;
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
            if (log && !loggedError_) {
                presenterLog().notice(str("drawing a frame failed: X error ", int(error->error_code), " on request ",
                                          int(error->major_code), ".", int(error->minor_code)));
                loggedError_ = true;
            }
            failed = true;
        }
        // The window may have gone or been replaced, and its picture with it (the server frees a
        // window's pictures when the window goes): a new one is made next time.
        if (failed) {
            windowPicture_ = 0;
            window_ = 0;
            shown_ = Shown{};
        }
        return failed;
    }

    void forgetWindow() {
        if (windowPicture_) xcb_render_free_picture(conn_->raw(), windowPicture_);
        windowPicture_ = 0;
        window_ = 0;
    }

    bool prepareWindow(xcb_window_t window) {
        if (window == window_ && windowPicture_) return true;
        forgetWindow();
        auto attributes = conn_->reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(conn_->raw(), window));
        if (!attributes) return false;
        const xcb_render_pictformat_t format = conn_->formatForVisual(attributes->visual);
        if (!format) return false;
        windowPicture_ = conn_->newId();
        // IncludeInferiors is not set: child windows above the view keep their own pixels.
        xcb_render_create_picture(conn_->raw(), windowPicture_, window, format, 0, nullptr);
        // Told of exposures on our own connection too: what an exposure lost is drawn again
        // whole, never left to a frame that redraws only what changed.
        const std::uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
        xcb_change_window_attributes(conn_->raw(), window, XCB_CW_EVENT_MASK, &mask);
        window_ = window;
        shown_ = Shown{};
        return true;
    }

    void fill(const PixelRect& r) {
        if (r.width <= 0 || r.height <= 0) return;
        const xcb_rectangle_t rect{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                                   static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)};
        const xcb_render_color_t black{0, 0, 0, 0xffff};
        xcb_render_fill_rectangles(conn_->raw(), XCB_RENDER_PICT_OP_SRC, windowPicture_, black, 1, &rect);
    }

    bool draw(const Job& job) {
        if (job.width <= 0 || job.height <= 0 || job.width > 32767 || job.height > 32767) return false;
        if (!prepareWindow(job.window)) return false;
        const PixelRect whole{0, 0, job.width, job.height};
        const PixelBuffer* pixels = job.pixels.get();
        if (!pixels || pixels->width() <= 0 || pixels->height() <= 0) {
            fill(whole);
            return false;
        }
        const PixelRect fitted = fitted_(pixels->width(), pixels->height(), job.width, job.height);
        // A picture at most half the frame (a 4K screen in a window): the first halving runs on
        // this thread, beside the X server, which would otherwise read the whole large frame
        // alone while it also serves the capture. Smaller steps stay in the server.
        const bool halveHere = pixels->width() >= 2 * fitted.width && pixels->height() >= 2 * fitted.height &&
                               pixels->width() >= 4 && pixels->height() >= 4;
        const auto* shm = dynamic_cast<const ShmPixelBuffer*>(pixels);
        const bool inSegment = shm && shm->sharedMemoryID() >= 0 && pixels->bytesPerRow() == 4 * pixels->width();
        const Path path = halveHere ? Path::halved : inSegment ? Path::segment : Path::copied;

        // What changed since the frame the window shows, when it shows one drawn the same way
        // and nothing exposed it since: only that is drawn. A frame handed over again (a repaint)
        // is drawn whole.
        std::optional<std::vector<PixelRect>> changed;
        const PixelBuffer* before = shown_.pixels.get();
        if (!exposed_ && before && before != pixels && shown_.window == job.window && shown_.width == job.width &&
            shown_.height == job.height && shown_.path == path && before->width() == pixels->width() &&
            before->height() == pixels->height() && before->data() && pixels->data() &&
            before->bytesPerRow() >= 4 * before->width() && pixels->bytesPerRow() >= 4 * pixels->width()) {
            // The capture says where the frame may have changed since the one shown (the server's
            // Damage can name much more than was drawn: the box around all a Render drawing
            // touched), so only there is it compared; without that (another source, frames
            // skipped upstream) everywhere.
            TileMap tiles(pixels->width(), pixels->height());
            const FrameChanges* now = pixels->changes();
            const FrameChanges* then = before->changes();
            auto known = now && then ? now->since(then->serial()) : std::nullopt;
            if (known) {
                TileMap candidates(pixels->width(), pixels->height());
                markTouched(candidates, *known, pixels->width(), pixels->height());
                markDiffering(tiles, *before, *pixels, &candidates);
                toldChanges_.fetch_add(1, std::memory_order_relaxed);
            } else {
                markDiffering(tiles, *before, *pixels);
            }
            changed = changedRects(tiles, pixels->width(), pixels->height());
            // Most of it changed: one pass over the whole is cheaper than many small ones.
            if (areaOf(*changed) * 10 > pixels->width() * pixels->height() * 6) changed.reset();
        }
        exposed_ = false;
        lastPath_ = path;
        if (changed && changed->empty()) return true;  // the window shows it already

        const Source* source = path == Path::halved  ? staged(*pixels, true, changed)
                               : path == Path::copied ? staged(*pixels, false, changed)
                                                      : sourceFor(*pixels);
        if (!source) {
            fill(whole);
            return false;
        }
        xcb_connection_t* c = conn_->raw();
        xcb_render_picture_t picture = source->picture;
        int w = source->width, h = source->height;
        if (w >= 2 * fitted.width && h >= 2 * fitted.height && w >= 4 && h >= 4) changed.reset();
        if (!changed) {
            fill(PixelRect{0, 0, job.width, fitted.y});
            fill(PixelRect{0, fitted.y + fitted.height, job.width, job.height - fitted.y - fitted.height});
            fill(PixelRect{0, fitted.y, fitted.x, fitted.height});
            fill(PixelRect{fitted.x + fitted.width, fitted.y, job.width - fitted.x - fitted.width, fitted.height});
        }
        // Exact halvings first: a bilinear sample between four pixels at 2:1 is their mean.
        for (std::size_t level = 0; w >= 2 * fitted.width && h >= 2 * fitted.height && w >= 4 && h >= 4; ++level) {
            const Intermediate& half = intermediate(level, w / 2, h / 2);
            setScale(picture, 2.0, 2.0);
            xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, 0, half.picture, 0, 0, 0, 0, 0, 0,
                                 static_cast<std::uint16_t>(half.width), static_cast<std::uint16_t>(half.height));
            picture = half.picture;
            w = half.width;
            h = half.height;
        }
        const double sx = double(w) / fitted.width, sy = double(h) / fitted.height;
        setScale(picture, sx, sy);
        if (!changed) {
            xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, 0, windowPicture_, 0, 0, 0, 0,
                                 static_cast<std::int16_t>(fitted.x), static_cast<std::int16_t>(fitted.y),
                                 static_cast<std::uint16_t>(fitted.width), static_cast<std::uint16_t>(fitted.height));
        } else {
            // The frame's changed rectangles (in frame pixels, halved here when the picture is)
            // widened by the filter's reach, in the picture's pixels.
            const int k = path == Path::halved ? 2 : 1;
            for (const PixelRect& r : *changed) {
                const int x0 = std::max(0, static_cast<int>(std::floor((r.x / k - 1) / sx)) - 1);
                const int y0 = std::max(0, static_cast<int>(std::floor((r.y / k - 1) / sy)) - 1);
                const int x1 = std::min(fitted.width, static_cast<int>(std::ceil(((r.right() + k - 1) / k + 1) / sx)) + 1);
                const int y1 = std::min(fitted.height, static_cast<int>(std::ceil(((r.bottom() + k - 1) / k + 1) / sy)) + 1);
                if (x1 <= x0 || y1 <= y0) continue;
                // Each pixel of the window is sampled as in the whole pass: the same picture
                // origin, only a smaller part of the destination.
                xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, 0, windowPicture_, static_cast<std::int16_t>(x0),
                                     static_cast<std::int16_t>(y0), 0, 0, static_cast<std::int16_t>(fitted.x + x0),
                                     static_cast<std::int16_t>(fitted.y + y0), static_cast<std::uint16_t>(x1 - x0),
                                     static_cast<std::uint16_t>(y1 - y0));
            }
        }
        ++frame_;
        evictIdle();
        return true;
    }

    static PixelRect fitted_(int fw, int fh, int bw, int bh) {
        const double scale = std::min(double(bw) / fw, double(bh) / fh);
        const int w = std::clamp(static_cast<int>(std::lround(fw * scale)), 1, bw);
        const int h = std::clamp(static_cast<int>(std::lround(fh * scale)), 1, bh);
        return PixelRect{(bw - w) / 2, (bh - h) / 2, w, h};
    }

    void setScale(xcb_render_picture_t picture, double sx, double sy) {
        const bool identity = sx == 1.0 && sy == 1.0;
        xcb_render_set_picture_transform(conn_->raw(), picture, scaleTransform(sx, sy));
        const char* filter = identity ? "nearest" : "bilinear";
        xcb_render_set_picture_filter(conn_->raw(), picture, static_cast<std::uint16_t>(std::strlen(filter)), filter, 0,
                                      nullptr);
    }

    void makePicture(Source& s) {
        s.picture = conn_->newId();
        // Edge pixels are repeated, so the filter never blends in black at the borders.
        const std::uint32_t repeat = XCB_RENDER_REPEAT_PAD;
        xcb_render_create_picture(conn_->raw(), s.picture, s.pixmap, conn_->rgbFormat(), XCB_RENDER_CP_REPEAT, &repeat);
    }

    // Attached writable: the server refuses pixmaps on read-only segments. Nothing draws into
    // these pixmaps, though.
    bool attach(Source& s, int shmid) {
        s.segment = conn_->newId();
        if (!conn_->check(xcb_shm_attach_checked(conn_->raw(), s.segment, static_cast<std::uint32_t>(shmid), 0),
                          "attach a frame's shared memory")) {
            s.segment = 0;
            return false;
        }
        s.pixmap = conn_->newId();
        if (!conn_->check(xcb_shm_create_pixmap_checked(conn_->raw(), s.pixmap, conn_->root(),
                                                        static_cast<std::uint16_t>(s.width),
                                                        static_cast<std::uint16_t>(s.height), 24, s.segment, 0),
                          "wrap a frame in a pixmap")) {
            s.pixmap = 0;
            xcb_shm_detach(conn_->raw(), s.segment);
            s.segment = 0;
            return false;
        }
        makePicture(s);
        return true;
    }

    void release(Source& s) {
        if (s.picture) xcb_render_free_picture(conn_->raw(), s.picture);
        if (s.pixmap) xcb_free_pixmap(conn_->raw(), s.pixmap);
        if (s.segment) xcb_shm_detach(conn_->raw(), s.segment);
        s.picture = s.pixmap = s.segment = 0;
    }

    const Source* sourceFor(const PixelBuffer& pixels) {
        const int w = pixels.width(), h = pixels.height();
        if (!pixels.data() || w <= 0 || h <= 0 || w > 32767 || h > 32767 || pixels.bytesPerRow() < 4 * w)
            return nullptr;
        const auto* shm = dynamic_cast<const ShmPixelBuffer*>(&pixels);
        const int shmid = shm ? shm->sharedMemoryID() : -1;
        if (shmid >= 0 && pixels.bytesPerRow() == 4 * w) {
            for (Source& s : sources_) {
                if (s.shmid == shmid && s.width == w && s.height == h) {
                    s.lastUse = frame_;
                    return &s;
                }
            }
            Source s;
            s.shmid = shmid;
            s.width = w;
            s.height = h;
            s.lastUse = frame_;
            if (attach(s, shmid)) {
                sources_.push_back(s);
                return &sources_.back();
            }
            // Not attachable here (another user's segment, a refused attach): copied instead.
        }
        return staged(pixels, false, std::nullopt);
    }

    // A frame in memory the server cannot read, or one halved here: copied (or halved) into a
    // segment of our own, reused while the size stays.
    // With `changed`, the segment holds the frame shown before and only those rectangles are
    // copied (or halved) anew.
    const Source* staged(const PixelBuffer& pixels, bool halve, const std::optional<std::vector<PixelRect>>& changed) {
        if (!pixels.data() || pixels.width() > 32767 || pixels.height() > 32767 || pixels.bytesPerRow() < 4 * pixels.width())
            return nullptr;
        const int w = halve ? pixels.width() / 2 : pixels.width(), h = halve ? pixels.height() / 2 : pixels.height();
        if (!staging_.data || staging_.width != w || staging_.height != h) {
            release(staging_);
            if (staging_.data) shmdt(staging_.data);
            staging_ = Staging{};
            const std::size_t size = static_cast<std::size_t>(w) * h * 4;
            const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
            if (id < 0) return nullptr;
            void* addr = shmat(id, nullptr, 0);
            if (addr == reinterpret_cast<void*>(-1)) {
                shmctl(id, IPC_RMID, nullptr);
                return nullptr;
            }
            staging_.width = w;
            staging_.height = h;
            const bool attached = attach(staging_, id);
            shmctl(id, IPC_RMID, nullptr);
            if (!attached) {
                shmdt(addr);
                staging_ = Staging{};
                return nullptr;
            }
            staging_.data = static_cast<std::uint8_t*>(addr);
        }
        const std::size_t row = static_cast<std::size_t>(w) * 4;
        const std::vector<PixelRect> all{PixelRect{0, 0, pixels.width(), pixels.height()}};
        for (const PixelRect& r : changed ? *changed : all) {
            // Tiles start at even pixels, so the halves of a part are the halves of the whole.
            const std::uint8_t* from = pixels.data() + static_cast<std::size_t>(r.y) * pixels.bytesPerRow() +
                                       static_cast<std::size_t>(r.x) * 4;
            if (halve) {
                halveBGRA(from, r.width, r.height, pixels.bytesPerRow(),
                          staging_.data + static_cast<std::size_t>(r.y / 2) * row + static_cast<std::size_t>(r.x / 2) * 4,
                          static_cast<int>(row));
            } else {
                for (int y = 0; y < r.height; ++y)
                    std::memcpy(staging_.data + static_cast<std::size_t>(r.y + y) * row + static_cast<std::size_t>(r.x) * 4,
                                from + static_cast<std::size_t>(y) * pixels.bytesPerRow(), static_cast<std::size_t>(r.width) * 4);
            }
        }
        copied_.fetch_add(1, std::memory_order_relaxed);
        return &staging_;
    }

    const Intermediate& intermediate(std::size_t level, int w, int h) {
        if (intermediates_.size() <= level) intermediates_.resize(level + 1);
        Intermediate& m = intermediates_[level];
        if (m.width != w || m.height != h) {
            if (m.picture) xcb_render_free_picture(conn_->raw(), m.picture);
            if (m.pixmap) xcb_free_pixmap(conn_->raw(), m.pixmap);
            m.width = w;
            m.height = h;
            m.pixmap = conn_->newId();
            xcb_create_pixmap(conn_->raw(), 24, m.pixmap, conn_->root(), static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h));
            m.picture = conn_->newId();
            const std::uint32_t repeat = XCB_RENDER_REPEAT_PAD;
            xcb_render_create_picture(conn_->raw(), m.picture, m.pixmap, conn_->rgbFormat(), XCB_RENDER_CP_REPEAT,
                                      &repeat);
        }
        return m;
    }

    // Segments of a pool that went (a new size, a stream that ended) are let go after a while;
    // holding them would keep their memory alive in the server.
    void evictIdle() {
        const std::uint64_t now = frame_;
        auto idle = [now](const Source& s) { return now - s.lastUse > kIdleSegmentFrames; };
        for (Source& s : sources_)
            if (idle(s)) release(s);
        std::erase_if(sources_, [](const Source& s) { return s.picture == 0; });
        while (sources_.size() > kMaxSegments) {
            auto oldest = std::min_element(sources_.begin(), sources_.end(),
                                           [](const Source& a, const Source& b) { return a.lastUse < b.lastUse; });
            release(*oldest);
            sources_.erase(oldest);
        }
    }

    std::unique_ptr<X11CaptureConnection> conn_;
    Handlers handlers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> pending_;
    bool stop_ = false;
    std::atomic<std::uint64_t> drawn_{0}, dropped_{0}, copied_{0}, toldChanges_{0};

    // The presenter thread's own.
    xcb_window_t window_ = 0;
    xcb_render_picture_t windowPicture_ = 0;
    std::vector<Source> sources_;
    Staging staging_;
    std::vector<Intermediate> intermediates_;
    std::uint64_t frame_ = 0;
    bool loggedError_ = false;
    // How a frame reaches the server: its own segment, copied into ours, or halved into ours.
    enum class Path { segment, copied, halved };
    Path lastPath_ = Path::segment;
    // The frame the window shows, held so its memory is not reused, and how it was drawn.
    struct Shown {
        std::shared_ptr<const PixelBuffer> pixels;
        xcb_window_t window = 0;
        int width = 0;
        int height = 0;
        Path path = Path::segment;
    };
    Shown shown_;
    bool exposed_ = false;

    std::thread thread_;  // last: it starts once everything above exists
};

std::unique_ptr<X11FramePresenter> X11FramePresenter::create(const std::string& display, Handlers handlers) {
    auto conn = X11CaptureConnection::open(display.empty() ? nullptr : display.c_str());
    if (!conn) {
        presenterLog().notice(str("frames are drawn by the client: ", conn.error().message));
        return nullptr;
    }
    if (!conn.value()->extensions().shmSharedPixmaps || !conn.value()->argbFormat()) {
        presenterLog().notice("frames are drawn by the client: the X server has no shared-memory pixmaps");
        return nullptr;
    }
    return std::unique_ptr<X11FramePresenter>(
        new X11FramePresenter(std::make_unique<Worker>(std::move(conn.value()), std::move(handlers))));
}

X11FramePresenter::X11FramePresenter(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
X11FramePresenter::~X11FramePresenter() = default;

FramePresenterFactory X11FramePresenter::factory() {
    return [](Handlers handlers) -> std::unique_ptr<FramePresenter> { return create(std::string(), std::move(handlers)); };
}

void X11FramePresenter::present(std::int64_t windowNumber, int width, int height,
                                std::shared_ptr<const PixelBuffer> pixels, std::uint64_t token) {
    worker_->present(Worker::Job{static_cast<std::uint32_t>(windowNumber), width, height, std::move(pixels), token});
}

X11FramePresenter::Statistics X11FramePresenter::statistics() const { return worker_->statistics(); }

}  // namespace panecast
