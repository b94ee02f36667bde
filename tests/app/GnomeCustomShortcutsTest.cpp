// GNOME's custom shortcuts written through the real gsettings tool, into a key file of the
// test's own (GLib's keyfile backend) rather than anyone's dconf.
#ifdef PANECAST_HAVE_WAYLAND

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

#include "wayland/GnomeCustomShortcuts.h"

namespace panecast::wayland {
namespace {

using State = DesktopShortcuts::State;
// The entry that stands for the user's own. Its path has to differ from what
// customKeybindingPath() gives for our actions, since the list is compared with it and ours side
// by side.
const std::string kOther = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// Points the gsettings backend at a folder of the fixture's own through environment variables,
// which child processes inherit. They belong to the whole process, so TearDown() puts them back
// for the tests that follow.
class GnomeCustomShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Copied into strings before setenv() runs, because the pointer getenv() returns may not
        // outlive a change. An unset variable is kept as an empty string.
        previousBackend_ = std::getenv("GSETTINGS_BACKEND") ? std::getenv("GSETTINGS_BACKEND") : "";
        previousConfig_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", dir_.path().toUtf8().constData(), 1);
        if (!gsettings({"get", kMediaKeysSchema, kCustomKeybindingsKey}))
            GTEST_SKIP() << "no gsettings with GNOME's media-keys schema here";
        // Someone's own shortcut, on ⌃⌘W, which ours must leave alone and report as taken.
        ASSERT_TRUE(gsettings({"set", std::string(kCustomKeybindingSchema) + ":" + kOther, "binding", "'<Primary><Super>w'"}));
        ASSERT_TRUE(gsettings({"set", std::string(kCustomKeybindingSchema) + ":" + kOther, "command", "'mine'"}));
        // The path is listed only once its binding and command are written, so the list never
        // names an empty entry.
        ASSERT_TRUE(gsettings({"set", kMediaKeysSchema, kCustomKeybindingsKey, gvariantStrings({kOther})}));
    }
    void TearDown() override {
        restore("GSETTINGS_BACKEND", previousBackend_);
        restore("XDG_CONFIG_HOME", previousConfig_);
    }
    // Empty means the variable was unset before, so it is removed rather than set to nothing.
    static void restore(const char* name, const std::string& value) {
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }

    // Runs the tool without a shell, so quotes in an argument reach it as they are. Gives nullopt
    // when it can't start, takes over 10 s, crashes or exits with an error; a "set" that works
    // gives an empty string, which still counts as success.
    static std::optional<std::string> gsettings(const std::vector<std::string>& arguments) {
        QStringList args;
        for (const auto& a : arguments) args << QString::fromStdString(a);
        QProcess p;
        p.start(QStringLiteral("gsettings"), args);
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
        return p.readAllStandardOutput().trimmed().toStdString();
    }
    static std::vector<std::string> list() {
        auto text = gsettings({"get", kMediaKeysSchema, kCustomKeybindingsKey});
        return text ? parseGVariantStrings(*text).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    }
    // Reads one string key of our entry, unquoted by the list parser. "?" marks a failed read, so
    // it can't be mistaken for a key that is really empty.
    static std::string entry(ShortcutAction action, const char* key) {
        auto text = gsettings({"get", std::string(kCustomKeybindingSchema) + ":" + customKeybindingPath(action), key});
        auto values = text ? parseGVariantStrings(*text) : std::nullopt;
        return values && values->size() == 1 ? values->front() : "?";
    }

    QTemporaryDir dir_;
    std::string previousBackend_, previousConfig_;
};

TEST_F(GnomeCustomShortcutsTest, AddingWritesOurEntriesBesideTheUsersAndRemovingTakesOnlyOurs) {
    // hideToggle is left out on purpose: it must come back as notOffered below.
    const std::vector<ShortcutAction> offered{ShortcutAction::startStop, ShortcutAction::showPicker,
                                              ShortcutAction::showWindow};
    auto shortcuts = GnomeCustomShortcuts::create("/opt/it's here/panecast", offered);
    ASSERT_TRUE(shortcuts);
    shortcuts->setBindings(defaultShortcutBindings());
    EXPECT_FALSE(shortcuts->added().value());
    EXPECT_EQ(shortcuts->states().value().at(ShortcutAction::startStop), State::notAdded);
    EXPECT_EQ(shortcuts->offerLines().size(), 3u);

    shortcuts->add();
    EXPECT_EQ(shortcuts->lastError().value(), "");
    EXPECT_TRUE(shortcuts->added().value());
    EXPECT_EQ(list(), (std::vector<std::string>{kOther, customKeybindingPath(ShortcutAction::startStop),
                                                customKeybindingPath(ShortcutAction::showPicker),
                                                customKeybindingPath(ShortcutAction::showWindow)}));
    // Within single quotes the shell has no escape, so the apostrophe of "it's" closes the quotes,
    // follows as \' and opens them again: it'\''s.
    EXPECT_EQ(entry(ShortcutAction::startStop, "command"), "'/opt/it'\\''s here/panecast' --action startStop");
    EXPECT_EQ(entry(ShortcutAction::startStop, "binding"), "<Control><Super>s");
    const auto states = shortcuts->states().value();
    EXPECT_EQ(states.at(ShortcutAction::startStop), State::registered);
    EXPECT_EQ(states.at(ShortcutAction::showPicker), State::registered);
    // The user's entry says <Primary><Super>w, and it must count as the same keys although ours
    // are written with <Control>.
    EXPECT_EQ(states.at(ShortcutAction::showWindow), State::conflict);
    EXPECT_EQ(states.at(ShortcutAction::hideToggle), State::notOffered);

    // A new binding in the application moves GNOME's shortcut with it.
    auto bindings = defaultShortcutBindings();
    bindings[ShortcutAction::showWindow] = {13, ModifierMask::control | ModifierMask::shift, "W"};
    shortcuts->setBindings(bindings);
    EXPECT_EQ(entry(ShortcutAction::showWindow, "binding"), "<Shift><Control>w");
    EXPECT_EQ(shortcuts->states().value().at(ShortcutAction::showWindow), State::registered);

    // Started again from another place, the application points GNOME's entries at itself.
    auto moved = GnomeCustomShortcuts::create("/usr/bin/panecast", offered);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->added().value());
    // The entries are listed, so added() holds, but they still carry the first path; setBindings()
    // is what rewrites them.
    EXPECT_EQ(moved->states().value().at(ShortcutAction::startStop), State::notAdded);
    moved->setBindings(bindings);
    EXPECT_EQ(entry(ShortcutAction::startStop, "command"), "'/usr/bin/panecast' --action startStop");
    EXPECT_EQ(moved->states().value().at(ShortcutAction::startStop), State::registered);

    // The first object removes entries the second one rewrote: they are found by action, not by
    // command.
    shortcuts->remove();
    EXPECT_EQ(shortcuts->lastError().value(), "");
    EXPECT_FALSE(shortcuts->added().value());
    EXPECT_EQ(list(), std::vector<std::string>{kOther});
    // An empty string and not "?": the entry's keys are cleared as well, not just its path taken
    // off the list.
    EXPECT_EQ(entry(ShortcutAction::startStop, "command"), "");
    EXPECT_EQ(gsettings({"get", std::string(kCustomKeybindingSchema) + ":" + kOther, "command"}), "'mine'");
}

}  // namespace
}  // namespace panecast::wayland

#endif
