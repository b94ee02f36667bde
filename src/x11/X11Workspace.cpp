#include "x11/X11Workspace.h"

#include <xcb/xinput.h>

#include <QSocketNotifier>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/Log.h"
#include "desktop/DBusSessionWatcher.h"
#include "desktop/ProcessInfo.h"
#include "x11/XProperties.h"

namespace panecast {

namespace {

const Logger& log() {
    static const Logger logger("com.fernquay.panecast", "x11");
    return logger;
}

// Returns a descriptor, or -1 with errno set. A build without the system call number fails the
// same way as a kernel that refuses the call, so the caller needs one fallback path.
int openPidfd(std::int32_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

// One watched process. With `fd` at -1 there is no notifier, and `startTime` is what tells the
// process from a later one with the same id.
struct X11Workspace::Watch {
    RunningApplication app;
    std::uint64_t startTime = 0;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Watch() {
        // The notifier goes before the descriptor is closed, or the event loop would be left
        // watching a closed or reused number.
        notifier.reset();
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// The user's session bus, only where one is known: asking libdbus for it otherwise can launch a
// private bus that outlives us.
QDBusConnection userSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool known = (address && *address) || (runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0);
    return known ? QDBusConnection::sessionBus() : QDBusConnection(QString());
}

}  // namespace

X11Workspace::X11Workspace(std::shared_ptr<X11WindowServer> windowServer)
    : X11Workspace(std::move(windowServer), userSessionBus(), QDBusConnection::systemBus()) {}

X11Workspace::X11Workspace(std::shared_ptr<X11WindowServer> windowServer, QDBusConnection sessionBus,
                           QDBusConnection systemBus)
    : server_(std::move(windowServer)), x_(server_->connection()), alive_(std::make_shared<bool>(true)) {
    xcb_atom_t activeAtom = x_->atom("_NET_ACTIVE_WINDOW");
    x_->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
    tokens_.push_back(x_->addEventHandler(XCB_PROPERTY_NOTIFY, [this, activeAtom](const xcb_generic_event_t& e) {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        if (p.window == x_->root() && p.atom == activeAtom) activeWindowChanged();
    }));
    tokens_.push_back(server_->observeWindowOwners([this](std::span<const std::int32_t> pids) {
        for (std::int32_t pid : pids) watchProcess(pid);
    }));
    if (auto pid = server_->frontmostApplicationPID()) ourWindowActive_ = *pid == server_->currentProcessID();

    if (x_->extension(&xcb_input_id)) {
        auto v = x_->reply(xcb_input_xi_query_version_reply, xcb_input_xi_query_version(x_->raw(), 2, 2));
        hasXInput2_ = v && v->major_version >= 2;
    }
    if (hasXInput2_) {
        tokens_.push_back(x_->addGenericEventHandler(&xcb_input_id, XCB_INPUT_RAW_MOTION,
                                                     [this](const xcb_generic_event_t&) {
                                                         rawMotionSeen_ = true;
                                                         mouse_();
                                                     }));
    }

    dbus_ = std::make_unique<DBusSessionWatcher>(std::move(sessionBus), std::move(systemBus),
                                                 [this](SessionEvent e) { deliverSession(e); });
}

X11Workspace::~X11Workspace() {
    *alive_ = false;
    if (motionSelected_) {
        // A zero mask withdraws the selection, which belongs to the shared connection and would
        // otherwise outlast this object.
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } none{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
        xcb_input_xi_select_events(x_->raw(), x_->root(), 1, &none.head);
        x_->flush();
    }
}

Subscription X11Workspace::observeApplicationActivation(std::function<void()> handler) {
    return activation_.add(std::move(handler));
}

Subscription X11Workspace::observeApplicationTermination(std::function<void(const RunningApplication&)> handler) {
    return termination_.add(std::move(handler));
}

Subscription X11Workspace::observeSessionEvents(std::function<void(SessionEvent)> handler) {
    return session_.add(std::move(handler));
}

InitialSessionState X11Workspace::initialSessionState() { return dbus_->initialState(); }

void X11Workspace::deliverSession(SessionEvent event) { session_(event); }

// Every change reaches the activation handlers; the session event is sent on the step from not
// ours to ours. Going from another application to our window sends it, going on to a second window
// of ours does not. An unknown owner counts as not ours.
void X11Workspace::activeWindowChanged() {
    std::weak_ptr<bool> alive = alive_;
    activation_();
    if (alive.expired()) return;
    // Our own window becoming active after another's is the application becoming active.
    bool ours = false;
    if (auto pid = server_->frontmostApplicationPID()) ours = *pid == server_->currentProcessID();
    bool became = ours && !ourWindowActive_;
    ourWindowActive_ = ours;
    if (became) session_(SessionEvent::applicationBecameActive);
}

// ---- termination ----

void X11Workspace::watchProcess(std::int32_t pid) {
    if (pid <= 0 || pid == server_->currentProcessID()) return;
    auto it = watches_.find(pid);
    // A pidfd names its process, not the number: it reports the end even if the number is
    // reused afterwards, so a watched id needs no further look (lists come 30 times a second).
    if (it != watches_.end() && it->second->fd >= 0) return;
    auto start = processStartTime(pid);
    if (it != watches_.end()) {
        // Watched through /proc: the same process, or one that took over the id after the end.
        if (start && it->second->startTime == *start) return;
        // The id now belongs to another process, or to none: report the old one first, which also
        // frees the map entry for the new watch.
        processEnded(pid);
    }
    if (!start) return;  // already gone: nothing to watch, and nothing of it was ever reported
    auto w = std::make_unique<Watch>();
    // These details are gathered while the process still exists, because processEnded() hands out
    // this copy after it is gone.
    w->app.processID = pid;
    w->app.bundleIdentifier = processExecutablePath(pid);
    w->app.localizedName = server_->knownApplicationName(pid);
    w->startTime = *start;
    w->fd = openPidfd(pid);
    if (w->fd >= 0) {
        // The descriptor turns readable when the process ends.
        w->notifier = std::make_unique<QSocketNotifier>(w->fd, QSocketNotifier::Read);
        QObject::connect(w->notifier.get(), &QSocketNotifier::activated, w->notifier.get(),
                         [this, pid] { processEnded(pid); });
    } else if (!procPoll_) {
        log().notice(str("pidfd_open failed (errno ", errno, "): checking processes in /proc instead"));
        // One timer serves all processes without a descriptor. It is created at the first failure,
        // so the notice is logged once, and it keeps running afterwards.
        procPoll_ = std::make_unique<QTimer>();
        procPoll_->setInterval(1000);
        QObject::connect(procPoll_.get(), &QTimer::timeout, procPoll_.get(), [this] { pollProcesses(); });
        procPoll_->start();
    }
    // The process may have ended between reading its start time and opening the descriptor;
    // a pidfd of a finished process is readable at once, the poll sees it within a second.
    watches_.emplace(pid, std::move(w));
}

void X11Workspace::pollProcesses() {
    // The ended ids are collected first because processEnded() erases from the map being walked. A
    // start time recorded as 500 and now read as 900 means the id was reused, which counts as an
    // end too.
    std::vector<std::int32_t> ended;
    for (auto& [pid, w] : watches_) {
        if (w->fd >= 0) continue;
        auto start = processStartTime(pid);
        if (!start || *start != w->startTime) ended.push_back(pid);
    }
    for (std::int32_t pid : ended) processEnded(pid);
}

void X11Workspace::processEnded(std::int32_t pid) {
    auto it = watches_.find(pid);
    if (it == watches_.end()) return;
    std::unique_ptr<Watch> w = std::move(it->second);
    // Erased before the handlers run, so a watch reports its end once and a handler finds the id
    // already free.
    watches_.erase(it);
    RunningApplication app = w->app;
    if (w->notifier) {
        // We are inside the notifier's own signal: let the event loop delete it.
        w->notifier->setEnabled(false);
        w->notifier.release()->deleteLater();
    }
    termination_(app);
}

// ---- mouse ----

Subscription X11Workspace::addMouseMovedMonitor(std::function<void()> handler) {
    Subscription inner = mouse_.add(std::move(handler));
    updateMotionSelection();
    std::weak_ptr<bool> alive = alive_;
    // Shared so that copies of the cancelling lambda refer to the same inner subscription.
    auto shared = std::make_shared<Subscription>(std::move(inner));
    return Subscription([this, alive, shared] {
        // Cancelled first, so that updateMotionSelection() sees the list without this handler and
        // stops the motion source after the last one.
        shared->cancel();
        if (!alive.expired()) updateMotionSelection();
    });
}

void X11Workspace::updateMotionSelection() {
    bool wanted = !mouse_.empty();
    if (hasXInput2_ && wanted != motionSelected_) {
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } m{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, wanted ? std::uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_MOTION) : 0u};
        xcb_input_xi_select_events(x_->raw(), x_->root(), 1, &m.head);
        x_->flush();
        motionSelected_ = wanted;
    }
    // Raw motion says nothing of a pointer another client warps (i3 moving it to the output it
    // focuses, xdotool), so a slow look at the position catches those; without
    // XInput2 that look is all there is and runs at frame pace.
    if (wanted && !pointerPoll_) {
        pointerPoll_ = std::make_unique<QTimer>();
        pointerPoll_->setInterval(hasXInput2_ ? 200 : 16);
        auto look = [this] {
            auto p = x_->reply(xcb_query_pointer_reply, xcb_query_pointer(x_->raw(), x_->root()));
            if (!p) return false;
            std::pair<int, int> now{p->root_x, p->root_y};
            bool moved = lastPointer_ && *lastPointer_ != now;
            lastPointer_ = now;
            return moved;
        };
        look();
        rawMotionSeen_ = false;
        QObject::connect(pointerPoll_.get(), &QTimer::timeout, pointerPoll_.get(), [this, look] {
            bool moved = look();
            // Motion already told would only push the debounced recompute further out.
            bool told = std::exchange(rawMotionSeen_, false);
            if (moved && !told) mouse_();
        });
        pointerPoll_->start();
    } else if (!wanted && pointerPoll_) {
        pointerPoll_.reset();
        lastPointer_.reset();
    }
}

}  // namespace panecast
