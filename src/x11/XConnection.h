#pragma once
// XConnection: the main thread's own connection to the X server, and the one place that reads
// X events from it.
//
// - Open it once on the main thread with XConnection::open(). While a QCoreApplication exists
//   the connection dispatches itself from Qt's event loop: a QSocketNotifier on the socket reads
//   new events; whenever the loop wakes or is about to sleep, xcb's queue is drained again and
//   the output buffer flushed (reading a reply can pull events into xcb's queue without the
//   socket becoming readable again, and requests without replies wait in the buffer), and a
//   drain is also posted after every reply read through this class. Without an application,
//   call flush() and dispatchPending() yourself.
// - Handlers are registered per event type and called on the main thread in registration order.
//   Core events use their type (XCB_PROPERTY_NOTIFY, XCB_MAPPING_NOTIFY...); extension events
//   use the extension's first event plus the event's offset (addExtensionEventHandler); XInput2
//   and other generic events (XCB_GE_GENERIC) are routed by extension opcode and event type
//   (addGenericEventHandler). X errors of unchecked requests arrive with type 0
//   (addErrorHandler). Handlers may add or remove handlers while they run. The returned token
//   ends the registration; it may outlive the connection.
// - The atom cache interns each name once; internAtoms() interns many in one round trip.
// - Replies are XReply<T>: a unique_ptr that frees with free(). reply() and check() wait for one
//   cookie; send all requests of a query first and read their replies afterwards, so the whole
//   query costs one round trip.
// - Every reply may be missing (the window is gone, the extension is absent): check it.
//
// Other threads (capture) open connections of their own with xcb_connect; they never share
// this one.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/PlatformError.h"
#include "support/Subscription.h"

class QSocketNotifier;

namespace panecast {

struct XFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A reply (or event, or error) owned by the caller, freed with free().
template <class T>
using XReply = std::unique_ptr<T, XFree>;
using XError = XReply<xcb_generic_error_t>;

// The error domain of X protocol failures; the code is the X error code (BadWindow = 3...).
inline constexpr const char* kX11ErrorDomain = "X11";

// A readable description of an X error: "BadWindow (request 20.0, resource 0x400001)".
std::string describeXError(const xcb_generic_error_t& error);
// The PlatformError for an X error, prefixed by what was being done.
PlatformError x11Error(const xcb_generic_error_t& error, std::string_view what);

class XConnection {
public:
    using EventHandler = std::function<void(const xcb_generic_event_t&)>;

    // Connects to `display` (null: $DISPLAY). Fails with a PlatformError when the server is not
    // reachable.
    static Result<std::shared_ptr<XConnection>> open(const char* display = nullptr);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* raw() const { return conn_; }
    // The default screen of the connection and its root window.
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    int screenNumber() const { return screenNumber_; }
    // True once the connection broke (server gone, protocol error); nothing is dispatched then.
    bool isBroken() const;

    // ---- events ----

    // Calls `handler` for every event whose type (sent-event bit cleared) is `responseType`.
    [[nodiscard]] Subscription addEventHandler(std::uint8_t responseType, EventHandler handler);
    // Events of an extension: its first event plus `offset` (XCB_RANDR_SCREEN_CHANGE_NOTIFY...).
    // Inactive token when the server lacks the extension.
    [[nodiscard]] Subscription addExtensionEventHandler(xcb_extension_t* extension, std::uint8_t offset,
                                                        EventHandler handler);
    // Generic events (xcb_ge_generic_event_t) of one extension, by event type
    // (XCB_INPUT_RAW_MOTION...). Inactive token when the server lacks the extension.
    [[nodiscard]] Subscription addGenericEventHandler(xcb_extension_t* extension, std::uint16_t eventType,
                                                      EventHandler handler);
    // X errors of requests whose errors nobody checked.
    [[nodiscard]] Subscription addErrorHandler(std::function<void(const xcb_generic_error_t&)> handler);

    // Starts dispatching from the Qt event loop of this thread. open() does it when a
    // QCoreApplication exists already; call it after creating one otherwise. Repeats are harmless.
    void attachToEventLoop();

    // Adds `mask` (XCB_EVENT_MASK_...) to the core events this connection selects on the root.
    // Use this rather than changing the root's event mask directly: a client has one mask per
    // window, so a plain change would drop what other users of the connection selected.
    void selectRootEvents(std::uint32_t mask);

    // Reads and dispatches every event available now, without waiting. Returns how many.
    int dispatchPending();
    // Dispatches only what xcb has already read (no system call).
    int dispatchQueued();
    // Asks for dispatchPending() soon on the event loop (coalesced); call it after reading
    // replies on raw() directly.
    void scheduleDrain();
    // Flushes, waits until the server has handled every request sent so far, then dispatches
    // what arrived. Mostly for tests and tools.
    void sync();
    void flush() { xcb_flush(conn_); }

    // ---- extensions ----

    // The extension's data (present, major opcode, first event, first error); null when absent.
    const xcb_query_extension_reply_t* extension(xcb_extension_t* extension) const;
    std::optional<std::uint8_t> firstEvent(xcb_extension_t* extension) const;

    // ---- atoms ----

    // The atom of `name`, interned once and cached; XCB_ATOM_NONE when the server refused.
    xcb_atom_t atom(std::string_view name);
    // Interns every name not yet cached in one round trip.
    void internAtoms(std::span<const char* const> names);
    void internAtoms(std::initializer_list<const char*> names) {
        internAtoms(std::span<const char* const>(names.begin(), names.size()));
    }

    // ---- replies and errors ----

    // Waits for the reply of `cookie`; null on failure, the X error in `error` when asked.
    template <class R, class C>
    XReply<R> reply(R* (*fn)(xcb_connection_t*, C, xcb_generic_error_t**), C cookie, XError* error = nullptr) {
        xcb_generic_error_t* e = nullptr;
        XReply<R> r(fn(conn_, cookie, &e));
        if (error)
            error->reset(e);
        else
            std::free(e);
        scheduleDrain();
        return r;
    }
    // Waits for the outcome of a checked request (xcb_..._checked); `what` names it in the error.
    Status check(xcb_void_cookie_t cookie, std::string_view what);

    // Wraps an event the caller got from xcb so it is freed.
    static XReply<xcb_generic_event_t> own(xcb_generic_event_t* e) { return XReply<xcb_generic_event_t>(e); }

private:
    XConnection(xcb_connection_t* conn, int screenNumber);
    bool noteBroken();
    void dispatch(const xcb_generic_event_t& event);

    struct Entry {
        std::uint64_t id = 0;
        bool active = true;
        EventHandler handler;
    };
    using EntryList = std::vector<std::shared_ptr<Entry>>;
    // Shared with the tokens so that a token outliving the connection is harmless.
    struct Registry {
        std::map<std::uint32_t, EntryList> byKey;
        std::uint64_t nextId = 1;
    };
    Subscription addHandler(std::uint32_t key, EventHandler handler);
    static void runEntries(const EntryList* list, const xcb_generic_event_t& event);

    xcb_connection_t* conn_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
    int screenNumber_ = 0;
    std::shared_ptr<Registry> registry_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::uint32_t rootEventMask_ = 0;
    bool drainScheduled_ = false;
    bool reportedBroken_ = false;
    std::shared_ptr<bool> aliveFlag_;
};

}  // namespace panecast
