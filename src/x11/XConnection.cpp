/*
 * Reads X events from one xcb connection and hands them to registered handlers, driven by the Qt
 * event loop or by an owner that calls the dispatch methods itself. Registration and dispatch meet
 * in a registry keyed by a 32-bit number that both sides compute the same way from the event type.
 * Waiting for a reply can move events into xcb's queue, so check() posts a drain afterwards and
 * sync() dispatches at once. The registry and the alive flag sit behind shared pointers, so that
 * tokens and posted calls can tell when the connection is gone.
 */
#include "x11/XConnection.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <array>

#include "support/Log.h"

namespace panecast {

namespace {

const Logger& log() {
    static const Logger logger("com.fernquay.panecast", "x11");
    return logger;
}

// The table covers the core protocol's codes 0 to 17. Extension errors have higher codes and give
// null, and describeXError then prints the number instead.
const char* errorName(std::uint8_t code) {
    static constexpr std::array<const char*, 18> names = {
        "Success",      "BadRequest", "BadValue",    "BadWindow",         "BadPixmap", "BadAtom",
        "BadCursor",    "BadFont",    "BadMatch",    "BadDrawable",       "BadAccess", "BadAlloc",
        "BadColormap",  "BadGC",      "BadIDChoice", "BadName",           "BadLength", "BadImplementation"};
    return code < names.size() ? names[code] : nullptr;
}

// Bit 24 keeps these keys apart from those of core and extension events, which are at most 0x7f.
// Opcode 131 with event type 17 gives 0x01830011.
constexpr std::uint32_t genericKey(std::uint8_t opcode, std::uint16_t eventType) {
    return (1u << 24) | (std::uint32_t(opcode) << 16) | eventType;
}

}  // namespace

std::string describeXError(const xcb_generic_error_t& error) {
    const char* name = errorName(error.error_code);
    std::string text = name ? name : str("X error ", int(error.error_code));
    text += str(" (request ", int(error.major_code), ".", int(error.minor_code));
    char resource[16];
    // The prefix, at most eight hex digits and the NUL take 11 bytes, so the buffer cannot cut the
    // value.
    std::snprintf(resource, sizeof resource, "0x%x", error.resource_id);
    text += str(", resource ", resource, ")");
    return text;
}

PlatformError x11Error(const xcb_generic_error_t& error, std::string_view what) {
    return PlatformError{kX11ErrorDomain, error.error_code, str(what, ": ", describeXError(error))};
}

Result<std::shared_ptr<XConnection>> XConnection::open(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(display, &screenNumber);
    // xcb_connect reports failure through the connection's error state, not by a null pointer, and
    // a failed connection still has to be released with xcb_disconnect.
    if (int err = xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        const char* name = display ? display : std::getenv("DISPLAY");
        return PlatformError{kX11ErrorDomain, err,
                             str("cannot connect to the X server ", name ? name : "(DISPLAY unset)")};
    }
    auto c = std::shared_ptr<XConnection>(new XConnection(conn, screenNumber));
    // screen() and root() dereference screen_ without a test, so a connection lacking its screen
    // must not leave open(). Dropping c here disconnects it.
    if (!c->screen_) return PlatformError{kX11ErrorDomain, -1, "the X server has no such screen"};
    return c;
}

XConnection::XConnection(xcb_connection_t* conn, int screenNumber)
    : conn_(conn), screenNumber_(screenNumber), registry_(std::make_shared<Registry>()),
      aliveFlag_(std::make_shared<bool>(true)) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // A screen number past the end of the list leaves screen_ null, which open() turns into an
    // error.
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber) {
            screen_ = it.data;
            break;
        }
    }
    attachToEventLoop();
}

XConnection::~XConnection() {
    *aliveFlag_ = false;
    // The notifier must go before xcb_disconnect closes the descriptor it watches. It is also the
    // context object of the dispatcher connections, so destroying it ends those as well.
    notifier_.reset();
    xcb_disconnect(conn_);
}

bool XConnection::isBroken() const { return xcb_connection_has_error(conn_) != 0; }

