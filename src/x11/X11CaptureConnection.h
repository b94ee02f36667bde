#pragma once
// X11CaptureConnection: the private X connection of one capture thread (a stream or the still
// image worker). SHM segments, Composite names, Damage objects and pictures belong to the
// connection that made them, so each capture thread opens its own and never shares it.
//
// Opening it checks the extensions the capture pipeline needs and reads the Render formats once:
// Render and XFixes (regions) are required; Composite, Damage, MIT-SHM, RandR 1.5 and XFixes
// cursor events are used when present.

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "support/PlatformError.h"
#include "x11/XConnection.h"

namespace panecast {

// The error domain of the capture service; codes are X11CaptureError values.
inline constexpr const char* kX11CaptureErrorDomain = "com.fernquay.panecast.capture.x11";

enum class X11CaptureError : std::int64_t {
    connectionFailed = 1,    // the X server is not reachable
    extensionMissing = 2,    // Render, XFixes or Composite is missing
    displayNotFound = 3,     // no monitor has the display number
    windowNotFound = 4,      // no such window, or it is not a capturable top level
    displayRemoved = 5,      // the monitor went away while streaming
    windowDestroyed = 6,     // the window went away while streaming
    bufferFailed = 7,        // no frame memory (shared memory refused)
    connectionLost = 8,      // the connection broke while streaming
    invalidConfiguration = 9,
    captureFailed = 10,      // the X server refused a capture request
    notStarted = 11,         // the stream is not running
    alreadyStarted = 12,
    windowUnmapped = 13,     // the window was minimised or withdrawn while streaming
};

PlatformError captureError(X11CaptureError code, std::string message);

class X11CaptureConnection {
public:
    // Connects to `display` (null: $DISPLAY) and checks the extensions.
    static Result<std::unique_ptr<X11CaptureConnection>> open(const char* display = nullptr);
    ~X11CaptureConnection();
    X11CaptureConnection(const X11CaptureConnection&) = delete;
    X11CaptureConnection& operator=(const X11CaptureConnection&) = delete;

    xcb_connection_t* raw() const { return conn_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    int rootWidth() const { return rootWidth_; }
    int rootHeight() const { return rootHeight_; }
    // The root's size changes with RandR; the owner tells us what the server reported.
    void setRootSize(int width, int height) {
        rootWidth_ = width;
        rootHeight_ = height;
    }
    bool isBroken() const { return xcb_connection_has_error(conn_) != 0; }
    int fileDescriptor() const { return xcb_get_file_descriptor(conn_); }

    // Extension data: first event numbers, presence and versions.
    struct Extensions {
        bool shm = false;
        bool shmSharedPixmaps = false;
        bool composite = false;  // 0.2 or later (NameWindowPixmap)
        bool damage = false;
        bool randr15 = false;    // monitors
        bool shape = false;
        bool xfixesCursor = false;  // XFixes 2+: regions and cursor events
        std::uint8_t damageEvent = 0;
        std::uint8_t randrEvent = 0;
        std::uint8_t xfixesEvent = 0;
        std::uint8_t shapeEvent = 0;
    };
    const Extensions& extensions() const { return ext_; }

    // Render formats: 32-bit ARGB (our frames), 24-bit RGB, and the format of a visual.
    xcb_render_pictformat_t argbFormat() const { return argb32_; }
    xcb_render_pictformat_t rgbFormat() const { return rgb24_; }
    xcb_render_pictformat_t formatForVisual(xcb_visualid_t visual) const;
    // The plain format for a pixmap of `depth` (24 or 32); 0 when the server has none.
    xcb_render_pictformat_t formatForDepth(std::uint8_t depth) const;

    // The atom of `name`, interned once.
    xcb_atom_t atom(std::string_view name);

    template <class R, class C>
    XReply<R> reply(R* (*fn)(xcb_connection_t*, C, xcb_generic_error_t**), C cookie, XError* error = nullptr) {
        xcb_generic_error_t* e = nullptr;
        XReply<R> r(fn(conn_, cookie, &e));
        if (error)
            error->reset(e);
        else
            std::free(e);
        return r;
    }
    // True when `event` is the error of an unchecked request. The first error of each kind (error
    // code and request) on this connection is logged, naming the request; later ones are not, as
    // a window that went away answers every frame's requests with the same error.
    bool noteIfError(const xcb_generic_event_t& event);
    // The request an error answered, as "FreePixmap" or "RENDER 8" ("request 200.3" when unknown).
    std::string requestName(std::uint8_t majorCode, std::uint16_t minorCode) const;
    // Waits for a checked request; the X error as a capture error naming `what`.
    Status check(xcb_void_cookie_t cookie, std::string_view what);
    // Waits until the server has handled every request sent so far.
    bool sync();
    void flush() { xcb_flush(conn_); }
    std::uint32_t newId() { return xcb_generate_id(conn_); }

private:
    X11CaptureConnection(xcb_connection_t* conn, const xcb_screen_t* screen);
    Status initialise();

    xcb_connection_t* conn_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
    int rootWidth_ = 0;
    int rootHeight_ = 0;
    Extensions ext_;
    xcb_render_pictformat_t argb32_ = 0;
    xcb_render_pictformat_t rgb24_ = 0;
    std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> visualFormats_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
    std::set<std::tuple<std::uint8_t, std::uint8_t, std::uint16_t>> loggedErrors_;
};

}  // namespace panecast
