/*
 * Stages coloured windows on a test desktop, works the application by keys and clicks, and waits
 * until its output window shows what a test expects. Input goes through xdotool commands run on
 * the desktop, while window ids and pixels come over the scene's own X connection in screen_. The
 * source picker is worked from the widget list the application reports, whose positions give the
 * points to click. Test windows stay in windows_ until the scene goes, even after closeWindow(),
 * so the pointers openWindow() returns hold that long.
 */
#include "support/Scene.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <cstdio>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace panecast::e2e {

// The desktop is kept by reference and must outlive the scene.
Scene::Scene(const Desktop& desktop) : desktop_(desktop), screen_(desktop.display()) {}

bool Scene::paintDesktops() {
    std::vector<std::string> desktop{"--type", "desktop"};
    // i3 tiles desktop windows like any other: there they are left to us, under every window.
    const auto wm = desktop_.environment().find("PANECAST_TESTBED_WM");
    if (wm != desktop_.environment().end() && wm->second == "i3")
        desktop.insert(desktop.end(), {"--override-redirect", "--below"});
    return openWindow("e2e left desktop", colour::leftDesktop, "1920x1080+0+0", desktop) &&
           openWindow("e2e right desktop", colour::rightDesktop, "1920x1080+1920+0", desktop);
}

TestWindow* Scene::openWindow(const std::string& title, std::uint32_t rgb, const std::string& geometry,
                              const std::vector<std::string>& extraArguments) {
    // Six digits and the terminating null fit; the mask below keeps a set top byte from adding
    // more. Cyan, 0x00e0e0, keeps its leading zeros as 00e0e0.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", rgb & 0xffffff);
    auto w = std::make_unique<TestWindow>();
    w->title = title;
    w->rgb = rgb;
    // Entries are not taken out of windows_, so the number differs for each window opened:
    // window-0.out, then window-1.out.
    const std::string out = desktop_.dir() + "/window-" + std::to_string(windows_.size()) + ".out";
    std::vector<std::string> argv = {toolPath("panecast-testwindow"), "--title", title, "--color", hex, "--geometry",
                                     geometry};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    w->process = std::make_unique<Process>(argv, Process::Options{desktop_.environmentEntries(), out, false});
    // It prints its id once the window is mapped.
    if (!waitUntil([&] { return readFile(out).find("0x") != std::string::npos; }, 30)) return nullptr;
    // Base 16 accepts the 0x prefix and stops at the line's end, so the id has to come first in
    // the output.
    w->id = std::uint32_t(std::strtoul(readFile(out).c_str(), nullptr, 16));
    // Framed and placed by the window manager before anyone lists it.
    waitUntil([&] { return screen_.isViewable(w->id); }, 30);
    screen_.windowManagerRoundTrip();
    // The vector holds pointers, so a TestWindow stays where it is when the vector grows.
    windows_.push_back(std::move(w));
    return windows_.back().get();
}

void Scene::closeWindow(TestWindow& window) {
    screen_.destroyWindow(window.id);
    screen_.sync();
}

std::map<std::string, std::uint32_t> Scene::displayIDs() {
    std::map<std::string, std::uint32_t> out;
    const std::string text = desktop_.output(shellQuote(appPath()) + " --list-sources 2>/dev/null");
    // With exceptions off, output that is not JSON gives a discarded value, and the caller gets an
    // empty map.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.contains("displays")) return out;
    // An entry titled LEFT with 67 at source.display._0 gives out["LEFT"] = 67.
    for (const auto& d : json["displays"]) out[d["title"].get<std::string>()] = d["source"]["display"]["_0"].get<std::uint32_t>();
    return out;
}

bool Scene::key(const std::string& combination) {
    // Modifiers that are held down are lifted first, so they do not mix into the combination.
    return desktop_.run("xdotool key --clearmodifiers " + shellQuote(combination)) == 0;
}

bool Scene::click(int x, int y) {
    return desktop_.run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
}

bool Scene::activate(const TestWindow& window) {
    return desktop_.run("xdotool windowactivate --sync " + std::to_string(window.id)) == 0;
}

std::optional<std::uint32_t> Scene::outputWindow(App& app, double seconds) {
    std::optional<std::uint32_t> found;
    // The predicate stores the window as it tests for it; with 0 seconds this is a single look.
    waitUntil([&] { return (found = screen_.findWindow(app.pid(), "panecast")).has_value(); }, seconds);
    return found;
}

std::optional<Image> Scene::grabOutput(App& app) {
    // No wait here, since waitForOutput() does the polling.
    auto w = outputWindow(app, 0);
    if (!w) return std::nullopt;
    return screen_.grab(*w);
}

