// The settings file when things go wrong: a damaged file, a file the application may not read,
// and an X server that goes away under a running application.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>

#include "E2eTest.h"

namespace panecast::e2e {
namespace {

const std::string kCannotSave = "[panecast] settings cannot be saved to ";

class SettingsFileTest : public E2eTest {
protected:
    std::string settingsPath() { return scene().settingsPath(); }
    void writeSettingsFile(const std::string& content) {
        ::mkdir((desktop().configHome() + "/panecast").c_str(), 0755);
        ASSERT_TRUE(writeFile(settingsPath(), content));
    }
    bool outputOnScreen(App& app) {
        auto w = scene().outputWindow(app, 0);
        if (!w) return false;
        auto g = scene().screen().geometry(*w);
        return g && g->x + g->width > 0 && g->x < 3840 && g->y + g->height > 0 && g->y < 1080;
    }
};

TEST_F(SettingsFileTest, ADamagedFileIsKeptAsideTheDefaultsApplyAndLaterChangesAreSaved) {
    const std::string damaged =
        "\x89PNG\r\n\x1a\n[[[ not a settings file\npanecast.followMode\n\xff\xfe\nfollowMode = = manual ; half a line\n";
    writeSettingsFile(damaged);
    App& app = launchIdle();
    // The defaults: the default start key, following the monitor under the pointer.
    desktop().run("xdotool mousemove 2500 500");
    Trace t;
    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    EXPECT_EQ(t.active.rfind("display ", 0), 0u) << describe(t);
    ASSERT_TRUE(outputOnScreen(app));

    // A change: the hidden mode, from its shortcut.
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil([&] { return !outputOnScreen(app); }, 30));
    EXPECT_TRUE(waitUntil([&] { return readFile(settingsPath()).find("panecast.hideOutputWindow=true") != std::string::npos; },
                          5))
        << readFile(settingsPath());
    EXPECT_EQ(readFile(settingsPath() + ".bad"), damaged) << "the damaged file was not kept as it was";
    EXPECT_TRUE(app.waitForText("has lines that cannot be read; the original is kept at " + settingsPath() + ".bad", 30));
    EXPECT_EQ(app.count(kCannotSave), 0u);