void XConnection::attachToEventLoop() {
    // Without an application (command-line tools, plain tests) the owner pumps events itself.
    if (!QCoreApplication::instance() || notifier_) return;
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(conn_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { dispatchPending(); });
    // A reply read anywhere can leave events in xcb's queue that the socket no longer signals,
    // and requests sent without a reply wait in xcb's buffer: look again and flush whenever the
    // loop wakes up or is about to sleep.
    if (auto* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread())) {
        auto service = [this] {
            dispatchQueued();
            xcb_flush(conn_);
        };
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, notifier_.get(), service);
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, notifier_.get(), service);
    }
}

// The registry owns the entry and the token holds only weak pointers. Cancelling first clears the
// active flag, which stops a runEntries pass already under way from calling the handler, and then
// removes the entry, and its list once that is empty.
Subscription XConnection::addHandler(std::uint32_t key, EventHandler handler) {
    auto entry = std::make_shared<Entry>();
    entry->id = registry_->nextId++;
    entry->handler = std::move(handler);
    registry_->byKey[key].push_back(entry);
    std::weak_ptr<Registry> weakRegistry = registry_;
    std::weak_ptr<Entry> weakEntry = entry;
    return Subscription([weakRegistry, weakEntry, key] {
        auto e = weakEntry.lock();
        if (!e) return;
        e->active = false;
        if (auto reg = weakRegistry.lock()) {
            auto it = reg->byKey.find(key);
            if (it == reg->byKey.end()) return;
            std::erase(it->second, e);
            if (it->second.empty()) reg->byKey.erase(it);
        }
    });
}

Subscription XConnection::addEventHandler(std::uint8_t responseType, EventHandler handler) {
    // The top bit marks events sent by other clients. dispatch() clears it too, so types 28 and
    // 156 both use key 28.
    return addHandler(responseType & 0x7f, std::move(handler));
}

Subscription XConnection::addExtensionEventHandler(xcb_extension_t* ext, std::uint8_t offset, EventHandler handler) {
    auto first = firstEvent(ext);
    if (!first) return {};
    return addHandler(std::uint8_t(*first + offset) & 0x7f, std::move(handler));
}

Subscription XConnection::addGenericEventHandler(xcb_extension_t* ext, std::uint16_t eventType, EventHandler handler) {
    const auto* data = extension(ext);
    if (!data) return {};
    return addHandler(genericKey(data->major_opcode, eventType), std::move(handler));
}

Subscription XConnection::addErrorHandler(std::function<void(const xcb_generic_error_t&)> handler) {
    // xcb delivers errors through the event queue with response type 0, so key 0 belongs to errors
    // alone and the cast back is valid.
    return addHandler(0, [h = std::move(handler)](const xcb_generic_event_t& e) {
        h(reinterpret_cast<const xcb_generic_error_t&>(e));
    });
}

// The copied pointers keep an entry alive while its own handler cancels it. The flag is read just
// before each call, so a handler cancelled by an earlier one is skipped, while one added now waits
// for the next event.
void XConnection::runEntries(const EntryList* list, const xcb_generic_event_t& event) {
    if (!list || list->empty()) return;
    // A snapshot: handlers may register or cancel handlers while they run.
    EntryList snapshot = *list;
    for (auto& e : snapshot) {
        if (e->active) e->handler(event);
    }
}

void XConnection::dispatch(const xcb_generic_event_t& event) {
    std::uint8_t type = event.response_type & 0x7f;
    std::uint32_t key = type;
    if (type == XCB_GE_GENERIC) {
        const auto& ge = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
        // All generic events share one response type, so the key must come from the extension
        // opcode and the event type.
        key = genericKey(ge.extension, ge.event_type);
    }
    auto it = registry_->byKey.find(key);
    if (it == registry_->byKey.end()) return;
    runEntries(&it->second, event);
}

// Logs the break once and switches the notifier off, because a closed socket stays readable and
// would keep waking the loop.
bool XConnection::noteBroken() {
    if (!isBroken()) return false;
    if (!reportedBroken_) {
        reportedBroken_ = true;
        log().error(str("the connection to the X server broke (", xcb_connection_has_error(conn_), ")"));
        if (notifier_) notifier_->setEnabled(false);
    }
    return true;
}