bool Scene::waitForOutput(App& app, const std::function<bool(const Image&)>& holds, double seconds, std::string* last) {
    std::optional<Image> seen;
    const bool held = waitUntil(
        [&] {
            seen = grabOutput(app);
            // Rewritten at each poll, so after a timeout it describes the final attempt.
            if (last) *last = seen ? summarize(*seen) : "no output window on screen";
            return seen && holds(*seen);
        },
        seconds);
    // What it showed instead stays beside the desktop's logs (kept with PANECAST_E2E_KEEP=1).
    if (!held && seen) seen->save(desktop_.dir() + "/last-output.ppm");
    return held;
}

bool Scene::waitForPlaceholder(App& app, double seconds, std::string* last) {
    return waitForOutput(app, looksLikePlaceholder, seconds, last);
}

bool Scene::waitForColour(App& app, std::uint32_t rgb, double share, double seconds, std::string* last) {
    // With a share of 0.9, 950 matching pixels of 1000 counted give 0.95 and pass.
    return waitForOutput(app, [&](const Image& image) { return image.fraction(rgb) >= share; }, seconds, last);
}

// Opens the picker, brings the tile into view, clicks it and waits for the count to change, then
// hands the focus away. The result tells whether the count changed, not whether the picker closed.
bool Scene::tickInPicker(App& app, const std::string& title, const TestWindow& focus) {
    if (!key("ctrl+super+p")) return false;
    auto isTile = [&](const Widget& w) {
        return w.top == "sourcePickerWindow" && w.type == "panecast::SourcePickerTile" && w.text == title;
    };
    auto tile = app.waitForWidget(isTile, 30);
    if (!tile) {
        std::fprintf(stderr, "no tile titled %s in the picker\n", title.c_str());
        return false;
    }
    // A tile below the fold is scrolled into view with the wheel, as a user would.
    for (int turn = 0; turn < 8; ++turn) {
        // Looked up afresh each turn, because scrolling moves the tile.
        std::optional<Widget> viewport;
        for (const auto& w : app.widgets()) {
            if (w.top == "sourcePickerWindow" && w.name == "qt_scrollarea_viewport") viewport = w;
            if (isTile(w)) tile = w;
        }
        // Compares bottom edges: a tile at y 700, 150 high, ends at 850 and needs scrolling in a
        // viewport that ends at 800.
        if (!viewport || tile->y + tile->height <= viewport->y + viewport->height) break;
        // Button 5 is the wheel turned down. The pointer goes over the viewport first, as the
        // wheel acts on what lies under it.
        desktop_.run("xdotool mousemove " + std::to_string(viewport->centreX()) + " " +
                     std::to_string(viewport->centreY()) + " click --repeat 3 5");
        // The tile moving up says the wheel was handled.
        const int was = tile->y;
        app.waitForWidget([&](const Widget& w) { return isTile(w) && w.y < was; }, 30);
    }
    // The header counts the ticked sources (and says nothing with none): a change says the click landed.
    auto count = [&] {
        for (const auto& w : app.widgets())
            if (w.top == "sourcePickerWindow" && w.name == "pickerCount") return w.text;
        return std::string();
    };
    // Must be read before the click, or there is nothing to compare with.
    const std::string before = count();
    if (!click(tile->centreX(), tile->centreY())) return false;
    const bool changed = waitUntil([&] { return count() != before; }, 30);
    // Done even when the click changed nothing, so that the picker is not left open for the next
    // step.
    activate(focus);
    waitUntil(
        [&] {
            for (const auto& w : app.widgets())
                if (w.top == "sourcePickerWindow") return false;
            return true;
        },
        30);
    if (!changed) std::fprintf(stderr, "the picker's count stayed at '%s' after the click\n", before.c_str());
    return changed;
}

std::string Scene::settingsPath() const { return desktop_.configHome() + "/panecast/panecast.conf"; }

void Scene::seedSettings(const std::map<std::string, std::string>& text,
                         const std::map<std::string, std::string>& bytes) {
    ::mkdir((desktop_.configHome() + "/panecast").c_str(), 0755);
    // Keys already in the file and not named here keep their values.
    QSettings settings(QString::fromStdString(settingsPath()), QSettings::IniFormat);
    for (const auto& [k, v] : text) settings.setValue(QString::fromStdString(k), QString::fromStdString(v));
    // Stored as QByteArray, which QSettings writes in a form of its own and reads back as bytes;
    // passing the size keeps zero bytes. A key in both maps ends up with its bytes.
    for (const auto& [k, v] : bytes)
        settings.setValue(QString::fromStdString(k), QByteArray(v.data(), qsizetype(v.size())));
    settings.sync();
}

}  // namespace panecast::e2e
