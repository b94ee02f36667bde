// Hot keys on GNOME 43, which has no global shortcuts for applications: the settings window
// offers to add ours to GNOME's own custom keyboard shortcuts, and GNOME's settings daemon then
// answers the keys by running `panecast --action NAME`.

#include <gmock/gmock.h>

#include "GnomeTest.h"

namespace panecast::e2e {
namespace {

class GnomeShortcuts : public GnomeTest {
protected:
    // Presses a button of Panecast's windows through its accessible action.
    void press(const std::string& name) {
        std::string out;
        ASSERT_EQ(input({"press", "panecast", name, "push button"}, &out), 0) << out;
    }
    std::string customShortcuts() {
        std::string out;
        run("gsettings", {"gsettings", "get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"}, 30,
            &out);
        return out;
    }
};

bool shows(const Widget& w, const std::string& name, const std::string& text) { return w.name == name && w.text == text; }

TEST_F(GnomeShortcuts, AnAcceptedOfferLetsTheKeysStartSharingAndRemovingItTakesOnlyOurs) {
    ASSERT_EQ(input({"move", "960", "300"}), 0);
    App& app = launch(accessible());
    ASSERT_TRUE(app.waitForState(state::stopped, 60)) << app.log();
    // No key works yet, so the panel's start button names none.
    EXPECT_TRUE(app.waitForWidget([](const Widget& w) { return w.top == "menuBarWindow" && w.text == "開始"; }, 30));

    press("設定・ショートカット…");
    ASSERT_TRUE(app.waitForWidget(
        [](const Widget& w) { return shows(w, "summary.headline", "GNOME のショートカットに追加されていません"); }, 30));
    press("GNOME のショートカットに追加…");
    press("追加する");
    ASSERT_TRUE(app.waitForWidget(
        [](const Widget& w) { return shows(w, "summary.headline", "GNOME のショートカット 3件を登録済み"); }, 30))
        << customShortcuts();
    EXPECT_THAT(customShortcuts(), ::testing::HasSubstr("/panecast-startStop/"));
    EXPECT_TRUE(app.waitForWidget([](const Widget& w) { return w.top == "menuBarWindow" && w.text == "開始  ⌃⌘S"; }, 30));

    // GNOME's settings daemon grabs the new keys a moment after the entries are written, and a
    // press before that reaches no one: press again while nothing has started (a press that
    // worked starts the session within seconds).
    bool started = false;
    for (int attempt = 0; attempt < 4 && !started; ++attempt) {
        ASSERT_EQ(input({"key", "ctrl+super+s"}), 0);
        started = app.waitForTrace([](const Trace& t) { return t.state != state::stopped; }, 10);
    }
    ASSERT_TRUE(started) << "ctrl+super+s did not start sharing";
    std::string out;
    EXPECT_EQ(input({"chooser", "--row", "0", "--row", "1"}, &out), 0) << out;
    Trace seen;
    EXPECT_TRUE(app.waitForTrace([](const Trace& t) { return t.state == state::running; }, 60, &seen))
        << describe(seen);

    press("GNOME のショートカットから削除");
    ASSERT_TRUE(app.waitForWidget(
        [](const Widget& w) { return shows(w, "summary.headline", "GNOME のショートカットに追加されていません"); }, 30));
    EXPECT_THAT(customShortcuts(), ::testing::HasSubstr("@as []"));
}

}  // namespace
}  // namespace panecast::e2e
