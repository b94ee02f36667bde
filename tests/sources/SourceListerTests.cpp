/*
 * Checks how raw capture content becomes the lists of displays and windows, and the sets of
 * sources that exist or are on screen. Most tests build a ShareableContent from listable() windows
 * and hand it to the static functions of SourceLister, with FakeWindowServer supplying the screens
 * and the program's own bundle identifier. The two fetch tests go through
 * ScreenCaptureSourceSnapshotLister with ContentService as the capture service, and must run the
 * ManualMainQueue before they read a result. The fixture captures log lines, so the tests can
 * compare these too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fakes/FakeWindowServer.h"
#include "sources/ScreenCaptureSourceSnapshotLister.h"
#include "sources/SourceLister.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

using namespace panecast;

namespace {

const ShareableApplication kEditor{"/usr/bin/editor", "Editor", 42};

// Builds a window that passes the whole filter, so a test that changes one property knows which
// rule decided. The number goes into the title: listable(3) is titled "window 3".
ShareableWindow listable(std::uint32_t id, ShareableApplication app = kEditor) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = Rect(0, 0, 800, 600);
    w.title = "window " + std::to_string(id);
    w.windowLayer = 0;
    w.isOnScreen = true;
    w.owningApplication = std::move(app);
    return w;
}

std::vector<CaptureSource> windowSources(const SourceLister::Lists& lists) {
    std::vector<CaptureSource> out;
    for (auto& info : lists.windows) out.push_back(info.source);
    return out;
}

class SourceListerTest : public ::testing::Test {
protected:
    // The own-window row in the filter test gives its window this same identifier, so the two
    // strings have to stay equal.
    void SetUp() override {
        setLogSink(log);
        server.setMainBundleIdentifier("/usr/bin/panecast");
    }
    // The sink is set outside the fixture and would outlast it, so it is taken out again before
    // the next test.
    void TearDown() override { setLogSink(nullptr); }

    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    FakeWindowServer server;
};

// One row of the filter table. The three expectations are separate because a window can be missing
// from the list and still belong to one or both sets.
struct FilterCase {
    const char* behaviour;
    ShareableWindow window;
    bool listed;
    bool exists;
    bool onScreen;
};

// Changes a copy and returns it, so a table row stays a single expression. The change is a plain
// function pointer, which means the lambdas passed in cannot capture anything.
ShareableWindow with(ShareableWindow w, void (*change)(ShareableWindow&)) {
    change(w);
    return w;
}

}  // namespace

// Most rows change one property of a listable window. The size rows pin the limits: 199.5 is
// dropped and 200 is kept, so the width is not rounded up first, and NAN counts as too small. A
// filtered window stays in existingSources; only the excluded number 99 removes it from there,
// while isOnScreen decides about onScreenSources.
TEST_F(SourceListerTest, FilterRulesDecideWhatIsListedWhileTheSetsKeepEveryWindowThatIsNotExcluded) {
    const std::vector<FilterCase> cases{
        {"an ordinary titled window is listed", listable(1), true, true, true},
        {"a window without an owning application is dropped",
         with(listable(1), [](ShareableWindow& w) { w.owningApplication.reset(); }), false, true, true},
        {"our own windows are dropped",
         with(listable(1), [](ShareableWindow& w) { w.owningApplication->bundleIdentifier = "/usr/bin/panecast"; }),
         false, true, true},
        {"an excluded window is in neither list nor set", listable(99), false, false, false},
        {"a window on another layer is dropped", with(listable(1), [](ShareableWindow& w) { w.windowLayer = 25; }),
         false, true, true},
        {"an untitled window is dropped", with(listable(1), [](ShareableWindow& w) { w.title.reset(); }), false, true,
         true},
        {"an empty title is dropped", with(listable(1), [](ShareableWindow& w) { w.title = ""; }), false, true, true},
        {"a title of one blank is listed", with(listable(1), [](ShareableWindow& w) { w.title = " "; }), true, true,
         true},
        {"a 199 x 600 window is dropped", with(listable(1), [](ShareableWindow& w) { w.frame = Rect(0, 0, 199, 600); }),
         false, true, true},
        {"a 199.5 wide window is dropped",
         with(listable(1), [](ShareableWindow& w) { w.frame = Rect(0, 0, 199.5, 600); }), false, true, true},
        {"a 200 x 100 window is listed", with(listable(1), [](ShareableWindow& w) { w.frame = Rect(0, 0, 200, 100); }),
         true, true, true},
        {"a window 99.5 high is dropped",
         with(listable(1), [](ShareableWindow& w) { w.frame = Rect(0, 0, 800, 99.5); }), false, true, true},
        {"a frame that could not be measured is dropped",
         with(listable(1), [](ShareableWindow& w) { w.frame = Rect(0, 0, NAN, NAN); }), false, true, true},
        {"a hidden system application is dropped",
         with(listable(1), [](ShareableWindow& w) { w.owningApplication->bundleIdentifier = "com.apple.controlcenter"; }),
         false, true, true},
        {"an identifier that begins with a hidden prefix is dropped",
         with(listable(1),
              [](ShareableWindow& w) { w.owningApplication->bundleIdentifier = "com.apple.controlcenter.helper"; }),
         false, true, true},
        {"an identifier that only contains a hidden prefix later is listed",
         with(listable(1),
              [](ShareableWindow& w) { w.owningApplication->bundleIdentifier = "org.example.com.apple.controlcenter"; }),
         true, true, true},
        {"hidden prefixes are case-sensitive",
         with(listable(1), [](ShareableWindow& w) { w.owningApplication->bundleIdentifier = "com.apple.Dock"; }), true,
         true, true},
        {"a minimised window is listed and exists but is not on screen",
         with(listable(1), [](ShareableWindow& w) { w.isOnScreen = false; }), true, true, false},
        {"a small window off screen exists only",
         with(listable(1),
              [](ShareableWindow& w) {
                  w.isOnScreen = false;
                  w.frame = Rect(0, 0, 50, 50);
              }),
         false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ShareableContent content{{{1, 1920, 1080}}, {c.window}};
        // 99 is excluded in each row, but only the row built with listable(99) has that number.
        auto snapshot = SourceLister::makeSnapshot(content, {99}, server);
        const auto source = CaptureSource::window(c.window.windowID);
        EXPECT_EQ(snapshot.lists.windows.size(), c.listed ? 1u : 0u);
        EXPECT_EQ(snapshot.existingSources.contains(source), c.exists);
        EXPECT_EQ(snapshot.onScreenSources.contains(source), c.onScreen);
        EXPECT_TRUE(snapshot.existingSources.contains(CaptureSource::display(1)));
        EXPECT_TRUE(snapshot.onScreenSources.contains(CaptureSource::display(1)));
        // Both entry points must give the same lists for the same input, exclusions included.
        EXPECT_EQ(snapshot.lists, SourceLister::makeLists(content, {99}, server));
    }
}

// With no identifier of our own, a window whose application has none either must not be mistaken
// for ours and dropped.
TEST_F(SourceListerTest, WithoutOwnBundleIdentifierNoWindowIsTakenForOurs) {
    server.setMainBundleIdentifier(std::nullopt);
    ShareableContent content{{}, {listable(1, {"", "Nameless", 7})}};
    auto lists = SourceLister::makeLists(content, {}, server);
    ASSERT_EQ(lists.windows.size(), 1u);
    EXPECT_FALSE(lists.windows[0].windowOwner.has_value()) << "an empty bundle identifier gives no owner";
}

TEST_F(SourceListerTest, HiddenPrefixesAreTheSevenSystemInterfaceProcesses) {
    // Compares vectors, so a change in the order of the prefixes fails here as well as a change in
    // their text.
    EXPECT_EQ(SourceLister::hiddenBundlePrefixes(),
              (std::vector<std::string>{"com.apple.dock", "com.apple.controlcenter", "com.apple.systemuiserver",
                                        "com.apple.NotificationCenter", "com.apple.WindowManager",
                                        "com.apple.loginwindow", "com.apple.wallpaper"}));
    for (auto& prefix : SourceLister::hiddenBundlePrefixes()) {
        EXPECT_TRUE(SourceLister::isHiddenSystemApp({prefix, "x", 5})) << prefix;
    }
    // The identifier must begin with a prefix, not the other way round: "com.apple" is shorter
    // than each of the seven and stays visible.
    EXPECT_FALSE(SourceLister::isHiddenSystemApp({"com.apple", "x", 5}));
}

// Screens are matched by display number, not by position. The numberless screen names nothing, the
// first of the two screens numbered 2 wins, and display 7 has no screen, so it gets the fallback
// title. The size text comes from the content, which is why display 7 still shows 1280 × 800.
TEST_F(SourceListerTest, DisplaysKeepTheServiceOrderAndTakeTheNameOfTheScreenWithTheirNumber) {
    server.addScreen({.frame = Rect(0, 0, 10, 10), .name = "numberless"});
    server.addScreen({.displayNumber = 2, .frame = Rect(0, 0, 2560, 1440), .name = "DELL U2720Q"});
    server.addScreen({.displayNumber = 2, .frame = Rect(0, 0, 2560, 1440), .name = "second of that number"});
    server.addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Built-in"});
    ShareableContent content{{{2, 2560, 1440}, {7, 1280, 800}, {1, 1920, 1080}}, {}};

    auto lists = SourceLister::makeLists(content, {}, server);

    ASSERT_EQ(lists.displays.size(), 3u);
    EXPECT_EQ(lists.displays[0], (CaptureSourceInfo{CaptureSource::display(2), "DELL U2720Q", "2560 × 1440", {}}));
    EXPECT_EQ(lists.displays[1], (CaptureSourceInfo{CaptureSource::display(7), "ディスプレイ", "1280 × 800", {}}));
    EXPECT_EQ(lists.displays[2], (CaptureSourceInfo{CaptureSource::display(1), "Built-in", "1920 × 1080", {}}));
    EXPECT_TRUE(lists.windows.empty());
}

// Names compare by code point, without regard to language or case: "Z" (U+005A) comes before "a"
// (U+0061), then "É" (U+00C9), then "メ" (U+30E1). Windows of one application keep their incoming
// order, so 3 stays before 5 and 1 before 6.
TEST_F(SourceListerTest, WindowsSortStablyByApplicationNameInCodePointOrder) {
    const ShareableApplication zed{"/usr/bin/zed", "Zed", 10};
    const ShareableApplication alpha{"/usr/bin/alpha", "alpha", 11};
    const ShareableApplication japanese{"/usr/bin/memo", "メモ", 12};
    const ShareableApplication accented{"/usr/bin/eclair", "Éclair", 13};
    ShareableContent content{{},
                             {listable(1, alpha), listable(2, japanese), listable(3, zed), listable(4, accented),
                              listable(5, zed), listable(6, alpha)}};

    auto lists = SourceLister::makeLists(content, {}, server);

    EXPECT_EQ(windowSources(lists), (std::vector<CaptureSource>{CaptureSource::window(3), CaptureSource::window(5),
                                                                CaptureSource::window(1), CaptureSource::window(6),
                                                                CaptureSource::window(4), CaptureSource::window(2)}));
    EXPECT_EQ(lists.windows[0], (CaptureSourceInfo{CaptureSource::window(3), "window 3", "Zed",
                                                   WindowOwnerIdentity{10, "/usr/bin/zed"}}));
}

// A window without a usable owner is still listed; it only lacks the identity. Process identifiers
// 0 and -3 give none, and 1 is the lowest that does.
TEST_F(SourceListerTest, OwnerNeedsAProcessIdentifierOfAtLeastOneAndABundleIdentifier) {
    struct Row {
        ShareableApplication app;
        std::optional<WindowOwnerIdentity> owner;
    };
    const std::vector<Row> rows{
        {{"/usr/bin/a", "A", 0}, std::nullopt},
        {{"/usr/bin/a", "A", -3}, std::nullopt},
        {{"", "A", 5}, std::nullopt},
        {{"/usr/bin/a", "A", 1}, WindowOwnerIdentity{1, "/usr/bin/a"}},
    };
    for (auto& row : rows) {
        auto lists = SourceLister::makeLists({{}, {listable(1, row.app)}}, {}, server);
        ASSERT_EQ(lists.windows.size(), 1u);
        EXPECT_EQ(lists.windows[0].windowOwner, row.owner) << row.app.processID << " " << row.app.bundleIdentifier;
    }
}

// The raw count is taken before filtering and includes excluded windows. Of the three here, window
// 2 falls to its layer and window 3 to the exclusion, which leaves 1 shown. makeSnapshot also
// writes just one line, and empty content is logged like any other.
TEST_F(SourceListerTest, EveryListingWritesOneCountLine) {
    ShareableContent content{{{1, 1920, 1080}, {2, 800, 600}},
                             {listable(1), with(listable(2), [](ShareableWindow& w) { w.windowLayer = 3; }),
                              listable(3)}};
    SourceLister::makeLists(content, {3}, server);
    SourceLister::makeSnapshot({}, {}, server);
    EXPECT_EQ(log->plainLines(),
              (std::vector<std::string>{"[panecast] SourceLister: 2 displays, 3 raw windows → 1 shown after filter",
                                        "[panecast] SourceLister: 0 displays, 0 raw windows → 0 shown after filter"}));
}

namespace {

// A capture service that only answers content requests, with what the test sets.
class ContentService final : public CaptureService {
public:
    // Must be set before shareableContent is called, which dereferences it without a check.
    std::optional<Result<ShareableContent>> answer;
    // The two flags of each request in parameter order: excludingDesktopWindows, then
    // onScreenWindowsOnly.
    std::vector<std::pair<bool, bool>> requests;

    Task<Result<ShareableContent>> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override {
        requests.emplace_back(excludingDesktopWindows, onScreenWindowsOnly);
        return answerLater(*answer);
    }
    std::shared_ptr<CaptureStream> makeStream(ContentFilter, StreamConfiguration,
                                              std::weak_ptr<CaptureStreamDelegate>) override {
        return nullptr;
    }
    Task<Result<std::shared_ptr<const PixelBuffer>>> captureImage(ContentFilter, StreamConfiguration) override {
        return answerLater<Result<std::shared_ptr<const PixelBuffer>>>(PlatformError{"test", 1, ""});
    }
};

}  // namespace

TEST_F(SourceListerTest, FetchAsksForContentWithoutDesktopWindowsButWithOffScreenOnes) {
    ManualMainQueue q;
    auto service = std::make_shared<ContentService>();
    auto serverPtr = std::make_shared<FakeWindowServer>();
    serverPtr->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Main"});
    service->answer = ShareableContent{{{1, 1920, 1080}}, {listable(5), listable(6)}};
    auto lister = std::make_unique<ScreenCaptureSourceSnapshotLister>(service, serverPtr);

    auto task = lister->fetch({6});
    task.startInPlace();
    lister.reset();  // the fetch carries what it needs
    // The answer arrives through the main queue, so the task has no result to read until the queue
    // has run.
    q.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    auto result = task.result();

    ASSERT_TRUE(result.ok());
    // Asking for on-screen windows only would lose minimised ones, which the filter lists on
    // purpose.
    EXPECT_EQ(service->requests, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(result->lists.displays[0].title, "Main");
    EXPECT_EQ(windowSources(result->lists), std::vector<CaptureSource>{CaptureSource::window(5)});
    // The exclusion given to fetch reaches the sets too: window 6 is missing here and not just
    // from the list.
    EXPECT_EQ(result->existingSources,
              (std::unordered_set<CaptureSource>{CaptureSource::display(1), CaptureSource::window(5)}));
}

TEST_F(SourceListerTest, FetchFailsWithTheServiceErrorUnchangedAndLogsNothing) {
    ManualMainQueue q;
    auto service = std::make_shared<ContentService>();
    service->answer = Result<ShareableContent>(PlatformError{"com.example.capture", -3801, "declined"});
    ScreenCaptureSourceSnapshotLister lister(service, std::make_shared<FakeWindowServer>());

    auto task = lister.fetch({});
    task.startInPlace();
    q.runUntilIdle();
    auto result = task.result();

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "com.example.capture");
    EXPECT_EQ(result.error().code, -3801);
    EXPECT_EQ(result.error().message, "declined");
    // The count line belongs to a listing, and a failed request never gets as far as making one.
    EXPECT_TRUE(log->plainLines().empty());
}
