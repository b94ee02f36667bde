/*
 * Builds two views of the same shareable content: sets of sources that exist or are on screen, and
 * titled lists to choose from. makeSnapshot() fills the sets itself and leaves the lists to
 * makeLists(), which applies the much stricter isListed() to each window. A window can therefore
 * be in the sets without being in the lists. Nothing is remembered between calls except the
 * constant prefix table.
 */
#include "sources/SourceLister.h"

#include <algorithm>

#include "support/Log.h"

namespace panecast {

namespace {

// Both limits are inclusive and both must be met: a 200 by 100 window passes, a 199 by 400 one
// does not.
constexpr double kMinimumWindowWidth = 200;
constexpr double kMinimumWindowHeight = 100;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string displayTitle(std::uint32_t displayID, const std::vector<Screen>& screens) {
    for (auto& screen : screens) {
        if (!screen.displayNumber) continue;
        if (*screen.displayNumber == displayID) return screen.localizedName;
    }
    // Reached when no screen carries this number, so a display the service reports still gets a
    // title.
    return "ディスプレイ";
}

// The order matters: the owner must be checked before the tests that dereference it. makeLists()
// also relies on a true result to dereference the owner and the title without checks of its own.
bool isListed(const ShareableWindow& window, const std::unordered_set<std::uint32_t>& excluded,
              const std::optional<std::string>& ownBundleID) {
    if (!window.owningApplication) return false;
    // When our own bundle identifier is unknown, this test drops nothing.
    if (ownBundleID && window.owningApplication->bundleIdentifier == *ownBundleID) return false;
    if (excluded.contains(window.windowID)) return false;
    if (window.windowLayer != 0) return false;
    if (!window.title || window.title->empty()) return false;
    // Written as "not at least" so that a frame the service could not measure (NaN) is dropped.
    if (!(window.frame.width >= kMinimumWindowWidth)) return false;
    if (!(window.frame.height >= kMinimumWindowHeight)) return false;
    if (SourceLister::isHiddenSystemApp(*window.owningApplication)) return false;
    return true;
}

}  // namespace

const std::vector<std::string>& SourceLister::hiddenBundlePrefixes() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<std::string> prefixes{
        "com.apple.dock",        "com.apple.controlcenter", "com.apple.systemuiserver", "com.apple.NotificationCenter",
        "com.apple.WindowManager", "com.apple.loginwindow",  "com.apple.wallpaper",
    };
    return prefixes;
}

bool SourceLister::isHiddenSystemApp(const ShareableApplication& app) {
    const auto& prefixes = hiddenBundlePrefixes();
    // An entry also covers longer identifiers: "com.apple.dock.extra" is hidden by
    // "com.apple.dock". The comparison is case-sensitive.
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return startsWith(app.bundleIdentifier, prefix); });
}

SourceLister::Snapshot SourceLister::makeSnapshot(const ShareableContent& content,
                                                  const std::unordered_set<std::uint32_t>& excludingWindowIDs,
                                                  WindowServer& windowServer) {
    Snapshot snapshot;
    // Each reported display counts as on screen, and the excluded IDs apply to windows only.
    for (auto& display : content.displays) {
        snapshot.existingSources.insert(CaptureSource::display(display.displayID));
        snapshot.onScreenSources.insert(CaptureSource::display(display.displayID));
    }
    for (auto& window : content.windows) {
        // Only excluded IDs are left out here. An untitled or very small window still counts as
        // existing, so its absence from the lists must not be read as the window being gone.
        if (excludingWindowIDs.contains(window.windowID)) continue;
        snapshot.existingSources.insert(CaptureSource::window(window.windowID));
        if (window.isOnScreen) snapshot.onScreenSources.insert(CaptureSource::window(window.windowID));
    }
    snapshot.lists = makeLists(content, excludingWindowIDs, windowServer);
    return snapshot;
}

SourceLister::Lists SourceLister::makeLists(const ShareableContent& content,
                                            const std::unordered_set<std::uint32_t>& excludingWindowIDs,
                                            WindowServer& windowServer) {
    Lists lists;
    const std::size_t rawWindowCount = content.windows.size();

    const std::vector<Screen> screens = windowServer.screens();
    for (auto& display : content.displays) {
        CaptureSourceInfo info;
        info.source = CaptureSource::display(display.displayID);
        info.title = displayTitle(display.displayID, screens);
        info.subtitle = str(display.width, " × ", display.height);
        lists.displays.push_back(std::move(info));
    }

    const std::optional<std::string> ownBundleID = windowServer.mainBundleIdentifier();
    for (auto& window : content.windows) {
        if (!isListed(window, excludingWindowIDs, ownBundleID)) continue;
        const ShareableApplication& app = *window.owningApplication;
        CaptureSourceInfo info;
        info.source = CaptureSource::window(window.windowID);
        info.title = *window.title;
        info.subtitle = app.applicationName;
        // The identity needs both parts. With a process ID of 0 or an empty bundle identifier the
        // window is still listed, but windowOwner is not filled in.
        if (app.processID >= 1 && !app.bundleIdentifier.empty()) {
            info.windowOwner = WindowOwnerIdentity{app.processID, app.bundleIdentifier};
        }
        lists.windows.push_back(std::move(info));
    }

    // Byte order of UTF-8 text is code-point order; stable so one application's windows keep
    // the service's front-to-back order.
    std::stable_sort(lists.windows.begin(), lists.windows.end(),
                     [](const CaptureSourceInfo& a, const CaptureSourceInfo& b) { return *a.subtitle < *b.subtitle; });

    logPlain(str("[panecast] SourceLister: ", lists.displays.size(), " displays, ", rawWindowCount, " raw windows → ",
                 lists.windows.size(), " shown after filter"));
    return lists;
}

}  // namespace panecast
