// Panecast's command-line tools on GNOME: the portal's chooser is answered at the first use,
// the restore token stored then lets later uses go without it, and a snapshot shows what the
// monitor shows.

#include <gmock/gmock.h>

#include <QImage>
#include <nlohmann/json.hpp>

#include <sstream>

#include "GnomeTest.h"

namespace panecast::e2e {
namespace {

// The JSON line of a --list-sources run's output (its log lines go to the same file).
nlohmann::json listing(const std::string& output) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() == '{') return nlohmann::json::parse(line, nullptr, false);
    return nlohmann::json();
}

std::vector<std::string> displayTitles(const nlohmann::json& list) {
    std::vector<std::string> out;
    if (list.is_object() && list.contains("displays"))
        for (const auto& d : list["displays"]) out.push_back(d.value("title", ""));
    return out;
}

class GnomeCommandLine : public GnomeTest {
protected:
    // Runs --list-sources, answering the chooser when `answer` is set; its JSON.
    nlohmann::json listSources(const std::string& name, bool answer) {
        auto app = start(name, {appPath(), "--list-sources"});
        if (answer) {
            std::string out;
            EXPECT_EQ(input({"chooser", "--row", "0", "--row", "1"}, &out), 0) << out;
        }
        // Were the chooser up unanswered, the tool would wait for it far longer than this.
        const auto status = app->waitExit(60);
        EXPECT_EQ(status, 0) << (status ? "" : "still waiting (for a chooser?)\n") << readFile(logOf(name));
        return listing(readFile(logOf(name)));
    }
};

TEST_F(GnomeCommandLine, ListingSourcesAsksOnceThenTheStoredTokenSkipsTheChooser) {
    ASSERT_EQ(input({"move", "960", "540"}), 0);
    const nlohmann::json first = listSources("list-first", true);
    ASSERT_THAT(displayTitles(first), ::testing::ElementsAre("Meta-0", "Meta-1")) << first.dump();
    EXPECT_TRUE(first["windows"].empty()) << "no window was granted: " << first.dump();

    const nlohmann::json again = listSources("list-again", false);
    EXPECT_EQ(displayTitles(again), displayTitles(first)) << again.dump();
    EXPECT_EQ(again["displays"], first["displays"]) << "the displays must keep their numbers";
    EXPECT_NE(input({"chooser-open"}), 0) << "a chooser is up although the token was stored";
}

TEST_F(GnomeCommandLine, ASnapshotOfADisplayShowsWhatItsMonitorShows) {
    colourWindow("snapshot test window", "d02080", "Meta-1");
    ASSERT_EQ(input({"move", "960", "540"}), 0);
    const nlohmann::json list = listSources("list", true);
    ASSERT_EQ(displayTitles(list).size(), 2u) << list.dump();

    const std::string home = desktop().environment().at("PANECAST_TESTBED_HOME");
    for (const auto& display : list["displays"]) {
        const auto id = display["source"]["display"]["_0"].get<std::uint64_t>();
        const std::string png = home + "/display-" + std::to_string(id) + ".png";
        std::string out;
        ASSERT_EQ(run("snapshot", {appPath(), "--snapshot", "display:" + std::to_string(id), "--output", png}, 90, &out),
                  0)
            << out;
        QImage image(QString::fromStdString(png));
        ASSERT_FALSE(image.isNull()) << png;
        EXPECT_EQ(image.size(), QSize(1920, 1080)) << display.dump();
        const QRgb middle = image.pixel(960, 540);
        const bool coloured = std::abs(qRed(middle) - 0xd0) < 24 && std::abs(qGreen(middle) - 0x20) < 24 &&
                              std::abs(qBlue(middle) - 0x80) < 24;
        EXPECT_EQ(coloured, display["title"] == "Meta-1")
            << display.dump() << " shows #" << std::hex << (middle & 0xffffff) << " in the middle";
    }
}

}  // namespace
}  // namespace panecast::e2e
