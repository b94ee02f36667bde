// The GNOME Wayland testbed itself: what the desktop suite there relies on (a window's pixels
// seen through a screencast, the portal's chooser answered through its accessibility tree, a
// restore token that skips it) holds before any Panecast test depends on it.

#include <gmock/gmock.h>

#include <sstream>

#include "GnomeTest.h"

namespace panecast::e2e {
namespace {

using ::testing::HasSubstr;

// The "stream NODE X Y W H" lines of a portal client's output.
std::vector<std::string> streams(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("stream ", 0) == 0) out.push_back(line.substr(line.find(' ', 7) + 1));
    return out;
}

std::string token(const std::string& output) {
    const auto at = output.find("token ");
    if (at == std::string::npos) return {};
    return output.substr(at + 6, output.find('\n', at) - at - 6);
}

class GnomeTestbed : public GnomeTest {};

TEST_F(GnomeTestbed, AColouredWindowShowsOnItsMonitorThroughAScreenCast) {
    colourWindow("left test window", "e01010", "Meta-0");
    std::string report;
    EXPECT_TRUE(monitorShows("Meta-0", filledWith("e01010"), 30, &report)) << report;
    colourWindow("right test window", "10c030", "Meta-1");
    EXPECT_TRUE(monitorShows("Meta-1", filledWith("10c030"), 30, &report)) << report;
    // The first is still where it was: each monitor is its own stream.
    EXPECT_TRUE(monitorShows("Meta-0", filledWith("e01010"), 30, &report)) << report;
}

TEST_F(GnomeTestbed, TheChooserIsAnsweredOnceAndItsTokenRestoresTheMonitorsWithoutIt) {
    ASSERT_EQ(input({"move", "960", "540"}), 0);
    auto client = start("portal-first", {sourceTool("panecast-portal-client"), "--types", "monitor"});
    ASSERT_TRUE(waitForOutput("portal-first", "asking", 30)) << readFile(logOf("portal-first"));
    std::string answer;
    ASSERT_EQ(input({"chooser", "--row", "0", "--row", "1"}, &answer), 0) << answer;
    ASSERT_EQ(client->waitExit(30), 0) << readFile(logOf("portal-first"));
    const std::string first = readFile(logOf("portal-first"));
    EXPECT_THAT(streams(first), ::testing::UnorderedElementsAre("0 0 1920 1080", "1920 0 1920 1080")) << first;
    const std::string restore = token(first);
    ASSERT_FALSE(restore.empty()) << first;

    // No one answers this time: the token alone must bring the same monitors back.
    auto again = start("portal-again", {sourceTool("panecast-portal-client"), "--types", "monitor", "--token", restore});
    ASSERT_EQ(again->waitExit(60), 0) << readFile(logOf("portal-again"));
    const std::string second = readFile(logOf("portal-again"));
    EXPECT_THAT(streams(second), ::testing::UnorderedElementsAre("0 0 1920 1080", "1920 0 1920 1080")) << second;
    EXPECT_NE(token(second), "") << second;
    EXPECT_NE(input({"chooser-open"}), 0) << "a chooser opened although the token was good";
}

TEST_F(GnomeTestbed, AWindowIsGrantedThroughTheChoosersWindowList) {
    colourWindow("granted test window", "2040e0", "Meta-1");
    ASSERT_EQ(input({"move", "960", "540"}), 0);
    auto client = start("portal-window", {sourceTool("panecast-portal-client"), "--types", "both"});
    ASSERT_TRUE(waitForOutput("portal-window", "asking", 30)) << readFile(logOf("portal-window"));
    std::string answer;
    ASSERT_EQ(input({"chooser", "--tab", "window", "--name", "granted test window"}, &answer), 0) << answer;
    ASSERT_EQ(client->waitExit(30), 0) << readFile(logOf("portal-window"));
    const std::string out = readFile(logOf("portal-window"));
    ASSERT_EQ(streams(out).size(), 1u) << out;
    EXPECT_THAT(streams(out)[0], HasSubstr("1920 1080")) << out;
}

TEST_F(GnomeTestbed, CancellingTheChooserRefusesTheSession) {
    ASSERT_EQ(input({"move", "2880", "540"}), 0);
    auto client = start("portal-cancel", {sourceTool("panecast-portal-client")});
    ASSERT_TRUE(waitForOutput("portal-cancel", "asking", 30)) << readFile(logOf("portal-cancel"));
    std::string answer;
    ASSERT_EQ(input({"chooser", "--cancel"}, &answer), 0) << answer;
    EXPECT_EQ(client->waitExit(30), 1);
    EXPECT_THAT(readFile(logOf("portal-cancel")), HasSubstr("cancelled"));
}

}  // namespace
}  // namespace panecast::e2e
