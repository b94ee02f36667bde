/*
 * Opens a private connection to the X server, finds out what its extensions can do and turns
 * request failures into errors or log lines. open() connects, picks the screen and runs
 * initialise(), which must succeed before a caller gets the object. Initialisation sends its
 * questions in batches and then collects the answers, filling the extension flags, the event bases
 * and the picture formats that later lookups use. Failures arrive in two ways: check() waits for
 * the result of one request, while noteIfError() handles errors found among the events.
 */
#include "x11/X11CaptureConnection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb_renderutil.h>
#include <xcb/xfixes.h>

#include <mutex>

#include "support/Log.h"

namespace panecast {

namespace {

const Logger& log() {
    static const Logger logger("com.fernquay.panecast", "capture-connection");
    return logger;
}

// The core requests the capture connections send.
const char* coreRequestName(std::uint8_t major) {
    switch (major) {
        case XCB_CHANGE_WINDOW_ATTRIBUTES: return "ChangeWindowAttributes";
        case XCB_GET_WINDOW_ATTRIBUTES: return "GetWindowAttributes";
        case XCB_GET_GEOMETRY: return "GetGeometry";
        case XCB_QUERY_TREE: return "QueryTree";
        case XCB_INTERN_ATOM: return "InternAtom";
        case XCB_GET_PROPERTY: return "GetProperty";
        case XCB_TRANSLATE_COORDINATES: return "TranslateCoordinates";
        case XCB_QUERY_POINTER: return "QueryPointer";
        case XCB_CREATE_PIXMAP: return "CreatePixmap";
        case XCB_FREE_PIXMAP: return "FreePixmap";
        case XCB_CREATE_GC: return "CreateGC";
        case XCB_FREE_GC: return "FreeGC";
        case XCB_COPY_AREA: return "CopyArea";
        case XCB_GET_IMAGE: return "GetImage";
        // Null tells requestName() to look among the extensions.
        default: return nullptr;
    }
}

}  // namespace

PlatformError captureError(X11CaptureError code, std::string message) {
    return PlatformError{kX11CaptureErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

Result<std::unique_ptr<X11CaptureConnection>> X11CaptureConnection::open(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* conn = nullptr;
    {
        // libXau finds the authority file through a static buffer: connecting from two threads
        // at once can corrupt its name.
        static std::mutex connecting;
        std::lock_guard lock(connecting);
        conn = xcb_connect(display, &screenNumber);
    }
    // xcb_connect returns an object even when it fails, and that object still has to be
    // disconnected.
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        return captureError(X11CaptureError::connectionFailed, "cannot connect to the X server");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Screens can only be reached by stepping through them: display ":0.1" gives screen number 1
    // and so one step. Running out of screens leaves rem at zero.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(conn);
        return captureError(X11CaptureError::connectionFailed, "the X server has no such screen");
    }
    // The object owns the connection from here, so a failed initialise() disconnects through the
    // destructor. The screen data belongs to the connection and stays valid as long as it does.
    std::unique_ptr<X11CaptureConnection> c(new X11CaptureConnection(conn, it.data));
    if (Status s = c->initialise(); !s) return s.error();
    return c;
}

X11CaptureConnection::X11CaptureConnection(xcb_connection_t* conn, const xcb_screen_t* screen)
    : conn_(conn), screen_(screen), rootWidth_(screen->width_in_pixels), rootHeight_(screen->height_in_pixels) {}

X11CaptureConnection::~X11CaptureConnection() { xcb_disconnect(conn_); }

Status X11CaptureConnection::initialise() {
    // Prefetching sends the queries without waiting, so the seven lookups below can share a round
    // trip instead of taking one each.
    xcb_prefetch_extension_data(conn_, &xcb_render_id);
    xcb_prefetch_extension_data(conn_, &xcb_xfixes_id);
    xcb_prefetch_extension_data(conn_, &xcb_composite_id);
    xcb_prefetch_extension_data(conn_, &xcb_damage_id);
    xcb_prefetch_extension_data(conn_, &xcb_shm_id);
    xcb_prefetch_extension_data(conn_, &xcb_randr_id);
    xcb_prefetch_extension_data(conn_, &xcb_shape_id);
    // Gives null for an extension the server does not have, so the pointer doubles as the test for
    // presence.
    auto present = [this](xcb_extension_t* e) -> const xcb_query_extension_reply_t* {
        const auto* d = xcb_get_extension_data(conn_, e);
        return d && d->present ? d : nullptr;
    };
    const auto* render = present(&xcb_render_id);
    const auto* xfixes = present(&xcb_xfixes_id);
    // Only these two are required; a lack of any other extension just leaves its flags unset.
    if (!render || !xfixes) return captureError(X11CaptureError::extensionMissing, "the X server lacks RENDER or XFIXES");
    const auto* composite = present(&xcb_composite_id);
    const auto* damage = present(&xcb_damage_id);
    const auto* shm = present(&xcb_shm_id);
    const auto* randr = present(&xcb_randr_id);
    const auto* shape = present(&xcb_shape_id);

    // Every extension wants its version negotiated before use; ask all at once.
    auto renderV = xcb_render_query_version(conn_, 0, 11);
    auto xfixesV = xcb_xfixes_query_version(conn_, 5, 0);
    auto formatsC = xcb_render_query_pict_formats(conn_);
    // Empty cookies for requests that may not be sent; each is redeemed below only under the same
    // condition that sent it.
    xcb_composite_query_version_cookie_t compositeV{};
    xcb_damage_query_version_cookie_t damageV{};
    xcb_shm_query_version_cookie_t shmV{};
    xcb_randr_query_version_cookie_t randrV{};
    xcb_shape_query_version_cookie_t shapeV{};
    if (composite) compositeV = xcb_composite_query_version(conn_, 0, 4);
    if (damage) damageV = xcb_damage_query_version(conn_, 1, 1);
    if (shm) shmV = xcb_shm_query_version(conn_);
    if (randr) randrV = xcb_randr_query_version(conn_, 1, 5);
    if (shape) shapeV = xcb_shape_query_version(conn_);

    auto rv = reply(xcb_render_query_version_reply, renderV);
    auto xv = reply(xcb_xfixes_query_version_reply, xfixesV);
    auto formats = reply(xcb_render_query_pict_formats_reply, formatsC);
    // Returning with other replies still outstanding is harmless, because open() then closes the
    // whole connection.
    if (!rv || !xv || !formats || xv->major_version < 2)
        return captureError(X11CaptureError::extensionMissing, "RENDER or XFIXES 2 is not usable");
    ext_.xfixesCursor = true;
    // The server assigns event numbers at run time, so an extension's event is recognised by this
    // base plus its own offset.
    ext_.xfixesEvent = xfixes->first_event;
    if (composite) {
        auto v = reply(xcb_composite_query_version_reply, compositeV);
        // Needs at least version 0.2, the first with NameWindowPixmap: 0.4 passes, 0.1 does not.
        ext_.composite = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (damage) {
        auto v = reply(xcb_damage_query_version_reply, damageV);
        ext_.damage = v != nullptr;
        ext_.damageEvent = damage->first_event;
    }
    if (shm) {
        auto v = reply(xcb_shm_query_version_reply, shmV);
        ext_.shm = v != nullptr;
        // Shared pixmaps count only in Z format, where each pixel's bytes lie together, as the
        // frame buffers expect.
        ext_.shmSharedPixmaps = v && v->shared_pixmaps && v->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
    }
    if (randr) {
        auto v = reply(xcb_randr_query_version_reply, randrV);
        // Version 1.5 brought monitor objects; 1.4 leaves the flag false.
        ext_.randr15 = v && (v->major_version > 1 || v->minor_version >= 5);
        ext_.randrEvent = randr->first_event;
    }
    if (shape) {
        auto v = reply(xcb_shape_query_version_reply, shapeV);
        ext_.shape = v != nullptr;
        ext_.shapeEvent = shape->first_event;
    }

    const auto* f = formats.get();
    // The ids are copied out because the found format lies inside the reply, which is freed when
    // this method returns.
    if (auto* a = xcb_render_util_find_standard_format(f, XCB_PICT_STANDARD_ARGB_32)) argb32_ = a->id;
    if (auto* r = xcb_render_util_find_standard_format(f, XCB_PICT_STANDARD_RGB_24)) rgb24_ = r->id;
    if (!argb32_ || !rgb24_) return captureError(X11CaptureError::extensionMissing, "RENDER lacks the 32-bit formats");
    // Formats are listed by screen, then depth, then visual. Flattening them into one map lets
    // formatForVisual() answer without asking the server.
    for (auto s = xcb_render_query_pict_formats_screens_iterator(f); s.rem; xcb_render_pictscreen_next(&s)) {
        for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
            for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
                visualFormats_[v.data->visual] = v.data->format;
        }
    }
    return Status::success();
}

// Zero means the visual has no known picture format, so callers have to test for it before making
// a picture.
xcb_render_pictformat_t X11CaptureConnection::formatForVisual(xcb_visualid_t visual) const {
    auto it = visualFormats_.find(visual);
    return it == visualFormats_.end() ? 0 : it->second;
}

// For drawables known only by depth, such as pixmaps; depths other than 24 and 32 give zero.
xcb_render_pictformat_t X11CaptureConnection::formatForDepth(std::uint8_t depth) const {
    if (depth == 32) return argb32_;
    if (depth == 24) return rgb24_;
    return 0;
}

xcb_atom_t X11CaptureConnection::atom(std::string_view name) {
    std::string key(name);
    // Only the first use of a name costs a round trip.
    if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
    // The 0 is only_if_exists, so a name the server has not seen yet is created.
    auto r = reply(xcb_intern_atom_reply, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(key.size()), key.data()));
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    atoms_[key] = a;
    return a;
}

std::string X11CaptureConnection::requestName(std::uint8_t majorCode, std::uint16_t minorCode) const {
    if (const char* core = coreRequestName(majorCode)) return core;
    static const std::pair<xcb_extension_t*, const char*> extensions[] = {
        {&xcb_render_id, "RENDER"}, {&xcb_xfixes_id, "XFIXES"}, {&xcb_composite_id, "Composite"},
        {&xcb_damage_id, "DAMAGE"}, {&xcb_shm_id, "MIT-SHM"},  {&xcb_randr_id, "RANDR"},
        {&xcb_shape_id, "SHAPE"}};
    // Extension opcodes start at 128 and are handed out by the server at run time, so they are
    // compared with what it reported. A RENDER request with minor code 4 gives "RENDER 4".
    if (majorCode >= 128) {
        for (const auto& [extension, name] : extensions) {
            const auto* d = xcb_get_extension_data(conn_, extension);
            if (d && d->present && d->major_opcode == majorCode) return str(name, " ", minorCode);
        }
    }
    return str("request ", int(majorCode), ".", minorCode);
}

// True means the event was an error and is dealt with, even when it was not logged, so the caller
// should not treat it as an ordinary event.
bool X11CaptureConnection::noteIfError(const xcb_generic_event_t& event) {
    // In the X protocol a response type of 0 marks an error, which makes the cast below valid.
    if (event.response_type != 0) return false;
    const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
    // The insertion succeeds only for a new combination of error, major and minor code, so an
    // error repeated with every frame is logged once.
    if (loggedErrors_.emplace(error.error_code, error.major_code, error.minor_code).second)
        log().notice(str(requestName(error.major_code, error.minor_code), " failed: ", describeXError(error),
                         "; further such errors on this capture connection are not logged"));
    return true;
}

Status X11CaptureConnection::check(xcb_void_cookie_t cookie, std::string_view what) {
    // Waits for the server's verdict. The cookie has to come from a _checked request, otherwise
    // the error goes to the event queue instead of here.
    XError e(xcb_request_check(conn_, cookie));
    if (!e) return Status::success();
    return captureError(X11CaptureError::captureFailed, std::string(what) + ": " + describeXError(*e));
}

bool X11CaptureConnection::sync() {
    // The focus itself is of no interest: the request is a cheap one that has a reply, and the
    // reply shows that everything sent earlier was processed. No reply means the connection is
    // broken.
    auto r = reply(xcb_get_input_focus_reply, xcb_get_input_focus(conn_));
    return r != nullptr;
}

}  // namespace panecast