    // The next launch reads the saved change: sharing starts with the window parked.
    app.process().stop();
    App& again = launchIdle();
    ASSERT_TRUE(startSharing(again, &t)) << describe(t);
    // Drawing with the hidden mode read back: where the window is now, it stays.
    EXPECT_TRUE(again.waitForTrace([](const Trace& t) { return t.hidden == 1 && t.drawn > 0; }, 30, &t)) << describe(t);
    ASSERT_TRUE(again.caughtUp());
    EXPECT_FALSE(outputOnScreen(again)) << "the hidden mode was not read back";
    EXPECT_EQ(readFile(settingsPath() + ".bad"), damaged);
}

TEST_F(SettingsFileTest, AnUnreadableFileIsReportedOnceAndChangesLastForTheRun) {
    const std::string stored = "[General]\npanecast.followMode=mouse\npanecast.targetFPS=30\n";
    writeSettingsFile(stored);
    App::Options options;
    if (::geteuid() == 0) {
        // Root reads every file: run as a user the file does not belong to.
        const std::string home = desktop().dir() + "/nobody";
        ASSERT_EQ(desktop().run("mkdir -p " + shellQuote(home + "/runtime") + " && chmod 700 " + shellQuote(home + "/runtime") +
                                " && chown -R nobody:nogroup " + shellQuote(home)),
                  0);
        ASSERT_EQ(::chmod(settingsPath().c_str(), 0600), 0);
        if (desktop().run("setpriv --reuid=nobody --regid=nogroup --clear-groups -- xprop -root _NET_SUPPORTING_WM_CHECK") != 0)
            GTEST_SKIP() << "another user may not use the test desktop's X server";
        options.user = "nobody";
        options.environment = {{"HOME", home}, {"XDG_RUNTIME_DIR", home + "/runtime"}, {"XDG_CACHE_HOME", home + "/cache"}};
        // The desktop's session bus admits its own user only.
        options.removedEnvironment = {"DBUS_SESSION_BUS_ADDRESS"};
    } else {
        ASSERT_EQ(::chmod(settingsPath().c_str(), 0), 0);
    }
    App& app = launchIdle(options);
    EXPECT_TRUE(app.waitForText(kCannotSave + settingsPath(), 30)) << app.log();

    Trace t;
    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    ASSERT_TRUE(outputOnScreen(app));
    // Each toggle inverts the value held for the run: back on screen after two only if the first
    // change was kept although it could not be saved.
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil([&] { return !outputOnScreen(app); }, 30)) << "the first change did not apply";
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    EXPECT_TRUE(waitUntil([&] { return outputOnScreen(app); }, 30)) << "the first change was not kept";
    ASSERT_TRUE(app.caughtUp());
    EXPECT_EQ(app.count(kCannotSave), 1u) << "the failure is to be reported once";
    EXPECT_EQ(app.lastTrace()->state, state::running);
    struct stat st {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
    EXPECT_EQ(readFile(settingsPath()), stored);
}

// The launch writes values derived from the defaults that stand in for a file it cannot read (no
// ticked windows, the default shortcut map); once the file can be read, a change of the user's
// must go into it without those.
TEST_F(SettingsFileTest, AFileUnreadableAtLaunchKeepsWhatItHeldOnceReadableAndTakesOnlyTheUsersChange) {
    const QByteArray sources = R"([{"display":{"_0":7}}])";
    const QByteArray bindings = R"({"startStop":{"keyCode":122,"modifiers":2048,"characters":"F1"}})";
    ::mkdir((desktop().configHome() + "/panecast").c_str(), 0755);
    {
        QSettings stored(QString::fromStdString(settingsPath()), QSettings::IniFormat);
        stored.setValue("panecast.followMode", "manual");
        stored.setValue("panecast.manualSources", sources);
        stored.setValue("panecast.shortcutBindings", bindings);
    }
    App::Options options;
    if (::geteuid() == 0) {
        // Root reads every file: the application runs as nobody, who owns the folder and the file.
        const std::string home = desktop().dir() + "/nobody";
        ASSERT_EQ(desktop().run("mkdir -p " + shellQuote(home + "/runtime") + " && chmod 700 " + shellQuote(home + "/runtime") +
                                " && chown -R nobody:nogroup " + shellQuote(home) + " && chmod 755 " +
                                shellQuote(desktop().dir()) + " " + shellQuote(desktop().configHome()) +
                                " && chown -R nobody:nogroup " + shellQuote(desktop().configHome() + "/panecast")),
                  0);
        if (desktop().run("setpriv --reuid=nobody --regid=nogroup --clear-groups -- xprop -root _NET_SUPPORTING_WM_CHECK") != 0)
            GTEST_SKIP() << "another user may not use the test desktop's X server";
        options.user = "nobody";
        options.environment = {{"HOME", home}, {"XDG_RUNTIME_DIR", home + "/runtime"}, {"XDG_CACHE_HOME", home + "/cache"}};
        options.removedEnvironment = {"DBUS_SESSION_BUS_ADDRESS"};
    }
    ASSERT_EQ(::chmod(settingsPath().c_str(), 0), 0);
    App& app = launchIdle(options);
    ASSERT_TRUE(app.waitForText(kCannotSave + settingsPath(), 30)) << app.log();

    ASSERT_EQ(::chmod(settingsPath().c_str(), 0644), 0);
    // A change of the user's: the hidden mode, from its (default) shortcut.
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    ASSERT_TRUE(waitUntil([&] { return readFile(settingsPath()).find("panecast.hideOutputWindow=true") != std::string::npos; },
                          10))
        << readFile(settingsPath());
    QSettings now(QString::fromStdString(settingsPath()), QSettings::IniFormat);
    EXPECT_EQ(now.value("panecast.followMode").toString(), "manual");
    EXPECT_EQ(now.value("panecast.manualSources").toByteArray(), sources) << readFile(settingsPath());
    EXPECT_EQ(now.value("panecast.shortcutBindings").toByteArray(), bindings) << readFile(settingsPath());
    EXPECT_EQ(app.count(kCannotSave), 1u);
}

TEST_F(SettingsFileTest, LosingTheXServerEndsTheApplicationWithAMessageAndLeavesTheFileIntact) {
    App& app = launchIdle();
    Trace t;
    ASSERT_TRUE(startSharing(app, &t)) << describe(t);
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    ASSERT_TRUE(waitUntil([&] { return readFile(settingsPath()).find("panecast.hideOutputWindow=true") != std::string::npos; },
                          5));
    const std::string saved = readFile(settingsPath());

    const pid_t xvfb = desktop().pidOf("xvfb");
    ASSERT_GT(xvfb, 0);
    ASSERT_EQ(::kill(xvfb, SIGKILL), 0);
    auto status = app.process().waitExit(15);
    ASSERT_TRUE(status) << "the application kept running without its X server";
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "it ended by a signal instead of exiting";
    EXPECT_TRUE(app.waitForText("panecast: the connection to the X server " + desktop().display() + " was lost", 30))
        << app.log();
    EXPECT_EQ(readFile(settingsPath()), saved);
}

}  // namespace
}  // namespace panecast::e2e
