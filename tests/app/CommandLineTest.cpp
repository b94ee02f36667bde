/*
 * Tests the command line in two layers: parsing, refusals and exit codes with made-up session
 * environments, and the capture tools against test windows on a real X desktop. Both go through
 * run(), which calls runCommandLine inside this process and collects its output in string streams.
 * The desktop tests repeat a command under pumpUntil until it gives the expected result, because a
 * new window takes time to be listed, framed or capturable. Their fixture removes the temporary
 * folder after each test.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../x11/TestWindows.h"
#include "support/Log.h"
#include "../x11/X11TestSupport.h"

namespace panecast {
namespace {

struct Outcome {
    // Empty when the command line asks for the application itself and the session allows it; a
    // number is the exit code of a finished command.
    std::optional<int> status;
    std::string out, err;
};

Outcome run(const std::vector<std::string>& args, SessionEnvironment env) {
    std::ostringstream out, err;
    Outcome r;
    r.status = runCommandLine(args, env, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// A default environment counts as being outside an X11 session, so a tool run with it can get no
// further than that check.
SessionEnvironment noDisplay() { return {}; }
SessionEnvironment x11() { return SessionEnvironment::current(); }

// Covers the options of the two capture tools, window numbers in hexadecimal, and the mode chosen
// when no option is given.
TEST(CommandLine, ReadsEachToolAndItsOptions) {
    auto p = CommandLine::parse({"--snapshot", "window:0x400003", "--output", "a.png", "--cursor"});
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->mode, CommandLine::Mode::snapshot);
    EXPECT_EQ(p->source, CaptureSource::window(0x400003));
    EXPECT_EQ(p->output, "a.png");
    EXPECT_TRUE(p->cursor);

    auto b = CommandLine::parse({"--bench-capture", "display:17", "--seconds", "2.5", "--fps", "60"});
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(b->mode, CommandLine::Mode::benchCapture);
    EXPECT_EQ(b->source, CaptureSource::display(17));
    EXPECT_EQ(b->seconds, 2.5);
    EXPECT_EQ(b->fps, 60);

    EXPECT_EQ(CommandLine::parse({})->mode, CommandLine::Mode::application);
    EXPECT_EQ(CommandLine::parse({"--list-sources"})->mode, CommandLine::Mode::listSources);
    // Help wins even beside an unknown option, which is refused when it stands alone.
    EXPECT_EQ(CommandLine::parse({"--bogus", "--help"})->mode, CommandLine::Mode::help);
}

// Each case must fail twice: in parse(), and in run() with the usage exit code and text. As run()
// gets no display here, this also shows that the arguments are judged before the session, since a
// valid tool command in the same environment exits with kExitNotX11.
TEST(CommandLine, RefusesMalformedCommandLines) {
    const std::vector<std::vector<std::string>> malformed = {
        {"--bogus"},
        {"--snapshot"},
        {"--snapshot", "display:1"},                          // no --output
        {"--snapshot", "screen:1", "--output", "a.png"},      // not a source
        {"--snapshot", "display:1", "--output"},              // no file name
        {"--bench-capture", "display:1"},                     // no --seconds
        {"--bench-capture", "display:1", "--seconds", "0"},   // not positive
        {"--bench-capture", "display:1", "--seconds", "x"},
        {"--bench-capture", "display:1", "--seconds", "1", "--fps", "-3"},
        {"--bench-capture", "display:1", "--seconds", "1", "--fps", "0.0001"},  // rounds to no limit at all
        {"--bench-capture", "display:1", "--seconds", "1", "--fps", "0.0009"},
        {"--bench-capture", "display:1", "--seconds", "1", "--fps", "1000.5"},
        {"--bench-capture", "display:1", "--seconds", "1", "--output", "a.png"},
        {"--snapshot", "display:1", "--output", "a.png", "--seconds", "1"},
        {"--list-sources", "--snapshot", "display:1", "--output", "a.png"},
        {"--cursor"},
        {"--version", "--list-sources"},
    };
    for (const auto& args : malformed) {
        // All cases share the same checks, so the joined arguments tell which one failed.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(CommandLine::parse(args).ok()) << joined;
        Outcome r = run(args, noDisplay());
        EXPECT_EQ(r.status, kExitUsage) << joined;
        EXPECT_NE(r.err.find("usage: panecast"), std::string::npos) << joined;
    }
    // A rate too small for the stream to keep is refused with the range, never run unlimited.
    Outcome tiny = run({"--bench-capture", "display:1", "--seconds", "1", "--fps", "0.0001"}, noDisplay());
    EXPECT_NE(tiny.err.find("--fps needs a number from 0.001 to 1000"), std::string::npos) << tiny.err;
    // The lower bound itself is accepted, while 0.0009 in the list above falls just below it and
    // is refused.
    auto slowest = CommandLine::parse({"--bench-capture", "display:1", "--seconds", "1", "--fps", "0.001"});
    ASSERT_TRUE(slowest.ok()) << slowest.error().message;
    EXPECT_EQ(slowest->fps, 0.001);
}

// Action names must match exactly, including case: "startStop" is accepted, "startstop" and the
// empty name are not. Neither option can be combined with another tool.
TEST(CommandLine, ActionTakesOneOfTheFourShortcutActionsAndStatusStandsAlone) {
    for (const char* name : {"startStop", "showPicker", "showWindow", "hideToggle"}) {
        auto p = CommandLine::parse({"--action", name});
        ASSERT_TRUE(p.ok()) << name << ": " << p.error().message;
        EXPECT_EQ(p->mode, CommandLine::Mode::action);
        EXPECT_EQ(p->action, name);
    }
    EXPECT_EQ(CommandLine::parse({"--status"})->mode, CommandLine::Mode::status);

    const std::vector<std::vector<std::string>> malformed = {
        {"--action"}, {"--action", "startstop"}, {"--action", ""}, {"--status", "--action", "startStop"},
        {"--action", "startStop", "--list-sources"}, {"--status", "--cursor"}, {"--status", "extra"},
    };
    for (const auto& args : malformed) {
        Outcome r = run(args, noDisplay());
        // Some cases have a single argument, so the second is read only when it exists.
        EXPECT_EQ(r.status, kExitUsage) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(r.err.find("usage: panecast"), std::string::npos);
    }
    // The message says what the actions are.
    Outcome r = run({"--action", "quit"}, noDisplay());
    // The message spells out the full list in this order, so adding or renaming an action means
    // changing this text too.
    EXPECT_NE(r.err.find("unknown action: quit (startStop, showPicker, showWindow or hideToggle)"), std::string::npos)
        << r.err;
    EXPECT_NE(usageText().find("--action"), std::string::npos);
    EXPECT_NE(usageText().find("--status"), std::string::npos);
}

// Numbers may be decimal or hexadecimal with either case of the prefix. 0xFFFFFFFF is the largest
// accepted, and 4294967296, one more, is refused, as are signs, trailing characters and a
// capitalised kind.
TEST(CommandLine, SourcesAreDisplayOrWindowWithA32BitNumber) {
    EXPECT_EQ(parseSourceArgument("display:1"), CaptureSource::display(1));
    EXPECT_EQ(parseSourceArgument("window:4194307"), CaptureSource::window(4194307));
    EXPECT_EQ(parseSourceArgument("window:0x400003"), CaptureSource::window(0x400003));
    EXPECT_EQ(parseSourceArgument("display:0XFFFFFFFF"), CaptureSource::display(0xffffffffu));
    for (const char* bad : {"display:", "display:0x", "display:4294967296", "display:-1", "display:1x", "window:12 ",
                            "Display:1", "window", "0x400003", ""})
        EXPECT_FALSE(parseSourceArgument(bad)) << bad;
}

TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
    Outcome help = run({"--help"}, noDisplay());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--list-sources"), std::string::npos);
    Outcome version = run({"--version"}, noDisplay());
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix and not just that the name occurs somewhere.
    EXPECT_EQ(version.out.rfind("panecast ", 0), 0u);
    EXPECT_TRUE(version.err.empty());
}

TEST(CommandLine, OutsideAnX11SessionSaysSoInOneLineAndExits3) {
    SessionEnvironment wayland;
    wayland.display = ":0";  // Xwayland may be there; Panecast still needs an X11 session
    wayland.sessionType = "wayland";
    SessionEnvironment emptyDisplay;
    emptyDisplay.display = "";
    // Three ways to be outside: nothing set, a Wayland session although a display is named, and a
    // display that is set but empty.
    for (const auto& env : {noDisplay(), wayland, emptyDisplay}) {
        // The empty argument list asks for the application itself, which must be refused in the
        // same way as a tool.
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--list-sources"}}) {
            Outcome r = run(args, env);
            EXPECT_EQ(r.status, kExitNotX11);
            EXPECT_NE(r.err.find("needs an X11 session"), std::string::npos);
            // Exactly one newline shows that the message is a single line and that no usage text
            // follows it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    SessionEnvironment fine;
    fine.display = ":0";
    fine.sessionType = "x11";
    EXPECT_FALSE(notAnX11Session(fine));
    // With a usable session the result has no status, which tells the caller to go on and start
    // the application instead of exiting.
    EXPECT_EQ(run({}, fine).status, std::nullopt) << "the application itself starts";
}

// ---- the tools on the real desktop ----

class CommandLineOnDesktop : public ::testing::Test {
protected:
    void SetUp() override { PANECAST_REQUIRE_DISPLAY(); }
    // The process id in the folder name keeps test processes running at the same time apart. A
    // second call in one test records the same folder again, which does no harm: remove_all
    // accepts a path that is already gone.
    std::string tempPath(const std::string& name) {
        auto dir = std::filesystem::temp_directory_path() / ("panecast-cli-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        dirs.push_back(dir);
        return (dir / name).string();
    }
    // Runs after a failed ASSERT as well, so files of a failed test do not reach the next one.
    void TearDown() override {
        for (auto& d : dirs) std::filesystem::remove_all(d);
    }
    std::vector<std::filesystem::path> dirs;
};

TEST_F(CommandLineOnDesktop, ListsSourcesAsOneJsonObject) {
    auto w = testing::TestWindow::start({"--title", "Listed 一覧", "--color", "00ff00", "--geometry", "400x300+300+300",
                                         "--class", "Lister"});
    // Declared outside the lambda because entry points into it. Each pass replaces the whole
    // object, and the loop ends with the pass that sets entry, so the pointer stays valid for the
    // checks below.
    nlohmann::json listed;
    const nlohmann::json* entry = nullptr;
    ASSERT_TRUE(testing::pumpUntil([&] {
        Outcome r = run({"--list-sources"}, x11());
        if (r.status != 0) return false;
        listed = nlohmann::json::parse(r.out);
        for (const auto& e : listed["windows"])
            if (e["source"] == CaptureSource::window(w->window).toJson()) entry = &e;
        return entry != nullptr;
    }));
    // The title mixes ASCII and Japanese, so this also checks that the text arrives as UTF-8
    // through the window's properties and the JSON.
    EXPECT_EQ((*entry)["title"], "Listed 一覧");
    EXPECT_EQ((*entry)["subtitle"], "Lister");
    EXPECT_EQ((*entry)["windowOwner"]["processID"], w->pid);
    // The identifier is a path here, and only its end is compared because the folder depends on
    // where the test program was built.
    EXPECT_TRUE((*entry)["windowOwner"]["bundleIdentifier"].get<std::string>().ends_with("/panecast-testwindow"));
    ASSERT_GE(listed["displays"].size(), 1u);
    EXPECT_TRUE(listed["displays"][0]["source"].contains("display"));
    // Ties the test to a desktop whose first display is 1920 by 1080 pixels.
    EXPECT_EQ(listed["displays"][0]["subtitle"], "1920 × 1080");
    EXPECT_FALSE(listed["displays"][0].contains("windowOwner"));
}

TEST_F(CommandLineOnDesktop, SnapshotOfAWindowIsItsPixelsFrameIncluded) {
    auto w = testing::TestWindow::start({"--title", "Shot", "--color", "ff0000", "--geometry", "300x200+200+200"});
    std::string png = tempPath("shot.png");
    Outcome r;
    // Until the window manager framed it: the image then has the frame's size.
    ASSERT_TRUE(testing::pumpUntil([&] {
        r = run({"--snapshot", str("window:", w->window), "--output", png}, x11());
        // The client area is 300 by 200, and the window manager of the test desktop adds 2 columns
        // and 25 rows. Another theme or window manager would need other numbers here.
        return r.status == 0 && QImage(QString::fromStdString(png)).size() == QSize(302, 225);
    })) << r.err;
    QImage image(QString::fromStdString(png));
    // The centre of the 302 by 225 image lies in the client area on whichever sides the frame
    // takes its space.
    EXPECT_EQ(image.pixelColor(151, 112), QColor(255, 0, 0));
    // run() works inside this process, so its process id is the one that would appear in the
    // temporary name.
    EXPECT_FALSE(std::filesystem::exists(png + ".partial-" + std::to_string(::getpid())));
}

// In a folder others may write, a link planted at the output or at a name the temporary file
// might take must not lead the image into a file of ours.
TEST_F(CommandLineOnDesktop, SnapshotNeverWritesThroughAPlantedLink) {
    auto w = testing::TestWindow::start({"--title", "Planted", "--color", "00ff00", "--geometry", "300x200+200+200"});
    const std::string png = tempPath("planted.png");
    const std::string victim = tempPath("victim.txt");
    const std::string otherVictim = tempPath("other-victim.txt");
    // Both files get known text, so that a single byte written through either link would show in
    // the comparison below.
    for (const std::string& v : {victim, otherVictim}) {
        std::FILE* f = std::fopen(v.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    auto readAll = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // One link sits at the output path and the other at a temporary name built from it and this
    // process id, each leading to its own file, so a failure tells which path was followed.
    std::filesystem::create_symlink(victim, png);
    std::filesystem::create_symlink(otherVictim, png + ".partial-" + std::to_string(::getpid()));

    Outcome r;
    ASSERT_TRUE(testing::pumpUntil([&] {
        // Repeating is harmless to the checks: once a run has replaced the link at the output,
        // later runs would meet a plain file.
        r = run({"--snapshot", str("window:", w->window), "--output", png}, x11());
        return r.status == 0;
    })) << r.err;
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_EQ(readAll(otherVictim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(png)) << "the link at the output is replaced, not followed";
    // The picture must also be right, since a command that merely left the other files alone
    // without writing the image would pass the checks above.
    EXPECT_EQ(QImage(QString::fromStdString(png)).pixelColor(151, 112), QColor(0, 255, 0));
    int left = 0;
    // The planted link has ".partial" in its own name, so the expected count is 1. A count of 2
    // would mean a temporary file was left behind, and 0 that the planted link was removed.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(png).parent_path()))
        left += entry.path().filename().string().find(".partial") != std::string::npos;
    EXPECT_EQ(left, 1) << "only the planted link is left beside it";
}

TEST_F(CommandLineOnDesktop, ASourceThatDoesNotExistExits2AndWritesNoFile) {
    std::string png = tempPath("none.png");
    // Both numbers are assumed to be unused on the test desktop. They are well formed, so the
    // refusal comes from looking up the source and not from parsing.
    for (const char* source : {"window:0x7ffffff0", "display:12345"}) {
        Outcome r = run({"--snapshot", source, "--output", png}, x11());
        EXPECT_EQ(r.status, kExitNoSuchSource) << source;
        // The message must repeat the source as the user typed it, hexadecimal included.
        EXPECT_NE(r.err.find(source), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(png));
        // The options are valid here too, so both tools must report a missing source with the same
        // exit code.
        Outcome b = run({"--bench-capture", source, "--seconds", "0.2"}, x11());
        EXPECT_EQ(b.status, kExitNoSuchSource) << source;
    }
}

TEST_F(CommandLineOnDesktop, BenchCaptureReportsFramesOfARunningStream) {
    auto w = testing::TestWindow::start({"--title", "Bench", "--color", "0000ff", "--geometry", "300x200+200+200"});
    Outcome r;
    ASSERT_TRUE(testing::pumpUntil([&] {
        r = run({"--bench-capture", str("window:", w->window), "--seconds", "1.2", "--fps", "20"}, x11());
        return r.status == 0;
    })) << r.err;
    auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["source"], str("window:", w->window));
    // The report gives the measured time, which may run over the requested 1.2 seconds but not
    // fall short of it.
    EXPECT_GE(report["seconds"].get<double>(), 1.2);
    // A still window: the first frame and the once-a-second refresh.
    EXPECT_GE(report["frames"].get<long>(), 1);
    // The report repeats the requested rate, not the one reached. At 20 a second, 1.2 seconds
    // leave room for 24 frames, but a window that never changes need not produce them, so one is
    // enough above.
    EXPECT_EQ(report["requestedFPS"], 20.0);
}

}  // namespace
}  // namespace panecast
