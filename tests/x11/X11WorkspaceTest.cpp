#include "x11/X11Workspace.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "X11DesktopFixture.h"
#include "sources/ScreenGeometry.h"
#include "x11/X11Monitors.h"

namespace panecast {
namespace {

using testing::pumpUntil;

class X11WorkspaceTest : public testing::X11DesktopTest {
protected:
    std::shared_ptr<X11Workspace> makeWorkspace() {
        // No buses: these tests are about the X side.
        return std::make_shared<X11Workspace>(server, QDBusConnection(QString()), QDBusConnection(QString()));
    }
};

TEST_F(X11WorkspaceTest, ActivatingAWindowNotifiesActivation) {
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    auto workspace = makeWorkspace();
    auto a = window({"--title", "A", "--color", "ff0000", "--geometry", "300x200+100+400"});
    auto b = window({"--title", "B", "--color", "00ff00", "--geometry", "300x200+500+400"});
    int activations = 0;
    auto token = workspace->observeApplicationActivation([&] { ++activations; });
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", std::to_string(a->window)}), 0);
    EXPECT_TRUE(pumpUntil([&] { return activations > 0 && server->frontmostApplicationPID() == a->pid; }));
    int before = activations;
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", std::to_string(b->window)}), 0);
    EXPECT_TRUE(pumpUntil([&] { return activations > before; }));
    EXPECT_EQ(server->frontmostApplicationPID(), b->pid);

    token.cancel();
    int afterCancel = activations;
    // A second observer that stays proves the activation was handled.
    int witnessed = 0;
    auto witness = workspace->observeApplicationActivation([&] { ++witnessed; });
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", std::to_string(a->window)}), 0);
    ASSERT_TRUE(pumpUntil([&] { return witnessed > 0; }));
    EXPECT_EQ(activations, afterCancel);
}

TEST_F(X11WorkspaceTest, OurOwnWindowBecomingActiveIsTheApplicationBecomingActive) {
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    auto workspace = makeWorkspace();
    auto other = window({"--title", "Other", "--color", "ff0000", "--geometry", "300x200+100+400"});
    // A window of this process.
    xcb_window_t ours = xcb_generate_id(x->raw());
    xcb_create_window(x->raw(), XCB_COPY_FROM_PARENT, ours, x->root(), 600, 400, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(x->raw(), ours);
    x->flush();
    std::vector<SessionEvent> events;
    auto token = workspace->observeSessionEvents([&](SessionEvent e) { events.push_back(e); });
    // Until the manager has mapped ours, it may still give it the focus.
    ASSERT_TRUE(pumpUntil([&] {
        auto a = x->reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(x->raw(), ours));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }));
    // --sync returns once the window is active; a round trip then brings the change in.
    auto activate = [&](xcb_window_t w) {
        ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", std::to_string(w)}), 0);
        x->sync();
    };
    activate(other->window);
    events.clear();
    activate(ours);
    EXPECT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::applicationBecameActive});
    activate(other->window);
    EXPECT_EQ(events.size(), 1u);
    activate(ours);
    EXPECT_TRUE(pumpUntil([&] { return events.size() == 2; }));
    xcb_destroy_window(x->raw(), ours);
    x->flush();
}

TEST_F(X11WorkspaceTest, AnOwnerSeenInAWindowListIsReportedWhenItEnds) {
    // Every owner listed is watched: on the shared desktop the windows of tests beside this one
    // come and go, and their programs' ends would be reported too.
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    auto workspace = makeWorkspace();
    std::vector<RunningApplication> ended;
    auto token = workspace->observeApplicationTermination([&](const RunningApplication& app) { ended.push_back(app); });
    auto w = window({"--title", "Short-lived", "--color", "123456", "--geometry", "300x200+100+100"});
    ASSERT_TRUE(pumpUntil([&] {
        (void)server->windowList(WindowListOption::excludeDesktopElements);
        return workspace->watchedProcessCount() > 0 && !ended.size() &&
               server->runningApplication(w->pid).has_value();
    }));
    std::int32_t pid = w->pid;
    // A second list sees the same owner again: still one watch for it.
    std::size_t watched = workspace->watchedProcessCount();
    (void)server->windowList(WindowListOption::all);
    EXPECT_EQ(workspace->watchedProcessCount(), watched);

    w->stop();
    ASSERT_TRUE(pumpUntil([&] { return !ended.empty(); }));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].processID, pid);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(testing::toolPath("panecast-testwindow").c_str(), resolved), nullptr);
    EXPECT_EQ(ended[0].bundleIdentifier, std::string(resolved));
    EXPECT_EQ(workspace->watchedProcessCount(), watched - 1);
}

