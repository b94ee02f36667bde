/*
 * Answers questions about screens, windows, the pointer and session events by joining two sources,
 * Qt and the portal session. Screen geometry comes from Qt where a GUI application runs and from
 * the session's monitors otherwise; granted windows and the pointer come from the session alone.
 * Screen frames and pointer positions are converted with the height primaryHeight() works out, so
 * both land in one space. The workspace half fans D-Bus events out to its registered handlers and
 * hands pointer observers on to the session.
 */
#include "wayland/WaylandDesktop.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <unistd.h>

#include "desktop/DBusSessionWatcher.h"
#include "desktop/ProcessInfo.h"
#include "support/StableNumber.h"
#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

std::vector<NamedScreenArea> toolkitScreenAreas() {
    std::vector<NamedScreenArea> areas;
    // The cast also yields null when no application object exists, so a tool without a GUI gets an
    // empty list instead of touching QGuiApplication's screens.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return areas;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        areas.push_back({s->name().toStdString(), Rect(g.x(), g.y(), g.width(), g.height())});
    }
    return areas;
}

WaylandWindowServer::WaylandWindowServer(std::shared_ptr<ScreenCastSession> session) : session_(std::move(session)) {}

// The options are ignored, and with nothing granted the result is an empty list, not an absent
// one.
std::optional<WindowList> WaylandWindowServer::windowList(std::uint32_t) {
    WindowList list;
    for (const auto& w : session_->windows()) {
        WindowInfo info;
        info.number = w.windowID;
        info.ownerPID = GrantedWindowOwner::processID();
        info.layer = 0;
        info.alpha = 1.0;
        // Taken as the session gives it, without the conversion screen frames get; a window of
        // unknown area keeps the default bounds.
        if (w.area) info.bounds = *w.area;
        info.name = w.title;
        info.ownerName = texts::grantedWindowOwner;
        info.isOnScreen = true;
        list.push_back(std::move(info));
    }
    return list;
}

std::optional<RunningApplication> WaylandWindowServer::runningApplication(std::int32_t processID) {
    // The windows the portal granted are the only ones listed: their owner is the one asked about.
    if (processID == GrantedWindowOwner::processID())
        return RunningApplication{processID, std::string(GrantedWindowOwner::bundleIdentifier),
                                  std::string(texts::grantedWindowOwner)};
    auto path = processExecutablePath(processID);
    if (!path) return std::nullopt;
    // The executable's path serves as the identifier, the same form mainBundleIdentifier()
    // returns, so the two can be compared.
    return RunningApplication{processID, *path, executableBaseName(*path)};
}

std::int32_t WaylandWindowServer::currentProcessID() { return ::getpid(); }

std::optional<std::string> WaylandWindowServer::mainBundleIdentifier() { return processExecutablePath(::getpid()); }

// The bottom edge of the primary screen in compositor space, not just its height: a primary at y =
// 200 that is 1080 high gives 1280.
double WaylandWindowServer::primaryHeight() {
    auto areas = toolkitScreenAreas();
    if (!areas.empty()) {
        if (auto* primary = QGuiApplication::primaryScreen()) {
            const QRect g = primary->geometry();
            return g.y() + g.height();
        }
    }
    const auto& monitors = session_->monitors();
    if (monitors.empty()) return 0;
    // Without Qt's screens nothing marks a primary, so the monitor at the origin is taken for it,
    // or else the first one listed.
    auto at = std::find_if(monitors.begin(), monitors.end(),
                           [](const NumberedMonitor& m) { return m.area.x == 0 && m.area.y == 0; });
    const auto& m = at != monitors.end() ? *at : monitors.front();
    return m.area.y + m.area.height;
}

