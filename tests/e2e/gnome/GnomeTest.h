#pragma once
// The fixture of the GNOME Wayland suite: each test has a headless GNOME session of its own
// (scripts/testbed.sh start DIR gnome: two virtual monitors Meta-0 at 0,0 and Meta-1 at 1920,0,
// PipeWire and the ScreenCast portal), since tests move its pointer, answer its portal and leave
// restore tokens in its permission store. Programs run as the session's user; what is on screen
// is read through a screencast of the test's own (panecast-gnome-grab); input goes through
// mutter's remote desktop and the accessibility bus (panecast-gnome-input).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/App.h"
#include "support/Desktop.h"

namespace panecast::e2e {

// A pixel a monitor must show (or no longer show): "X,Y=RRGGBB" in monitor coordinates.
struct Pixel {
    int x = 0, y = 0;
    std::string colour;
    bool negate = false;
};

class GnomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Desktop& desktop() { return *desktop_; }

    // A program of the session (as its user), its output in DIR/NAME.log.
    std::unique_ptr<Process> start(const std::string& name, const std::vector<std::string>& argv);
    // Runs one to its end (within `seconds`); its exit status, -1 when it did not end.
    int run(const std::string& name, const std::vector<std::string>& argv, double seconds = 90,
            std::string* output = nullptr);
    std::string logOf(const std::string& name) const;
    bool waitForOutput(const std::string& name, const std::string& text, double seconds) const;

    // The input driver: "move X Y", "click", "key COMBO", "chooser ...", "press APP NAME".
    int input(const std::vector<std::string>& command, std::string* output = nullptr);
    // Waits until the monitor shows the pixels (within `seconds`); the driver's report if not.
    bool monitorShows(const std::string& connector, const std::vector<Pixel>& pixels, double seconds,
                      std::string* report = nullptr);
    // A window of one colour covering the monitor; waits until it says it is shown.
    Process* colourWindow(const std::string& title, const std::string& colour, const std::string& connector);
    // The corners and the middle of a 1920 x 1080 monitor, all of one colour.
    static std::vector<Pixel> filledWith(const std::string& colour, bool negate = false);

    static std::string sourceTool(const std::string& name) { return sourceDir() + "/tests/tools/" + name; }

    // Panecast itself, as the session's user with its trace on; checked for sanitizer reports at
    // the end of the test.
    App& launch(App::Options options = {});
    // Options that have Qt show Panecast's widgets on the accessibility bus, where
    // `input({"press", "panecast", NAME})` presses them wherever the shell placed the window.
    static App::Options accessible();
    // `panecast --action NAME` (the running one's control verbs); its exit status.
    int action(const std::string& name);

private:
    std::unique_ptr<Desktop> desktop_;
    std::vector<std::unique_ptr<Process>> windows_;
    std::vector<std::string> logs_;
    std::vector<std::unique_ptr<App>> apps_;
    int runs_ = 0;
};

}  // namespace panecast::e2e
