#pragma once
// The furniture of an end-to-end scene on a test desktop: a coloured desktop on each monitor, test
// windows of known colours, key presses and clicks through the X server, the source numbers the
// application itself lists, and the output window's pixels.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/App.h"
#include "support/Desktop.h"
#include "support/Screen.h"

namespace panecast::e2e {

// Colours no other thing on the desktop has.
namespace colour {
inline constexpr std::uint32_t leftDesktop = 0x203050;
inline constexpr std::uint32_t rightDesktop = 0x502030;
inline constexpr std::uint32_t magenta = 0xff00ff;
inline constexpr std::uint32_t cyan = 0x00e0e0;
inline constexpr std::uint32_t yellow = 0xe0e000;
inline constexpr std::uint32_t orange = 0xff8000;
}  // namespace colour

// A panecast-testwindow: one colour, a title, its own process.
struct TestWindow {
    std::unique_ptr<Process> process;
    std::uint32_t id = 0;
    std::string title;
    std::uint32_t rgb = 0;
    pid_t pid() const { return process->pid(); }
};

class Scene {
public:
    explicit Scene(const Desktop& desktop);

    const Desktop& desktop() const { return desktop_; }
    Screen& screen() { return screen_; }

    // Fills each monitor with a desktop window of its own colour, so a frame tells which monitor it shows.
    bool paintDesktops();
    // Opens a test window and waits until it is mapped; null when it does not come up.
    TestWindow* openWindow(const std::string& title, std::uint32_t rgb, const std::string& geometry,
                           const std::vector<std::string>& extraArguments = {});
    void closeWindow(TestWindow& window);  // the window goes, its program stays

    // The monitors as the application lists them, by name ("LEFT", "RIGHT").
    std::map<std::string, std::uint32_t> displayIDs();

    bool key(const std::string& combination);
    bool click(int x, int y);
    bool activate(const TestWindow& window);

    // The application's output window, once it is on screen.
    std::optional<std::uint32_t> outputWindow(App& app, double seconds = 30);
    std::optional<Image> grabOutput(App& app);
    // Polls the output window until `holds`; the last image seen goes to `last`.
    bool waitForOutput(App& app, const std::function<bool(const Image&)>& holds, double seconds,
                       std::string* last = nullptr);
    bool waitForPlaceholder(App& app, double seconds, std::string* last = nullptr);
    // At least `share` of the output (inside its margins) has the colour.
    bool waitForColour(App& app, std::uint32_t rgb, double share, double seconds, std::string* last = nullptr);

    // Ticks the source titled `title` in the source picker (opened with its default shortcut) and
    // lets the picker go again by activating `focus`.
    bool tickInPicker(App& app, const std::string& title, const TestWindow& focus);

    // Writes settings for the next launch, in the application's own file format.
    void seedSettings(const std::map<std::string, std::string>& text, const std::map<std::string, std::string>& bytes);
    std::string settingsPath() const;

private:
    const Desktop& desktop_;
    Screen screen_;
    std::vector<std::unique_ptr<TestWindow>> windows_;
};

}  // namespace panecast::e2e