std::vector<Screen> WaylandWindowServer::screens() {
    std::vector<Screen> result;
    const double height = primaryHeight();
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QList<QScreen*> list = QGuiApplication::screens();
        // Primary first.
        std::stable_partition(list.begin(), list.end(), [](QScreen* s) { return s == QGuiApplication::primaryScreen(); });
        // The session's numbers where a monitor matches (they resolve a screen shared twice);
        // the name's own number otherwise, which is what the session gives it.
        for (QScreen* s : list) {
            const QRect g = s->geometry(), a = s->availableGeometry();
            Screen screen;
            screen.frame = screenSpaceFromCompositor(Rect(g.x(), g.y(), g.width(), g.height()), height);
            screen.visibleFrame = screenSpaceFromCompositor(Rect(a.x(), a.y(), a.width(), a.height()), height);
            screen.localizedName = s->name().toStdString();
            screen.backingScaleFactor = s->devicePixelRatio();
            screen.displayNumber = stableNumber(screen.localizedName);
            for (const auto& m : session_->monitors())
                if (m.name == screen.localizedName) {
                    // Replaces the number derived from the name; the first monitor of that name
                    // wins.
                    screen.displayNumber = m.displayNumber;
                    break;
                }
            result.push_back(std::move(screen));
        }
        return result;
    }
    for (const auto& m : session_->monitors()) {
        Screen screen;
        // A session monitor tells only its whole area, so the visible frame equals the full one.
        screen.frame = screen.visibleFrame = screenSpaceFromCompositor(m.area, height);
        screen.localizedName = m.name.empty() ? texts::unnamedDisplay : m.name;
        screen.displayNumber = m.displayNumber;
        result.push_back(std::move(screen));
    }
    return result;
}

std::optional<Screen> WaylandWindowServer::mainScreen() {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

Point WaylandWindowServer::mouseLocation() {
    // The session reports compositor coordinates, while the fallback below uses a frame that is
    // already converted and must not be converted again.
    if (auto p = session_->pointer()) return screenSpaceFromCompositor(*p, primaryHeight());
    // Unknown until a monitor reports it: the middle of the main screen.
    if (auto main = mainScreen()) return Point{main->frame.midX(), main->frame.midY()};
    return Point{};
}

// ---- workspace ----

WaylandWorkspace::WaylandWorkspace(std::shared_ptr<ScreenCastSession> session) : session_(std::move(session)) {
    // The callback checks for expiry. alive_ is declared last and so destroyed first, which means
    // an event arriving while dbus_ is being torn down finds it expired and leaves the handlers
    // alone.
    std::weak_ptr<bool> alive = alive_;
    dbus_ = std::make_unique<DBusSessionWatcher>(QDBusConnection::sessionBus(), QDBusConnection::systemBus(),
                                                 [this, alive](SessionEvent e) {
                                                     if (alive.expired()) return;
                                                     // A handler may subscribe or cancel while it runs,
                                                     // which would invalidate iteration over the live
                                                     // vector. One cancelled during delivery still gets
                                                     // this event.
                                                     auto copy = sessionHandlers_;
                                                     for (auto& [id, h] : copy) h(e);
                                                 });
}

WaylandWorkspace::~WaylandWorkspace() { *alive_ = false; }

// The handler is dropped and never called.
Subscription WaylandWorkspace::observeApplicationActivation(std::function<void()>) { return Subscription(); }

Subscription WaylandWorkspace::observeApplicationTermination(std::function<void(const RunningApplication&)>) {
    return Subscription();
}

Subscription WaylandWorkspace::observeSessionEvents(std::function<void(SessionEvent)> handler) {
    const std::uint64_t id = next_++;
    sessionHandlers_.emplace_back(id, std::move(handler));
    std::weak_ptr<bool> alive = alive_;
    // The subscription may outlive the workspace, hence the check before using this. Entries are
    // found by id because positions shift as others are erased.
    return Subscription([this, alive, id] {
        if (alive.expired()) return;
        std::erase_if(sessionHandlers_, [id](const auto& e) { return e.first == id; });
    });
}

InitialSessionState WaylandWorkspace::initialSessionState() { return dbus_->initialState(); }

Subscription WaylandWorkspace::addMouseMovedMonitor(std::function<void()> handler) {
    return session_->observePointer(std::move(handler));
}

}  // namespace panecast::wayland