TEST_F(X11WorkspaceTest, MouseMonitorsSeeXTestMotionUntilRemoved) {
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    auto workspace = makeWorkspace();
    int moves = 0;
    auto monitor = workspace->addMouseMovedMonitor([&] { ++moves; });
    ASSERT_EQ(run({testing::toolPath("panecast-xtest-move"), "2600", "500"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return moves > 0; }));
    // The pointer on the second monitor is that display.
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*server), monitorDisplayNumber("RIGHT"));

    monitor.cancel();
    int afterCancel = moves;
    // A monitor that stays proves the motion was handled.
    int witnessed = 0;
    auto witness = workspace->addMouseMovedMonitor([&] { ++witnessed; });
    ASSERT_EQ(run({testing::toolPath("panecast-xtest-move"), "300", "300"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return witnessed > 0; }));
    EXPECT_EQ(moves, afterCancel);
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*server), monitorDisplayNumber("LEFT"));
}

TEST_F(X11WorkspaceTest, APointerWarpedByAnotherClientIsAMove) {
    // A warp makes no raw motion: i3 moves the pointer so when it focuses another output.
    ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
    auto workspace = makeWorkspace();
    int moves = 0;
    auto monitor = workspace->addMouseMovedMonitor([&] { ++moves; });
    ASSERT_EQ(run({"xdotool", "mousemove", "2600", "500"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return moves > 0; }));
    EXPECT_EQ(ScreenGeometry::displayIDUnderMouse(*server), monitorDisplayNumber("RIGHT"));
}

// ---- session events from D-Bus services the test runs itself ----

// Answers method calls of fake services on a thread of its own, so that the watcher's blocking
// start-up queries from the main thread get their replies.
class FakeService final : public QDBusVirtualObject {
public:
    std::atomic<bool> screenSaverActive{false};
    std::atomic<bool> lockedHint{false};

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        QDBusMessage reply;
        if (m.member() == "GetActive") {
            reply = m.createReply(QVariant(screenSaverActive.load()));
        } else if (m.member() == "GetSessionByPID") {
            reply = m.createReply(QVariant::fromValue(QDBusObjectPath(kSessionPath)));
        } else if (m.member() == "Get" && m.arguments().value(1).toString() == "LockedHint") {
            reply = m.createReply(QVariant::fromValue(QDBusVariant(lockedHint.load())));
        } else {
            return false;
        }
        return connection.send(reply);
    }
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_7";
};

// The arguments of logind's PropertiesChanged for a new LockedHint of the session.
QList<QVariant> lockedHint(bool locked) {
    return {QString("org.freedesktop.login1.Session"), QVariantMap{{"LockedHint", locked}}, QStringList{}};
}

class X11WorkspaceSessionTest : public X11WorkspaceTest {
protected:
    void SetUp() override {
        X11WorkspaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Bus names are owned here: on a bus of our own, not the one parallel suites share.
        ASSERT_NO_FATAL_FAILURE(onPrivateDesktop());
        ASSERT_FALSE(desktop->busAddress.empty());
        busAddress = QString::fromStdString(desktop->busAddress);
        // The service side: its own connection, its objects answered on a thread of their own.
        serviceBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, "fake-services"));
        ASSERT_TRUE(serviceBus->isConnected());
        fake = std::make_unique<FakeService>();
        ASSERT_TRUE(serviceBus->registerVirtualObject("/org/freedesktop/ScreenSaver", fake.get()));
        ASSERT_TRUE(serviceBus->registerVirtualObject("/org/freedesktop/login1", fake.get(),
                                                      QDBusConnection::SubPath));
        thread.start();
        fake->moveToThread(&thread);
        ASSERT_TRUE(serviceBus->registerService("org.freedesktop.ScreenSaver"));
        // logind normally lives on the system bus; here a second connection to the test bus
        // stands in for it.
        ASSERT_TRUE(serviceBus->registerService("org.freedesktop.login1"));
        fakeSystemBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, "fake-system"));
        watcherSessionBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, "watcher-session"));
    }

    void TearDown() override {
        if (serviceBus) {
            serviceBus->unregisterService("org.freedesktop.ScreenSaver");
            serviceBus->unregisterService("org.freedesktop.login1");
            serviceBus->unregisterObject("/org/freedesktop/ScreenSaver");
            serviceBus->unregisterObject("/org/freedesktop/login1", QDBusConnection::UnregisterTree);
        }
        thread.quit();
        thread.wait();
        for (const char* name : {"fake-services", "fake-system", "watcher-session"}) QDBusConnection::disconnectFromBus(name);
    }

    std::shared_ptr<X11Workspace> makeBusWorkspace() {
        return std::make_shared<X11Workspace>(server, *watcherSessionBus, *fakeSystemBus);
    }

    void emitSignal(const QString& path, const QString& interface, const QString& name, QList<QVariant> args = {}) {
        QDBusMessage m = QDBusMessage::createSignal(path, interface, name);
        m.setArguments(args);
        ASSERT_TRUE(serviceBus->send(m));
    }

    QString busAddress;
    std::unique_ptr<QDBusConnection> serviceBus, fakeSystemBus, watcherSessionBus;
    std::unique_ptr<FakeService> fake;
    QThread thread;
};

