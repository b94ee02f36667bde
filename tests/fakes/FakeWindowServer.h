#pragma once
// A scriptable window server for the logic tests: monitors, windows with owners in front-to-back
// order, running applications, a pointer and a frontmost application. Everything is set
// directly by the test; queries are counted so a test can tell how often the list was read.
//
//   auto ws = std::make_shared<FakeWindowServer>();
//   ws->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
//   ws->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
//   ws->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes"});
//   ws->setFrontmostPID(42);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureService.h"
#include "platform/WindowServer.h"

namespace panecast {

// One window as the fake server knows it. The `...Unreadable` switches make the matching field
// of the window-list entry absent, as a server that could not read it would report.
struct FakeWindow {
    std::uint32_t number = 0;
    std::int32_t ownerPID = 0;
    Rect bounds{};  // window-server space (top-left origin of the primary monitor)
    std::string name{};
    std::int64_t layer = 0;
    double alpha = 1.0;
    bool isOnScreen = true;
    bool isDesktopElement = false;  // left out when desktop elements are excluded
    std::optional<std::string> ownerName{};  // default: the owning application's name
    bool numberUnreadable = false;
    bool ownerUnreadable = false;
    bool layerUnreadable = false;
    bool boundsUnreadable = false;
};

struct FakeApplication {
    std::int32_t processID = 0;
    std::optional<std::string> bundleIdentifier{};
    std::string name{};
};

struct FakeScreen {
    std::optional<std::uint32_t> displayNumber{};
    Rect frame{};  // screen space (bottom-left origin of the primary monitor)
    std::string name{};
    std::optional<Rect> visibleFrame{};  // default: the frame
    double backingScaleFactor = 1.0;
};

class FakeWindowServer : public WindowServer {
public:
    // ---- scripting ----
    void addScreen(const FakeScreen& screen);
    void setScreens(std::vector<Screen> screens);
    void clearScreens() { screens_.clear(); }
    // Which screen mainScreen() reports, by index into the screen list; default the first.
    // An index past the end makes mainScreen() absent.
    void setMainScreenIndex(std::size_t index) { mainIndex_ = index; }

    // Appends behind the windows already there (the list is front to back).
    void addWindow(const FakeWindow& window);
    // Puts a window in front of all others.
    void addWindowInFront(const FakeWindow& window);
    void removeWindow(std::uint32_t number);
    void clearWindows() { windows_.clear(); }
    // The stored window with this number, to change it in place; null when there is none.
    FakeWindow* window(std::uint32_t number);
    void bringToFront(std::uint32_t number);
    void setWindowListUnreadable(bool unreadable) { unreadable_ = unreadable; }

    void addApplication(const FakeApplication& app);
    // Forgets the application (its windows stay unless removed too).
    void removeApplication(std::int32_t processID);
    // Forgets the application and removes its windows.
    void quitApplication(std::int32_t processID);
    std::optional<FakeApplication> application(std::int32_t processID) const;

    void setFrontmostPID(std::optional<std::int32_t> pid) { frontmost_ = pid; }
    void setMouseLocation(Point p) { mouse_ = p; }
    void setCurrentProcessID(std::int32_t pid) { currentPID_ = pid; }
    void setMainBundleIdentifier(std::optional<std::string> id) { mainBundle_ = std::move(id); }

    // What a capture service would list for this desktop: one display per screen with a number,
    // and the windows (desktop elements left out when asked, on-screen ones only when asked) with
    // their owning applications.
    ShareableContent shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) const;

    // ---- observation ----
    int windowListQueryCount() const { return listQueries_; }
    const std::vector<std::uint32_t>& windowListOptionsQueried() const { return optionsQueried_; }
    void resetCounters() {
        listQueries_ = 0;
        optionsQueried_.clear();
    }

    // ---- WindowServer ----
    std::optional<WindowList> windowList(std::uint32_t options) override;
    std::optional<std::int32_t> frontmostApplicationPID() override { return frontmost_; }
    std::optional<RunningApplication> runningApplication(std::int32_t processID) override;
    std::int32_t currentProcessID() override { return currentPID_; }
    std::optional<std::string> mainBundleIdentifier() override { return mainBundle_; }
    std::vector<Screen> screens() override { return screens_; }
    std::optional<Screen> mainScreen() override;
    Point mouseLocation() override { return mouse_; }

private:
    WindowInfo entryFor(const FakeWindow& w) const;
    const FakeApplication* findApp(std::int32_t pid) const;

    std::vector<Screen> screens_;
    std::size_t mainIndex_ = 0;
    std::vector<FakeWindow> windows_;
    std::vector<FakeApplication> apps_;
    bool unreadable_ = false;
    std::optional<std::int32_t> frontmost_;
    Point mouse_;
    std::int32_t currentPID_ = 1000;
    std::optional<std::string> mainBundle_ = std::string("/usr/bin/panecast");
    int listQueries_ = 0;
    std::vector<std::uint32_t> optionsQueried_;
};

}  // namespace panecast