int XConnection::dispatchPending() {
    // Cleared before any handler runs, so that a handler which reads a reply can post another
    // drain.
    drainScheduled_ = false;
    if (noteBroken()) return 0;
    int count = 0;
    // Handlers may destroy the connection's owner; stop at once if they do.
    std::weak_ptr<bool> alive = aliveFlag_;
    while (auto* raw = xcb_poll_for_event(conn_)) {
        XReply<xcb_generic_event_t> event(raw);
        ++count;
        dispatch(*event);
        // Tested before the next poll, since conn_ is a member and is gone once a handler has
        // destroyed the connection.
        if (alive.expired()) return count;
    }
    // A null event means either an empty queue or a broken connection; this tells the two apart.
    noteBroken();
    return count;
}

int XConnection::dispatchQueued() {
    if (noteBroken()) return 0;
    int count = 0;
    std::weak_ptr<bool> alive = aliveFlag_;
    while (auto* raw = xcb_poll_for_queued_event(conn_)) {
        XReply<xcb_generic_event_t> event(raw);
        ++count;
        dispatch(*event);
        if (alive.expired()) return count;
    }
    return count;
}

// Several replies in a row post a single call. It is addressed to the notifier, so Qt drops it if
// the notifier is destroyed first.
void XConnection::scheduleDrain() {
    if (drainScheduled_ || !notifier_) return;
    drainScheduled_ = true;
    std::weak_ptr<bool> alive = aliveFlag_;
    QMetaObject::invokeMethod(
        notifier_.get(),
        [this, alive] {
            if (!alive.expired()) dispatchPending();
        },
        Qt::QueuedConnection);
}

void XConnection::selectRootEvents(std::uint32_t mask) {
    if ((rootEventMask_ | mask) == rootEventMask_) return;
    // Bits are only ever added. With 0x400000 selected, asking for 0x80000 sends 0x480000, and
    // asking for either again sends nothing.
    rootEventMask_ |= mask;
    xcb_change_window_attributes(conn_, root(), XCB_CW_EVENT_MASK, &rootEventMask_);
    xcb_flush(conn_);
}

void XConnection::sync() {
    // The focus itself is not used. The server handles requests in order, so this reply proves
    // that the earlier ones are done.
    XReply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    dispatchPending();
}

const xcb_query_extension_reply_t* XConnection::extension(xcb_extension_t* ext) const {
    const auto* data = xcb_get_extension_data(conn_, ext);
    return data && data->present ? data : nullptr;
}

std::optional<std::uint8_t> XConnection::firstEvent(xcb_extension_t* ext) const {
    const auto* data = extension(ext);
    if (!data) return std::nullopt;
    return data->first_event;
}

xcb_atom_t XConnection::atom(std::string_view name) {
    std::string key(name);
    if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
    auto cookie = xcb_intern_atom(conn_, 0, std::uint16_t(key.size()), key.data());
    auto r = reply(xcb_intern_atom_reply, cookie);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    // A failed request is not cached, so the next call asks the server again.
    if (a != XCB_ATOM_NONE) atoms_.emplace(std::move(key), a);
    return a;
}

void XConnection::internAtoms(std::span<const char* const> names) {
    std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> pending;
    for (const char* n : names) {
        std::string key(n);
        // A name listed twice in one call is requested twice, as the cache fills only in the
        // second loop; emplace then keeps the first result.
        if (atoms_.count(key)) continue;
        auto cookie = xcb_intern_atom(conn_, 0, std::uint16_t(key.size()), key.data());
        pending.emplace_back(std::move(key), cookie);
    }
    for (auto& [key, cookie] : pending) {
        auto r = reply(xcb_intern_atom_reply, cookie);
        if (r && r->atom != XCB_ATOM_NONE) atoms_.emplace(key, r->atom);
    }
}

Status XConnection::check(xcb_void_cookie_t cookie, std::string_view what) {
    XError error(xcb_request_check(conn_, cookie));
    scheduleDrain();
    if (error) return x11Error(*error, what);
    // xcb_request_check returns null both for success and for a lost connection, so no error alone
    // does not prove success.
    if (isBroken()) return PlatformError{kX11ErrorDomain, -1, str(what, ": the connection to the X server broke")};
    return Status::success();
}

}  // namespace panecast
