/*
 * Turns portal grants into PipeWire nodes and keeps the lists of monitors and windows that the
 * backend reads. For monitors, control runs from ensureMonitors through openMonitors to the
 * portal's answer in monitorsOpened, and finishOpening then wakes every caller that joined
 * meanwhile. Window requests run side by side, each with its own waiters and session. Node events
 * are posted to the main queue before they touch the lists, and both lists shrink again when a
 * node ends or the desktop closes a session. The callbacks hold the session weakly, so it must be
 * owned by a shared_ptr.
 */
#include "wayland/ScreenCastSession.h"

#include <algorithm>
#include <unistd.h>

#include "support/Log.h"
#include "support/MainQueue.h"
#include "support/StableNumber.h"
#include "wayland/ScreenCastRestoreToken.h"
#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

std::int32_t GrantedWindowOwner::processID() { return static_cast<std::int32_t>(::getpid()); }

namespace {

const Logger& sessionLog() {
    static const Logger logger("com.fernquay.panecast", "screencast");
    return logger;
}

// The returned subscription refers to a list inside the session, so it first checks the session's
// alive marker and leaves the list alone once that is gone. The marker is held weakly, otherwise a
// subscription that outlives the session would keep it from expiring. Ids come from a counter
// shared by both lists and are not reused.
template <class List>
Subscription addHandler(List& list, std::uint64_t& next, std::function<void()> handler, std::weak_ptr<bool> alive) {
    const std::uint64_t id = next++;
    list.emplace_back(id, std::move(handler));
    return Subscription([&list, id, alive] {
        if (alive.expired()) return;
        list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& e) { return e.first == id; }), list.end());
    });
}

template <class List>
void callAll(const List& list) {
    // A handler may unsubscribe while it runs.
    auto copy = list;
    // Since the copy is what runs, a handler removed by an earlier one in the same round is still
    // called once more in that round.
    for (auto& [id, handler] : copy) handler();
}

}  // namespace

// The tasks waiting for the monitors' session to open.
// The tasks waiting for a session to open; an answer that comes before anyone waits is kept.
struct ScreenCastSession::Waiters {
    // Kept after resolving, so a caller that reaches await() late gets the answer without
    // suspending. Absent means that the portal has not answered yet.
    std::optional<Status> result;
    std::vector<Promise<Status>> promises;
    void resolve(const Status& s) {
        // Set before the promises are resolved: an await() started from here on returns at once
        // and does not add to the list being walked.
        result = s;
        for (auto& p : promises) p.resolve(s);
        promises.clear();
    }
};

ScreenCastSession::ScreenCastSession(std::shared_ptr<DefaultsStore> store, PortalCapabilities capabilities,
                                     std::function<std::vector<NamedScreenArea>()> screens)
    : store_(std::move(store)), capabilities_(capabilities), screens_(std::move(screens)) {}

ScreenCastSession::~ScreenCastSession() {
    *alive_ = false;
    // Nodes first: their streams live on the remotes' loops.
    monitorNodes_.clear();
    windows_.clear();
    // Window sessions are closed one by one as well, since each request opened its own.
    if (monitorSession_) portal_.closeSession(monitorSession_->handle);
    for (auto& s : windowSessions_) portal_.closeSession(s.handle);
}

// Takes the waiters by value, so the coroutine keeps them alive while it is suspended, even after
// the session has let go of them.
Task<Status> ScreenCastSession::await(std::shared_ptr<Waiters> waiters) {
    if (waiters->result) co_return *waiters->result;
    Promise<Status> promise;
    // The future is taken first because the promise is then moved into the list.
    auto future = promise.future();
    waiters->promises.push_back(std::move(promise));
    co_return co_await std::move(future);
}

