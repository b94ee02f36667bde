// One instance per session and X server, owned through the session bus (or a lock file when
// there is no bus), and the running instance driven from the command line.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "SharingFixture.h"

namespace panecast::sharing {
namespace {

struct ClientRun {
    int status = -1;
    std::string output;
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// No application at first: each test launches its own.
class SingleInstance : public SharingTest {
protected:
    // Runs `panecast ARGS` on the test's desktop and bus to its end.
    ClientRun client(const std::vector<std::string>& args, const std::string& busAddress) {
        auto p = AppProcess::start({desktop_->display, busAddress, home_.get(), args});
        ClientRun r;
        auto status = p->waitForExit(60);
        r.status = status.value_or(-1);
        for (const auto& line : p->lines()) r.output += line + "\n";
        return r;
    }
    ClientRun client(const std::vector<std::string>& args) { return client(args, desktop_->busAddress); }

    AppProcess::Options appOptions(const std::string& display, const std::string& busAddress) {
        return {display, busAddress, home_.get(), {}};
    }

    // The tray icons of our application: windows of class "panecast" inside the tray's panel
    // (they carry their title only as _NET_WM_NAME, which the probe does not read).
    int trayIcons() {
        auto panels = probe_->windowsNamed("panel");
        if (panels.empty()) return -1;
        const std::string countFile = home_->cache() + "/tray-icons";
        run({"sh", "-c",
             "xwininfo -tree -id " + std::to_string(panels.front()) + " | grep -c '(\"panecast\" \"panecast\")' > " +
                 countFile});
        const std::string text = fileText(countFile);
        return text.empty() ? -1 : std::atoi(text.c_str());
    }

    void endApp() { app_.reset(); }

