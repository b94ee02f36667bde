// Panecast sharing on GNOME: the monitors come through the ScreenCast portal (its chooser
// answered at the first start, the stored token at later ones), the output window shows the
// monitor under the pointer and follows the pointer to the other one.

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "GnomeTest.h"

namespace panecast::e2e {
namespace {

// The displays' numbers: from the monitors' connector names, as the portal session names them.
const std::string meta0 = "display 3715253869";
const std::string meta1 = "display 3698476250";

using ::testing::HasSubstr;

bool running(const Trace& t) { return t.state == state::running && t.active != "none"; }

class GnomeSharing : public GnomeTest {
protected:
    // Starts Panecast with the pointer on Meta-0 (its output window opens there) and starts
    // sharing; answers the chooser when `answer` is set.
    App& startSharing(bool answer, Trace* seen, App::Options options = {}) {
        EXPECT_EQ(input({"move", "960", "300"}), 0);
        App& app = launch(std::move(options));
        EXPECT_TRUE(app.waitForState(state::stopped, 60)) << app.log();
        EXPECT_EQ(action("startStop"), 0);
        if (answer) {
            std::string out;
            EXPECT_EQ(input({"chooser", "--row", "0", "--row", "1"}, &out), 0) << out;
        }
        EXPECT_TRUE(app.waitForTrace(running, 60, seen)) << describe(*seen);
        return app;
    }
};

TEST_F(GnomeSharing, TheOutputWindowShowsTheMonitorUnderThePointerAndFollowsItToTheOther) {
    colourWindow("right test window", "e02020", "Meta-1");
    Trace seen;
    App& app = startSharing(true, &seen);
    EXPECT_EQ(seen.active, meta0) << describe(seen);
    // The output window, in the middle of Meta-0's work area, shows Meta-0 (itself): not red.
    const std::vector<Pixel> middle{{960, 556, "e02020"}, {900, 520, "e02020"}, {1020, 590, "e02020"}};
    std::vector<Pixel> notRed = middle;
    for (auto& p : notRed) p.negate = true;
    std::string report;
    EXPECT_TRUE(monitorShows("Meta-0", notRed, 30, &report)) << report;

    ASSERT_EQ(input({"move", "2880", "540"}), 0);
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.active == meta1; }, 30, &seen)) << describe(seen);
    EXPECT_TRUE(monitorShows("Meta-0", middle, 30, &report)) << "the output window does not show Meta-1:\n" << report;

    ASSERT_EQ(input({"move", "400", "700"}), 0);
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.active == meta0; }, 30, &seen)) << describe(seen);
    // Nothing can leave the output window out of its own monitor's picture: the panel says so.
    ASSERT_EQ(action("showPicker"), 0);
    EXPECT_TRUE(app.waitForWidget(
        [](const Widget& w) { return w.name == "outputOnSharedDisplayNote" && w.width > 0 && !w.text.empty(); }, 20));
}

// The pid the testbed recorded for one of its programs (DIR/pids: "NAME PID START" lines).
int testbedPid(const std::string& dir, const std::string& name) {
    std::ifstream in(dir + "/pids");
    std::string program;
    int pid = 0;
    long long started = 0;
    while (in >> program >> pid >> started)
        if (program == name) return pid;
    return 0;
}

TEST_F(GnomeSharing, TheScreenCastEndingWithThePortalsBackendStopsTheSharingInsteadOfFreezingIt) {
    Trace seen;
    App& app = startSharing(true, &seen);
    // xdg-desktop-portal-gnome ends (it has crashed here under load): GNOME ends the screen casts
    // it holds, and the last picture must not stay on as if the sharing went on.
    const int backend = testbedPid(desktop().dir(), "portal-gnome");
    ASSERT_GT(backend, 0);
    ASSERT_EQ(::kill(backend, SIGTERM), 0);
    EXPECT_TRUE(app.waitForState(state::streamStopped, 30, &seen)) << describe(seen);
}