// Answers at once when a session is open, joins an opening already under way, and otherwise
// decides whether one may start. With a usable token it goes ahead even without permission to ask;
// with neither token nor permission it answers cancelled after a refusal and closed in other
// cases.
Task<Status> ScreenCastSession::ensureMonitors() {
    if (monitorSession_) return answerLater(Status::success());
    auto waiters = opening_;
    if (!waiters) {
        // Stopped from the desktop (its sharing indicator): not even the token reopens it until
        // the user starts again.
        if (closed_ && !askingAllowed_)
            return answerLater(Status(portalError(PortalError::closed, "the screen cast was stopped")));
        const auto token = usableRestoreToken(store_->string(kScreenCastRestoreTokenKey));
        if (!token && !askingAllowed_)
            return answerLater(Status(refused_ ? portalError(PortalError::cancelled, "the user refused the screen cast")
                                               : portalError(PortalError::closed, "no screen cast session yet")));
        // opening_ must be set before the portal is asked, so that the answer and later callers
        // find the same waiters. The local pointer keeps them even if finishOpening() has emptied
        // opening_ by the time await() is called.
        waiters = opening_ = std::make_shared<Waiters>();
        openMonitors(token);
    }
    return await(std::move(waiters));
}

void ScreenCastSession::openMonitors(std::optional<std::string> token) {
    ScreenCastRequest request;
    request.sourceTypes = kSourceMonitor;
    request.multiple = true;
    // Metadata comes first because it reports the pointer apart from the picture, which pointer()
    // depends on. With embedded only, the pointer is drawn into the picture; with neither, the
    // mode is 0.
    request.cursorMode = (capabilities_.cursorModes & kCursorMetadata)   ? kCursorMetadata
                         : (capabilities_.cursorModes & kCursorEmbedded) ? kCursorEmbedded
                                                                         : 0;
    // Restore tokens exist from version 4 of the ScreenCast portal, so for an older one neither
    // persistence nor a token is requested.
    request.persist = capabilities_.version >= 4;
    request.restoreToken = request.persist ? token : std::nullopt;
    // Read from the request, not from the argument: a token dropped for an older portal counts as
    // not passed, and the attempt then uses up the permission to ask.
    const bool passedToken = request.restoreToken.has_value();
    closed_ = false;
    // Only a chooser shown now counts as the user's answer; the next start needs a new consent.
    if (!passedToken) askingAllowed_ = false;
    std::weak_ptr<ScreenCastSession> weak = weak_from_this();
    portal_.open(request, [weak, passedToken](Result<ScreenCastGrant> grant) {
        if (auto self = weak.lock()) self->monitorsOpened(std::move(grant), passedToken);
    });
}

// Both outcomes end in finishOpening(), except for a retry, which leaves opening_ in place so that
// the same callers go on waiting for the second answer.
void ScreenCastSession::monitorsOpened(Result<ScreenCastGrant> grant, bool passedToken) {
    if (!grant.ok()) {
        const bool cancelled = grant.error().domain == kPortalErrorDomain &&
                               grant.error().code == std::int64_t(PortalError::cancelled);
        sessionLog().error(str("the monitors' screen cast did not start: ", grant.error()));
        // The failed token is overwritten before a retry, so it is not what the next start passes.
        if (passedToken) store_->setString(kScreenCastRestoreTokenKey, "");
        if (retryWithoutToken(passedToken, cancelled) && askingAllowed_) {
            openMonitors(std::nullopt);
            return;
        }
        // Remembered so that further ensureMonitors() calls report the refusal instead of a
        // session that was never opened. For example, a chooser dismissed without a token ends
        // here, and the next call without allowAsking() answers cancelled.
        if (cancelled) refused_ = true;
        finishOpening(Status(grant.error()));
        return;
    }
    ScreenCastGrant& g = grant.value();
    // The old token is spent either way; never logged, it is a standing permission.
    store_->setString(kScreenCastRestoreTokenKey, tokenToStoreAfterStart(g.restoreToken).value_or(""));
    refused_ = false;
    auto remote = PipeWireRemote::connect(g.pipeWireFd);
    if (!remote.ok()) {
        // The portal session is already running at this point, so it has to be closed here;
        // monitorSession_ is not set yet and nothing else would do it.
        portal_.closeSession(g.sessionHandle);
        finishOpening(Status(remote.error()));
        return;
    }
    // The remote is kept with the handle because the nodes' streams live on its loop.
    monitorSession_ = Session{g.sessionHandle, remote.value()};
    monitors_ = numberMonitors(g.streams, screens_ ? screens_() : std::vector<NamedScreenArea>{});
    std::weak_ptr<ScreenCastSession> weak = weak_from_this();
    for (const auto& m : monitors_) {
        PipeWireRemote::NodeEvents events;
        const std::uint32_t nodeID = m.nodeID;
        events.cursor = [weak, nodeID](std::optional<Point> position) {
            // Only the weak pointer, the node and the position cross to the main queue. The
            // session is locked there, as its lists and the locator belong to the main thread, and
            // handlers run only when the locator reports a change.
            postToMain([weak, nodeID, position] {
                auto self = weak.lock();
                if (self && self->locator_.report(nodeID, position, self->monitors_)) callAll(self->pointerHandlers_);
            });
        };
        events.ended = [weak, nodeID](const PlatformError&) {
            postToMain([weak, nodeID] {
                if (auto self = weak.lock()) self->nodeEnded(nodeID);
            });
        };
        auto node = remote.value()->openNode(m.nodeID, std::move(events));
        // A monitor whose stream did not open stays in monitors_ without a node, so monitorNode()
        // gives null for it while the others work.
        if (node.ok()) monitorNodes_.push_back(node.value());
        else sessionLog().error(str("cannot read monitor stream ", m.nodeID, ": ", node.error()));
    }
    portal_.watchSession(g.sessionHandle, [weak] {
        if (auto self = weak.lock()) self->monitorsClosed();
    });
    std::string names;
    for (const auto& m : monitors_) names += str(" ", m.name.empty() ? "?" : m.name, "=", m.displayNumber);
    logPlain(str("[panecast] ScreenCast: ", monitors_.size(), " monitors", names));
    finishOpening(Status::success());
    announceSources();
}

