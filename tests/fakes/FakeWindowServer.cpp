/*
 * Answers desktop queries from in-memory lists of screens, windows and applications that a test
 * fills. Windows are kept front to back, and windowList() and shareableContent() both walk that
 * one list, so their results share its stacking. Owners are looked up by process id at query time,
 * so adding or removing an application also changes what is reported for windows already there.
 */
#include "fakes/FakeWindowServer.h"

#include <algorithm>

namespace panecast {

void FakeWindowServer::addScreen(const FakeScreen& s) {
    screens_.push_back(Screen{s.frame, s.visibleFrame.value_or(s.frame), s.name, s.backingScaleFactor, s.displayNumber});
}

void FakeWindowServer::setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }

std::optional<Screen> FakeWindowServer::mainScreen() {
    // Also covers an empty screen list, where the default index 0 is already past the end.
    if (mainIndex_ >= screens_.size()) return std::nullopt;
    return screens_[mainIndex_];
}

void FakeWindowServer::addWindow(const FakeWindow& window) { windows_.push_back(window); }

void FakeWindowServer::addWindowInFront(const FakeWindow& window) { windows_.insert(windows_.begin(), window); }

void FakeWindowServer::removeWindow(std::uint32_t number) {
    // Adding a window does not check for duplicate numbers: this removes every match, while
    // window() and bringToFront() take only the frontmost one.
    std::erase_if(windows_, [number](const FakeWindow& w) { return w.number == number; });
}

FakeWindow* FakeWindowServer::window(std::uint32_t number) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [number](const FakeWindow& w) { return w.number == number; });
    // The pointer refers to a slot in windows_: adding or removing windows may invalidate it, and
    // bringToFront() may leave it on a different window.
    return it == windows_.end() ? nullptr : &*it;
}

void FakeWindowServer::bringToFront(std::uint32_t number) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [number](const FakeWindow& w) { return w.number == number; });
    // Rotating moves the windows in front back one place and keeps their order: with 3, 5, 7 and
    // number 7 the list becomes 7, 3, 5.
    if (it != windows_.end()) std::rotate(windows_.begin(), it, it + 1);
}

void FakeWindowServer::addApplication(const FakeApplication& app) {
    // Drops an earlier entry with the same process id, so findApp() has at most one match.
    removeApplication(app.processID);
    apps_.push_back(app);
}

void FakeWindowServer::removeApplication(std::int32_t processID) {
    std::erase_if(apps_, [processID](const FakeApplication& a) { return a.processID == processID; });
}

void FakeWindowServer::quitApplication(std::int32_t processID) {
    removeApplication(processID);
    std::erase_if(windows_, [processID](const FakeWindow& w) { return w.ownerPID == processID; });
    if (frontmost_ == processID) frontmost_.reset();
}

std::optional<FakeApplication> FakeWindowServer::application(std::int32_t processID) const {
    if (auto* a = findApp(processID)) return *a;
    return std::nullopt;
}

const FakeApplication* FakeWindowServer::findApp(std::int32_t pid) const {
    for (auto& a : apps_)
        if (a.processID == pid) return &a;
    return nullptr;
}

std::optional<RunningApplication> FakeWindowServer::runningApplication(std::int32_t processID) {
    auto* a = findApp(processID);
    if (!a) return std::nullopt;
    return RunningApplication{a->processID, a->bundleIdentifier, a->name};
}

WindowInfo FakeWindowServer::entryFor(const FakeWindow& w) const {
    WindowInfo info;
    if (!w.numberUnreadable) info.number = w.number;
    if (!w.ownerUnreadable) info.ownerPID = w.ownerPID;
    if (!w.layerUnreadable) info.layer = w.layer;
    info.alpha = w.alpha;
    if (!w.boundsUnreadable) info.bounds = w.bounds;
    info.name = w.name;
    // A name set on the window wins over the application's. ownerUnreadable hides only the process
    // id; the name is still looked up through it.
    if (w.ownerName) {
        info.ownerName = w.ownerName;
    } else if (auto* a = findApp(w.ownerPID)) {
        info.ownerName = a->name;
    }
    info.isOnScreen = w.isOnScreen;
    return info;
}

std::optional<WindowList> FakeWindowServer::windowList(std::uint32_t options) {
    // Counted before the unreadable check, so failed reads count as well.
    ++listQueries_;
    optionsQueried_.push_back(options);
    if (unreadable_) return std::nullopt;
    bool onScreenOnly = (options & WindowListOption::onScreenOnly) != 0;
    bool excludeDesktop = (options & WindowListOption::excludeDesktopElements) != 0;
    WindowList list;
    for (auto& w : windows_) {
        if (onScreenOnly && !w.isOnScreen) continue;
        if (excludeDesktop && w.isDesktopElement) continue;
        list.push_back(entryFor(w));
    }
    return list;
}

ShareableContent FakeWindowServer::shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) const {
    ShareableContent content;
    for (auto& s : screens_) {
        if (!s.displayNumber) continue;
        content.displays.push_back(
            ShareableDisplay{*s.displayNumber, static_cast<int>(s.frame.width), static_cast<int>(s.frame.height)});
    }
    for (auto& w : windows_) {
        if (excludingDesktopWindows && w.isDesktopElement) continue;
        if (onScreenWindowsOnly && !w.isOnScreen) continue;
        // Fields are copied straight from the window, so the unreadable switches have no effect
        // here.
        ShareableWindow sw;
        sw.windowID = w.number;
        sw.frame = w.bounds;
        sw.title = w.name;
        sw.windowLayer = w.layer;
        sw.isOnScreen = w.isOnScreen;
        if (auto* a = findApp(w.ownerPID)) {
            sw.owningApplication = ShareableApplication{a->bundleIdentifier.value_or(""), a->name, a->processID};
        }
        content.windows.push_back(std::move(sw));
    }
    return content;
}

}  // namespace panecast