TEST_F(X11WorkspaceSessionTest, InitialStateIsLockedWhenTheScreenSaverOrLogindSaysSo) {
    EXPECT_EQ(makeBusWorkspace()->initialSessionState(), InitialSessionState::active);
    fake->screenSaverActive = true;
    EXPECT_EQ(makeBusWorkspace()->initialSessionState(), InitialSessionState::locked);
    fake->screenSaverActive = false;
    fake->lockedHint = true;
    EXPECT_EQ(makeBusWorkspace()->initialSessionState(), InitialSessionState::locked);
}

TEST_F(X11WorkspaceSessionTest, LockSleepAndWakeSignalsBecomeSessionEvents) {
    auto workspace = makeBusWorkspace();
    std::vector<SessionEvent> events;
    auto token = workspace->observeSessionEvents([&](SessionEvent e) { events.push_back(e); });
    struct Step {
        const char* path;
        const char* interface;
        const char* name;
        QList<QVariant> args;
        SessionEvent expected;
    };
    const Step steps[] = {
        {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true},
         SessionEvent::sessionResignedActive},
        {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {false},
         SessionEvent::sessionBecameActive},
        {FakeService::kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", lockedHint(true),
         SessionEvent::sessionResignedActive},
        {FakeService::kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", lockedHint(false),
         SessionEvent::sessionBecameActive},
        {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true},
         SessionEvent::screensDidSleep},
        {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {false},
         SessionEvent::screensDidWake},
    };
    for (const Step& s : steps) {
        events.clear();
        emitSignal(s.path, s.interface, s.name, s.args);
        ASSERT_TRUE(pumpUntil([&] { return !events.empty(); })) << s.name;
        EXPECT_EQ(events, std::vector<SessionEvent>{s.expected}) << s.name;
    }
    // Another session's lock is not ours, and logind's Lock and Unlock are requests to the screen
    // locker, not the state.
    events.clear();
    emitSignal("/org/freedesktop/login1/session/_99", "org.freedesktop.DBus.Properties", "PropertiesChanged",
               lockedHint(true));
    emitSignal(FakeService::kSessionPath, "org.freedesktop.login1.Session", "Lock");
    emitSignal(FakeService::kSessionPath, "org.freedesktop.login1.Session", "Unlock");
    // Signals of one sender arrive in order: once the next one's event is in, those were handled.
    emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::screensDidSleep});
}

TEST_F(X11WorkspaceSessionTest, AScreenSaverEndingWhileTheSessionIsStillLockedIsNoUnlock) {
    auto workspace = makeBusWorkspace();
    std::vector<SessionEvent> events;
    auto token = workspace->observeSessionEvents([&](SessionEvent e) { events.push_back(e); });
    emitSignal(FakeService::kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", lockedHint(true));
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::sessionResignedActive});

    events.clear();
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {false});
    // Signals of one sender arrive in order: once the next one's event is in, those were handled.
    emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::screensDidSleep}) << "the session is still locked";
    events.clear();

    // The lock ends, announced without its value: the watcher asks.
    fake->lockedHint = false;
    emitSignal(FakeService::kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
               {QString("org.freedesktop.login1.Session"), QVariantMap{}, QStringList{"LockedHint"}});
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::sessionBecameActive});
}

TEST_F(X11WorkspaceSessionTest, WithoutBusesTheStateStaysAsCreated) {
    auto workspace = makeWorkspace();
    std::vector<SessionEvent> events;
    auto token = workspace->observeSessionEvents([&](SessionEvent e) { events.push_back(e); });
    EXPECT_EQ(workspace->initialSessionState(), InitialSessionState::active);
    // One on the buses sees the signal: it was sent and handled.
    auto witness = makeBusWorkspace();
    std::vector<SessionEvent> witnessed;
    auto witnessToken = witness->observeSessionEvents([&](SessionEvent e) { witnessed.push_back(e); });
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
    ASSERT_TRUE(pumpUntil([&] { return !witnessed.empty(); }));
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace panecast