// opening_ is emptied before the waiters are resolved, so a woken caller that calls
// ensureMonitors() again after a failure starts a new attempt rather than joining the finished
// one.
void ScreenCastSession::finishOpening(Status status) {
    auto waiters = std::move(opening_);
    opening_.reset();
    if (waiters) waiters->resolve(status);
}

void ScreenCastSession::monitorsClosed() {
    // Makes a second call harmless, for instance when nodeEnded() has closed the session and the
    // portal reports the closing too.
    if (!monitorSession_) return;
    logPlain("[panecast] ScreenCast: the monitors' session was closed");
    // The captures showing them end now, with the placeholder; the session is not opened again
    // silently.
    for (auto& node : monitorNodes_) node->terminate(portalError(PortalError::closed, "the screen cast was closed"));
    monitorSession_.reset();
    monitors_.clear();
    monitorNodes_.clear();
    askingAllowed_ = false;
    closed_ = true;
    announceSources();
}

// Drops what the ended node was showing. Example: with two monitors and one window the count
// before is 3; when one monitor ends it is 2, so the observers are told. An event for a node that
// is already gone changes no count and stays silent.
void ScreenCastSession::nodeEnded(std::uint32_t nodeID) {
    locator_.forget(nodeID);
    const auto before = monitors_.size() + windows_.size();
    monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                   [&](const NumberedMonitor& m) { return m.nodeID == nodeID; }),
                    monitors_.end());
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const GrantedWindow& w) { return w.node && w.node->nodeID() == nodeID && w.node->hasEnded(); }),
                   windows_.end());
    // A monitors' session with its last monitor gone is treated like one closed by the desktop.
    // monitorsClosed() announces the change itself, hence the return.
    if (monitorSession_ && monitors_.empty()) {
        portal_.closeSession(monitorSession_->handle);
        monitorsClosed();
        return;
    }
    if (monitors_.size() + windows_.size() != before) announceSources();
}

// Looks the node up through monitors_, so an ended node is no longer handed out although
// monitorNodes_ holds it until the session closes.
std::shared_ptr<PipeWireNode> ScreenCastSession::monitorNode(std::uint32_t displayNumber) const {
    auto m = monitor(displayNumber);
    if (!m) return nullptr;
    for (const auto& n : monitorNodes_)
        if (n->nodeID() == m->nodeID) return n;
    return nullptr;
}

std::optional<NumberedMonitor> ScreenCastSession::monitor(std::uint32_t displayNumber) const {
    for (const auto& m : monitors_)
        if (m.displayNumber == displayNumber) return m;
    return std::nullopt;
}