TEST_F(GnomeSharing, ThePanelAndTheSettingsWindowSayWhatIsUnavailableAndWhy) {
    ASSERT_EQ(input({"move", "2880", "540"}), 0);
    App& app = launch(accessible());
    ASSERT_TRUE(app.waitForState(state::stopped, 60)) << app.log();
    // The hidden-mode toggle of scripts and key bindings turns on nothing here.
    ASSERT_EQ(action("hideToggle"), 0);
    ASSERT_EQ(action("showPicker"), 0);
    auto hidden = app.waitForWidget(
        [](const Widget& w) { return w.top == "menuBarWindow" && w.name == "hiddenModeUnavailable" && w.width > 0; }, 20);
    ASSERT_TRUE(hidden) << "the panel does not say that hidden mode is unavailable";
    EXPECT_THAT(hidden->text, HasSubstr("Wayland"));

    std::string out;
    ASSERT_EQ(input({"press", "panecast", "設定・ショートカット…"}, &out), 0) << out;
    ASSERT_TRUE(app.waitForWidget([](const Widget& w) { return w.top == "settingsWindow"; }, 20))
        << "the settings window did not open";
    // Each note is shown with its reason; the hot keys' note says how to bind them instead.
    const std::pair<const char*, const char*> notes[] = {
        {"focusedAppUnavailable", "GNOME（Wayland）では使えません"},
        {"alwaysOnTopUnsupported", "最前面に固定できません"},
        {"hiddenModeUnavailable", "画面の外へ動かせません"},
        {"shortcutsUnavailable", "panecast --action"},
    };
    const auto widgets = app.widgets();
    for (const auto& [name, reason] : notes) {
        auto note = std::find_if(widgets.begin(), widgets.end(), [&, name = name](const Widget& w) {
            return w.top == "settingsWindow" && w.name == name && w.width > 0;
        });
        ASSERT_NE(note, widgets.end()) << "the settings window shows no " << name;
        EXPECT_THAT(note->text, HasSubstr(reason)) << name;
    }
    // ... and the controls they explain cannot be used.
    ASSERT_EQ(input({"widgets", "panecast"}, &out), 0) << out;
    for (const char* control :
         {"フォーカス中のアプリ（自動追従）", "出力ウィンドウを常に最前面に表示", "出力ウィンドウを自分のデスクトップから隠す"})
        EXPECT_THAT(out, HasSubstr(std::string("\t") + control + "\tdisabled")) << out;
    EXPECT_THAT(out, HasSubstr("\tマウス位置（自動追従）\tenabled")) << out;
}

TEST_F(GnomeSharing, AWindowGrantedFromThePanelIsSharedAndItsClosingShowsThePlaceholder) {
    Process* granted = colourWindow("granted test window", "2040e0", "Meta-1");
    Trace seen;
    App& app = startSharing(true, &seen, accessible());
    ASSERT_EQ(action("showPicker"), 0);
    std::string out;
    ASSERT_EQ(input({"press", "panecast", "共有するウィンドウを選ぶ…"}, &out), 0) << out;
    ASSERT_EQ(input({"chooser", "--tab", "window", "--name", "granted test window"}, &out), 0) << out;

    // The granted window is listed in the panel; ticking it shares it.
    ASSERT_EQ(action("showPicker"), 0);
    auto row = app.waitForWidget(
        [](const Widget& w) { return w.top == "menuBarWindow" && w.name.rfind("source.window.", 0) == 0; }, 30);
    ASSERT_TRUE(row) << "the panel does not list the granted window";
    ASSERT_EQ(input({"press", "panecast", row->text, "check box"}, &out), 0) << out;
    const std::string window = "window " + row->name.substr(std::string("source.window.").size());
    ASSERT_TRUE(app.waitForTrace([&](const Trace& t) { return running(t) && t.active == window; }, 30, &seen))
        << describe(seen);
    // The output window, maximised on Meta-0, shows the blue window of Meta-1 (the picker the
    // panel's action opened covers its middle, and the shell puts the panel in the middle or at
    // the top left: both end above the bottom).
    const std::vector<Pixel> middle{{250, 1010, "2040e0"}, {1670, 540, "2040e0"}, {960, 1010, "2040e0"}};
    std::string report;
    EXPECT_TRUE(monitorShows("Meta-0", middle, 30, &report)) << "the output window does not show the window:\n"
                                                             << report;

    granted->stop();
    EXPECT_TRUE(app.waitForState(state::streamStopped, 30, &seen)) << describe(seen);
    std::vector<Pixel> placeholder = middle;
    for (auto& p : placeholder) p.negate = true;
    EXPECT_TRUE(monitorShows("Meta-0", placeholder, 30, &report)) << "the closed window's last picture stays:\n"
                                                                  << report;
    ASSERT_EQ(action("showPicker"), 0);
    EXPECT_TRUE(app.waitForWidget(
        [](const Widget& w) {
            return w.top == "menuBarWindow" && w.name == "statusLine" && w.text == state::streamStopped;
        },
        20))
        << "the panel does not say that the sharing stopped";
}

TEST_F(GnomeSharing, ThePickerGrantsAWindowAndComesBackWithItsTile) {
    colourWindow("picked test window", "20c060", "Meta-1");
    Trace seen;
    App& app = startSharing(true, &seen, accessible());
    ASSERT_EQ(action("showPicker"), 0);
    ASSERT_TRUE(app.waitForWidget([](const Widget& w) { return w.name == "pickerNoGrantedWindows" && w.width > 0; }, 30))
        << "the picker does not say that no window is granted yet";
    std::string out;
    ASSERT_EQ(input({"press", "panecast", "共有するウィンドウを選ぶ…", "push button", "panecast — ソース選択"}, &out), 0)
        << out;
    ASSERT_EQ(input({"chooser", "--tab", "window", "--name", "picked test window"}, &out), 0) << out;
    // The dialog took the focus and put the picker away; it is back with the window's tile.
    EXPECT_TRUE(app.waitForWidget(
        [](const Widget& w) {
            return w.top == "sourcePickerWindow" && w.type == "panecast::SourcePickerTile" &&
                   w.text.find("共有を許可したウィンドウ") != std::string::npos;
        },
        30))
        << "the picker did not come back with the granted window";
}

}  // namespace
}  // namespace panecast::e2e