    static int exitedWithZero(const std::vector<std::unique_ptr<AppProcess>>& apps) {
        int n = 0;
        for (const auto& a : apps)
            if (auto s = a->waitForExit(0); s && *s == 0) ++n;
        return n;
    }
};

TEST_F(SingleInstance, LaunchesAtTheSameMomentEndWithOneInstanceAndOneTrayIcon) {
    constexpr int kLaunches = 8;
    std::vector<std::unique_ptr<AppProcess>> apps;
    for (int i = 0; i < kLaunches; ++i) apps.push_back(AppProcess::start(appOptions(desktop_->display, desktop_->busAddress)));
    ASSERT_TRUE(eventually([&] { return exitedWithZero(apps) == kLaunches - 1; }, 120)) << [&] {
        std::string s;
        for (const auto& a : apps) s += "---- " + std::to_string(a->pid()) + (a->running() ? " running\n" : " ended\n") + a->transcript();
        return s;
    }();
    AppProcess* survivor = nullptr;
    for (auto& a : apps) {
        if (a->running()) {
            survivor = a.get();
        } else {
            EXPECT_TRUE(a->waitForLine("already running on display", 0)) << a->transcript();
            EXPECT_TRUE(a->traces().empty()) << "a launch that lost built a session:\n" << a->transcript();
        }
    }
    ASSERT_NE(survivor, nullptr);
    EXPECT_TRUE(survivor->waitForTrace([](const TraceLine&) { return true; }, 30)) << survivor->transcript();
    ASSERT_TRUE(eventually([&] { return trayIcons() == 1; }, 30))
        << "tray icons: " << trayIcons();

    // It stays the one instance: the name is not lost to a launch that comes later.
    auto late = AppProcess::start(appOptions(desktop_->display, desktop_->busAddress));
    EXPECT_EQ(late->waitForExit(60), 0) << late->transcript();
    EXPECT_TRUE(survivor->running());
    EXPECT_EQ(trayIcons(), 1);

    // Once it has ended, the next launches hold the same race again: one of them is the instance.
    ::kill(survivor->pid(), SIGTERM);
    ASSERT_TRUE(survivor->waitForExit(30));
    std::vector<std::unique_ptr<AppProcess>> next;
    for (int i = 0; i < 2; ++i) next.push_back(AppProcess::start(appOptions(desktop_->display, desktop_->busAddress)));
    ASSERT_TRUE(eventually([&] { return exitedWithZero(next) == 1; }, 120));
    EXPECT_TRUE(next[0]->running() != next[1]->running());
    EXPECT_TRUE(eventually([&] { return trayIcons() == 1; }, 30)) << "tray icons: " << trayIcons();
}

// The second launch names the display with a screen number: the same X server, the same instance.
TEST_F(SingleInstance, ASecondLaunchLeavesHiddenModeAndTheSettingsFileAsTheyWere) {
    home_->writeSettings("[General]\npanecast.hideOutputWindow=true\npanecast.targetFPS=24\n");
    launch();
    const xcb_window_t output = waitForOutputWindow();
    ASSERT_NE(output, 0u);
    auto parked = [&] { return probe_->isViewable(output) && !onAnyMonitor(output); };
    ASSERT_TRUE(eventually(parked, 30)) << "the window is not parked at launch";
    const std::string settingsPath = home_->config() + "/panecast/panecast.conf";
    const std::string before = fileText(settingsPath);

    auto second = AppProcess::start(appOptions(desktop_->display + ".0", desktop_->busAddress));
    ASSERT_EQ(second->waitForExit(60), 0) << second->transcript();
    EXPECT_TRUE(second->waitForLine("already running on display " + desktop_->display + ";", 0)) << second->transcript();
    EXPECT_TRUE(second->traces().empty());

    // The first one has answered by now; whatever it asked of the window manager is done once
    // both have caught up.
    ASSERT_TRUE(caughtUp());
    EXPECT_TRUE(parked()) << "a second launch brought a hidden output window on screen";
    EXPECT_EQ(fileText(settingsPath), before);
    const ClientRun status = client({"--status"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_TRUE(app_->running());
}

// Another X server on the same session bus (a nested or second X server) is another place to
// run: its instance is its own, and each display's verbs reach the instance of that display.
TEST_F(SingleInstance, AnotherXServerOnTheSameBusHasAnInstanceOfItsOwn) {
    std::string error;
    auto other = testing::PrivateDesktop::start(&error);
    ASSERT_TRUE(other) << error;
    launch();
    auto second = AppProcess::start(appOptions(other->display, desktop_->busAddress));
    ASSERT_TRUE(second->waitForTrace([](const TraceLine&) { return true; }, 30)) << second->transcript();
    EXPECT_TRUE(app_->running());

    // Start sharing on the other server only.
    auto onOther = AppProcess::start({other->display, desktop_->busAddress, home_.get(), {"--action", "startStop"}});
    ASSERT_EQ(onOther->waitForExit(60), 0) << onOther->transcript();
    ASSERT_TRUE(second->waitForTrace([](const TraceLine& t) { return t.state == kRunning; }, 30));
    auto statusOf = [&](const std::string& display) {
        auto p = AppProcess::start({display, desktop_->busAddress, home_.get(), {"--status"}});
        p->waitForExit(60);
        std::string out;
        for (const auto& line : p->lines()) out += line;
        auto j = nlohmann::json::parse(out, nullptr, false);
        return j.is_object() ? j["state"]["name"].get<std::string>() : "unreadable: " + out;
    };
    EXPECT_EQ(statusOf(other->display), "running");
    EXPECT_EQ(statusOf(desktop_->display), "stopped");

    // The session's well-known name stays with the first instance.
    EXPECT_EQ(run({"sh", "-c",
                   "DBUS_SESSION_BUS_ADDRESS=" + desktop_->busAddress +
                       " dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                       "org.freedesktop.DBus.GetConnectionUnixProcessID string:com.fernquay.panecast | grep -q 'uint32 " +
                       std::to_string(app_->pid()) + "$'"}),
              0);
    second.reset();
}

TEST_F(SingleInstance, ActionStartStopSharesAndStopsAndStatusTellsWhatIsShared) {
    auto& red = window("red", "ff0000", "800x600+2400+200");
    const QRect redArea = onMonitor(red, kRight);
    movePointer({3600, 1000});
    launch();
    ClientRun r = client({"--action", "startStop"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::red)) << "the output does not show the source";
    auto running = app_->waitForTrace([](const TraceLine& t) { return t.state == kRunning && t.active != "none"; }, 30);
    ASSERT_TRUE(running);

    r = client({"--status"});
    ASSERT_EQ(r.status, 0) << r.output;
    auto status = nlohmann::json::parse(r.output, nullptr, false);
    ASSERT_TRUE(status.is_object()) << r.output;
    EXPECT_EQ(status["state"]["name"], "running") << r.output;
    EXPECT_EQ(status["state"]["statusMessage"], kRunning) << r.output;
    // The trace writes "display N", the interface "display:N".
    std::string active = running->active;
    active[active.find(' ')] = ':';
    EXPECT_EQ(status["activeSource"], active) << r.output;
    EXPECT_EQ(status["followMode"], "mouse") << r.output;

    r = client({"--action", "startStop"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(app_->waitForTrace([](const TraceLine& t) { return t.state == kStopped; }, 30));
    EXPECT_TRUE(waitForPlaceholder("after-action-stop"));
    r = client({"--status"});
    status = nlohmann::json::parse(r.output, nullptr, false);
    EXPECT_EQ(status["state"]["name"], "stopped") << r.output;
    EXPECT_TRUE(status["activeSource"].is_null()) << r.output;
}

TEST_F(SingleInstance, AnUnknownActionIsRefusedAndWithoutAnInstanceBothVerbsSaySo) {
    launch();
    ClientRun r = client({"--action", "startstop"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.output.find("unknown action: startstop (startStop, showPicker, showWindow or hideToggle)"),
              std::string::npos)
        << r.output;
    // The running instance refuses one as well, for callers that reach it directly.
    EXPECT_EQ(run({"sh", "-c",
                   "DBUS_SESSION_BUS_ADDRESS=" + desktop_->busAddress +
                       " dbus-send --session --print-reply --dest=com.fernquay.panecast /com/fernquay/panecast "
                       "com.fernquay.panecast.Control.Trigger string:nope 2>&1 | "
                       "grep -q 'com.fernquay.panecast.Error.UnknownAction'"}),
              0);
    EXPECT_EQ(app_->lastTrace()->state, kStopped);

    endApp();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--status"}, std::vector<std::string>{"--action", "showWindow"}}) {
        r = client(args);
        EXPECT_EQ(r.status, 4) << args[0] << ": " << r.output;
        EXPECT_NE(r.output.find("Panecast is not running on display " + desktop_->display), std::string::npos)
            << r.output;
        r = client(args, "");
        EXPECT_EQ(r.status, 4) << args[0] << " without a bus: " << r.output;
        EXPECT_NE(r.output.find("Panecast is not running on display " + desktop_->display), std::string::npos)
            << r.output;
    }
}

TEST_F(SingleInstance, WithoutASessionBusTwoLaunchesStillEndWithOneTheLockIsPrivateAndTheVerbsWork) {
    app_ = AppProcess::start(appOptions(desktop_->display, ""));
    ASSERT_TRUE(app_->waitForTrace([](const TraceLine&) { return true; }, 30)) << app_->transcript();

    auto second = AppProcess::start(appOptions(desktop_->display, ""));
    ASSERT_EQ(second->waitForExit(60), 0) << second->transcript();
    EXPECT_TRUE(second->waitForLine("already running on display " + desktop_->display + "; brought it forward", 0))
        << second->transcript();
    EXPECT_TRUE(app_->running());

    const std::string number = desktop_->display.substr(desktop_->display.find(':') + 1);
    const std::string lock = home_->runtime() + "/panecast-local_" + number + ".lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << lock;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::lstat(home_->runtime().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::getuid());

    // The verbs reach it the same way.
    ClientRun r = client({"--action", "startStop"}, "");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(app_->waitForTrace([](const TraceLine& t) { return t.state == kRunning; }, 30));
    r = client({"--status"}, "");
    ASSERT_EQ(r.status, 0) << r.output;
    auto status = nlohmann::json::parse(r.output, nullptr, false);
    ASSERT_TRUE(status.is_object()) << r.output;
    EXPECT_EQ(status["state"]["name"], "running") << r.output;
    r = client({"--action", "startStop"}, "");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(app_->waitForTrace([](const TraceLine& t) { return t.state == kStopped; }, 30));
}

}  // namespace
}  // namespace panecast::sharing