// The pointer leads into windows_ and is valid only until that list changes, so it must not be
// kept across a suspension or a callback.
const GrantedWindow* ScreenCastSession::window(std::uint32_t windowID) const {
    for (const auto& w : windows_)
        if (w.windowID == windowID) return &w;
    return nullptr;
}

// Does not touch opening_ or the stored token, so it can run while the monitors' session opens and
// several requests can overlap. The portal callback shares ownership of the waiters, which lets it
// answer even when the session is gone.
Task<Status> ScreenCastSession::requestWindows() {
    auto waiters = std::make_shared<Waiters>();
    ScreenCastRequest request;
    request.sourceTypes = kSourceWindow;
    request.multiple = true;
    request.cursorMode = (capabilities_.cursorModes & kCursorEmbedded) ? kCursorEmbedded : 0;
    request.persist = false;
    std::weak_ptr<ScreenCastSession> weak = weak_from_this();
    portal_.open(request, [weak, waiters](Result<ScreenCastGrant> grant) {
        auto self = weak.lock();
        auto resolve = [&](Status s) { waiters->resolve(s); };
        if (!self) return resolve(Status(portalError(PortalError::closed, "gone")));
        if (!grant.ok()) {
            // The user's own cancel needs no word; a chooser that failed or went away does.
            if (grant.error().domain != kPortalErrorDomain || grant.error().code != std::int64_t(PortalError::cancelled))
                sessionLog().error(str("the windows' screen cast did not start: ", grant.error()));
            return resolve(Status(grant.error()));
        }
        auto remote = PipeWireRemote::connect(grant.value().pipeWireFd);
        if (!remote.ok()) {
            self->portal_.closeSession(grant.value().sessionHandle);
            return resolve(Status(remote.error()));
        }
        const QString handle = grant.value().sessionHandle;
        self->windowSessions_.push_back(Session{handle, remote.value()});
        for (const auto& s : grant.value().streams) {
            GrantedWindow w;
            w.nodeID = s.nodeID;
            w.nodeSession = handle;
            w.area = s.area;
            // Node numbers may repeat between sessions, so the portal's handle goes into the text
            // as well: node 42 granted in two sessions gives two different texts to number.
            w.windowID = stableNumber(str("window ", handle.toStdString(), " ", s.nodeID));
            w.title = str(texts::grantedWindowTitle, self->windows_.size() + 1);
            const std::uint32_t nodeID = s.nodeID;
            PipeWireRemote::NodeEvents events;
            events.ended = [weak, nodeID](const PlatformError&) {
                postToMain([weak, nodeID] {
                    if (auto self = weak.lock()) self->nodeEnded(nodeID);
                });
            };
            auto node = remote.value()->openNode(s.nodeID, std::move(events));
            // One window that cannot be opened is left out of the list; the rest of the grant is
            // still used.
            if (!node.ok()) continue;
            w.node = node.value();
            self->windows_.push_back(std::move(w));
        }
        // Closing one window session terminates only the nodes granted under its handle. The list
        // is then swept by ended state, so windows of other sessions that still run stay listed.
        self->portal_.watchSession(handle, [weak, handle] {
            auto self = weak.lock();
            if (!self) return;
            for (auto& w : self->windows_)
                if (w.node && w.nodeSession == handle)
                    w.node->terminate(portalError(PortalError::closed, "the screen cast was closed"));
            self->windows_.erase(std::remove_if(self->windows_.begin(), self->windows_.end(),
                                                [](const GrantedWindow& w) { return !w.node || w.node->hasEnded(); }),
                                 self->windows_.end());
            self->announceSources();
        });
        logPlain(str("[panecast] ScreenCast: ", grant.value().streams.size(), " windows granted"));
        self->announceSources();
        resolve(Status::success());
    });
    return await(waiters);
}

Subscription ScreenCastSession::observePointer(std::function<void()> handler) {
    return addHandler(pointerHandlers_, nextHandler_, std::move(handler), alive_);
}

Subscription ScreenCastSession::observeSources(std::function<void()> handler) {
    return addHandler(sourceHandlers_, nextHandler_, std::move(handler), alive_);
}

// Called after the lists have been changed, so handlers that read monitors() or windows() see the
// new state.
void ScreenCastSession::announceSources() { callAll(sourceHandlers_); }

}  // namespace panecast::wayland
