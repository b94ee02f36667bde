/*
 * Checks how the source picker's model turns shareable content into lists of displays and windows
 * and then fills in their thumbnails. The fixture wires a model to a fake capture service, whose
 * content comes from a fake window server. A refresh is started as a task and the manual queue is
 * then run, so a test can hold, release, fail or abandon a call and look at the lists in between.
 * Holds and failures are set up before the refresh they are meant for, because they apply to the
 * calls that come next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeCaptureService.h"
#include "fakes/FakeWindowServer.h"
#include "session/SourcePickerModel.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

using namespace panecast;

namespace {

const CaptureSource kDisplay1 = CaptureSource::display(1);
const CaptureSource kDisplay2 = CaptureSource::display(2);
// An image matched by number alone, without the kind of source, could land on display 1 instead of
// on this window.
const CaptureSource kWindow1 = CaptureSource::window(1);  // same number as display 1
const CaptureSource kWindow9 = CaptureSource::window(9);
constexpr std::uint32_t kOwnWindow = 101;
constexpr std::uint32_t kOwnUnlistedWindow = 202;  // such as the border overlay, not in the content

// An image that remembers which capture made it.
class TaggedImage final : public PixelBuffer {
public:
    TaggedImage(ContentFilter filter, int w, int h) : filter(std::move(filter)), w_(w), h_(h) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    // The storage is 4 bytes whatever the width and height, so tests may compare an image's size
    // and filter but must not walk its pixels.
    int bytesPerRow() const override { return 4; }
    const std::uint8_t* data() const override { return bytes_; }
    const ContentFilter filter;

private:
    int w_, h_;
    std::uint8_t bytes_[4] = {};
};

// Gives null for an entry without an image, so callers first check through withImages that the
// image has arrived.
const TaggedImage* tagOf(const SourcePreview& p) { return dynamic_cast<const TaggedImage*>(p.image.get()); }

std::vector<CaptureSource> ids(const std::vector<SourcePreview>& list) {
    std::vector<CaptureSource> out;
    for (auto& p : list) out.push_back(p.id);
    return out;
}

// The sources whose entries hold an image, displays then windows.
std::vector<CaptureSource> withImages(const SourcePickerModel& m) {
    std::vector<CaptureSource> out;
    // The order is that of the lists, not that in which images arrived, so expected values can be
    // written down in a fixed order.
    for (auto* list : {&m.displays().value(), &m.windows().value()})
        for (auto& p : *list)
            if (p.image) out.push_back(p.id);
    return out;
}

// The coroutine keeps its own shared pointer to the model until the refresh returns, so a test
// about a model going away has to use the fixture's refresh instead. The flag is a plain pointer
// and must outlive the task.
Task<void> refreshThenMark(std::shared_ptr<SourcePickerModel> model, bool* finished) {
    co_await model->refresh();
    *finished = true;
}

// The desktop: displays 1 (1920 x 1080) and 2 (1280 x 1024); the editor's window 1 and the
// browser's window 9; window 101, one of our own, on display 1; a minimised window 5. Our own
// windows are 101 and 202, which the content does not list.
class SourcePickerModelTest : public ::testing::Test {
protected:
    SourcePickerModelTest() {
        setLogSink(logs);
        server->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
        server->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024), .name = "Right"});
        server->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
        server->addApplication({.processID = 43, .bundleIdentifier = "/usr/bin/browser", .name = "Browser"});
        server->addApplication({.processID = 44, .bundleIdentifier = "/usr/bin/viewer", .name = "Viewer"});
        server->addWindow({.number = kOwnWindow, .ownerPID = 44, .bounds = Rect(0, 0, 640, 360), .name = "own"});
        server->addWindow({.number = 1, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes"});
        server->addWindow({.number = 5, .ownerPID = 42, .bounds = Rect(0, 0, 800, 600), .name = "minimised",
                           .isOnScreen = false});
        server->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(2000, 100, 900, 700), .name = "page"});
        // The server is asked at the time of each answer, so windows added or removed between
        // refreshes, or while a fetch is held, show up in the content.
        capture->contentSource = [this](bool d, bool o) { return server->shareableContent(d, o); };
        // Each image carries the filter and the size it was requested with, which lets a test tell
        // whose capture ended up on an entry.
        capture->imageMaker = [](const ContentFilter& f, const StreamConfiguration& c) {
            return std::make_shared<TaggedImage>(f, c.width, c.height);
        };
        // The model gets the excluded window numbers through a callback, and counting its calls
        // shows when and how often a refresh asks for them.
        model = SourcePickerModel::create(
            [this] {
                ++exclusionCalls;
                return std::unordered_set<std::uint32_t>{kOwnWindow, kOwnUnlistedWindow};
            },
            capture, server);
    }
    ~SourcePickerModelTest() override {
        // The model goes before the queue is emptied, so that anything posted while it is being
        // destroyed is dropped as well. The log sink is detached last, when neither can write to
        // it any more.
        model.reset();
        queue.dropAll();
        setLogSink(nullptr);
    }

    void refresh() { spawn(model->refresh()); }
    // A held call does not keep the queue busy, so this returns with held captures still
    // unanswered and the model still loading.
    void refreshAndSettle() {
        refresh();
        queue.runUntilIdle();
    }
    // Call this before the refresh: the holds are used up by the next n captures, in the order the
    // model asks for them.
    void holdCaptures(int n) {
        for (int i = 0; i < n; ++i) capture->holdNext(FakeCall::captureImage);
    }
    // Keeps the picker's own lines, so that other log output cannot upset the counts.
    std::vector<std::string> failureLines() const {
        std::vector<std::string> out;
        for (auto& l : logs->plainLines())
            if (l.starts_with("[panecast] picker")) out.push_back(l);
        return out;
    }

    // Declared first, so it is built before the model and the fakes and destroyed after them.
    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeWindowServer> server = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeCaptureService> capture = std::make_shared<FakeCaptureService>();
    int exclusionCalls = 0;
    std::shared_ptr<SourcePickerModel> model;
};

TEST_F(SourcePickerModelTest, ListsComeFirstWithoutImagesThenEachImageLandsOnItsOwnEntry) {
    // Two displays and two listed windows make four captures, so none can answer before the lists
    // have been looked at.
    holdCaptures(4);
    bool finished = false;
    spawn(refreshThenMark(model, &finished));
    queue.runUntilIdle();

    auto fetches = capture->callsOf(FakeCall::shareableContent);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_TRUE(fetches[0].excludingDesktopWindows);
    EXPECT_TRUE(fetches[0].onScreenWindowsOnly);
    EXPECT_EQ(exclusionCalls, 1);

    // The minimised window is not in on-screen content; our own window is excluded; windows
    // are sorted by application.
    EXPECT_EQ(ids(model->displays().value()), (std::vector{kDisplay1, kDisplay2}));
    // Browser sorts before Editor, so window 9 leads although window 1 was added to the server
    // first.
    EXPECT_EQ(ids(model->windows().value()), (std::vector{kWindow9, kWindow1}));
    EXPECT_EQ(model->windows().value()[1].info.title, "notes");
    EXPECT_EQ(model->windows().value()[1].info.windowOwner, (WindowOwnerIdentity{42, "/usr/bin/editor"}));
    EXPECT_TRUE(withImages(*model).empty());
    EXPECT_TRUE(model->isLoading().value());

    // One capture per entry, displays then windows, all in flight at once.
    auto captures = capture->callsOf(FakeCall::captureImage);
    ASSERT_EQ(captures.size(), 4u);
    // Four held at the same time means that no capture waits for an earlier one to answer.
    EXPECT_EQ(capture->heldCount(FakeCall::captureImage), 4u);
    // Display images leave out our own windows, also those the content does not list.
    EXPECT_EQ(*captures[0].filter, ContentFilter::displayExcludingWindows(1, {kOwnWindow, kOwnUnlistedWindow}));
    EXPECT_EQ(*captures[1].filter, ContentFilter::displayExcludingWindows(2, {kOwnWindow, kOwnUnlistedWindow}));
    EXPECT_EQ(*captures[2].filter, ContentFilter::desktopIndependentWindow(9));
    EXPECT_EQ(*captures[3].filter, ContentFilter::desktopIndependentWindow(1));
    std::vector<std::pair<int, int>> sizes;
    for (auto& c : captures) {
        EXPECT_FALSE(c.configuration->showsCursor);
        EXPECT_EQ(c.configuration->pixelFormat, kPixelFormatBGRA);
        sizes.emplace_back(c.configuration->width, c.configuration->height);
    }
    // The width is fixed at 480 and the height follows the source: 1080 * 480 / 1920 = 270, 1024 *
    // 480 / 1280 = 384, 700 * 480 / 900 = 373.3, cut to 373, and 600 * 480 / 800 = 360.
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{480, 270}, {480, 384}, {480, 373}, {480, 360}}));

    // Images arrive one by one, each on its own entry: window 1 and display 1 stay apart.
    int published = 0;
    // Without dropFirst the current list would be counted too, and the single image released next
    // would give 2 instead of 1.
    auto counter = model->displays().subscribe([&](auto&) { ++published; }, {.dropFirst = true});
    capture->release(FakeCall::captureImage);  // display 1
    queue.runUntilIdle();
    EXPECT_EQ(withImages(*model), (std::vector{kDisplay1}));
    EXPECT_EQ(tagOf(model->displays().value()[0])->filter.displayID, 1u);
    EXPECT_EQ(published, 1);
    capture->release(FakeCall::captureImage);  // display 2
    capture->release(FakeCall::captureImage);  // window 9
    queue.runUntilIdle();
    EXPECT_EQ(withImages(*model), (std::vector{kDisplay1, kDisplay2, kWindow9}));
    // One capture out of four is still open, which is enough to keep both the loading flag up and
    // the refresh from returning.
    EXPECT_TRUE(model->isLoading().value());
    EXPECT_FALSE(finished);
    capture->release(FakeCall::captureImage);  // window 1
    queue.runUntilIdle();
    EXPECT_EQ(withImages(*model), (std::vector{kDisplay1, kDisplay2, kWindow9, kWindow1}));
    EXPECT_EQ(tagOf(model->windows().value()[1])->filter, ContentFilter::desktopIndependentWindow(1));
    EXPECT_EQ(tagOf(model->windows().value()[1])->height(), 360);
    EXPECT_FALSE(model->isLoading().value());
    EXPECT_TRUE(finished) << "the refresh returns once its last capture has answered";
}

TEST_F(SourcePickerModelTest, AFailedOrDroppedCaptureLeavesItsEntryWithoutAnImageAndLoadingStillEnds) {
    // The failing call does not use up the hold set after it, so display 1 fails and display 2 is
    // the one held.
    capture->failNext(FakeCall::captureImage, {"fake.capture", -3801, ""});  // display 1
    holdCaptures(1);                                                     // display 2, dropped below
    refreshAndSettle();
    // The held capture is given up without an image or an error, and the model must still count it
    // as ended, or loading would stay true.
    ASSERT_TRUE(capture->abandon(FakeCall::captureImage));
    queue.runUntilIdle();

    EXPECT_EQ(withImages(*model), (std::vector{kWindow9, kWindow1}));
    EXPECT_EQ(model->displays().value().size(), 2u);
    EXPECT_EQ(model->displays().value()[0].info.title, "Left");
    EXPECT_FALSE(model->isLoading().value());
    // A capture that fails costs one thumbnail and is not logged, unlike a failed fetch, which
    // writes a line.
    EXPECT_TRUE(failureLines().empty());
}

TEST_F(SourcePickerModelTest, AFailedFetchKeepsTheListsWritesOneLineAndEndsLoading) {
    // On the first refresh there is nothing to keep.
    capture->failNext(FakeCall::shareableContent, {"com.example.capture", -3801, ""});
    refreshAndSettle();
    EXPECT_TRUE(model->displays().value().empty());
    EXPECT_TRUE(model->windows().value().empty());
    EXPECT_FALSE(model->isLoading().value());
    EXPECT_EQ(failureLines(), (std::vector<std::string>{"[panecast] picker refresh failed (domain=com.example.capture, code=-3801)"}));
    // The excluded windows are asked for after the content has arrived, so a failed fetch never
    // gets that far.
    EXPECT_EQ(exclusionCalls, 0);

    refreshAndSettle();
    auto displays = model->displays().value();
    auto windows = model->windows().value();
    ASSERT_EQ(withImages(*model).size(), 4u);

    // With window 9 gone from the server, lists rebuilt from fresh content would differ from the
    // saved ones, so the comparison below can tell keeping from rebuilding.
    server->removeWindow(9);
    capture->failNext(FakeCall::shareableContent, {"com.example.capture", 2, ""});
    std::vector<bool> loading;
    auto recorder = model->isLoading().subscribe([&](bool v) { loading.push_back(v); }, {.dropFirst = true});
    refreshAndSettle();
    EXPECT_EQ(model->displays().value(), displays);
    EXPECT_EQ(model->windows().value(), windows);
    EXPECT_EQ(loading, (std::vector{true, false}));
    EXPECT_EQ(failureLines().size(), 2u);
    EXPECT_EQ(failureLines().back(), "[panecast] picker refresh failed (domain=com.example.capture, code=2)");
    // All four belong to the successful refresh in the middle; the two failed ones started no
    // captures.
    EXPECT_EQ(capture->count(FakeCall::captureImage), 4u);
}

TEST_F(SourcePickerModelTest, TwoRefreshesInARowEndWithTheLaterListsAndLoadingEndsWithTheLast) {
    refreshAndSettle();
    server->removeWindow(9);
    // Both are started before the queue runs, so they overlap instead of following one another.
    refresh();
    refresh();
    queue.runUntilIdle();
    EXPECT_EQ(ids(model->windows().value()), (std::vector{kWindow1}));
    EXPECT_EQ(withImages(*model).size(), 3u);
    // One call for the first refresh and one for each of the two overlapping ones: a refresh that
    // is overtaken still asks.
    EXPECT_EQ(exclusionCalls, 3);

    // An earlier refresh answering after a later one leaves the later lists alone, and the
    // picker keeps loading until both have ended.
    capture->holdNext(FakeCall::shareableContent);
    refresh();
    queue.runUntilIdle();
    server->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(2000, 100, 900, 700), .name = "page"});
    holdCaptures(1);
    refresh();
    queue.runUntilIdle();
    EXPECT_EQ(ids(model->windows().value()), (std::vector{kWindow9, kWindow1}));
    // The held fetch reads the server when it is released, so the earlier refresh now brings a
    // list without window 9. If it were applied, the check below would find window 1 alone.
    server->removeWindow(9);
    capture->release(FakeCall::shareableContent);  // answers with window 9 gone
    capture->release(FakeCall::captureImage);
    queue.runUntilIdle();
    EXPECT_EQ(ids(model->windows().value()), (std::vector{kWindow9, kWindow1}));
    EXPECT_FALSE(model->isLoading().value());

    // The failure goes to the first fetch and the hold to the second, as in the capture test
    // above. The refresh that fails must not clear the loading flag for the one still waiting.
    capture->failNext(FakeCall::shareableContent, {"fake.capture", 1, ""});
    capture->holdNext(FakeCall::shareableContent);
    refresh();  // fails at once
    refresh();  // held
    queue.runUntilIdle();
    EXPECT_TRUE(model->isLoading().value()) << "one refresh is still under way";
    capture->release(FakeCall::shareableContent);
    queue.runUntilIdle();
    EXPECT_FALSE(model->isLoading().value());
}

TEST_F(SourcePickerModelTest, ImagesOfAnEarlierRefreshLandOnTheLaterListsOrAreDropped) {
    holdCaptures(4);
    refreshAndSettle();  // captures of displays 1, 2 and windows 9, 1 held
    server->removeWindow(9);
    // The second refresh lists three sources, so seven captures are now open, and the first four
    // to be released are those of the first refresh.
    holdCaptures(3);
    refreshAndSettle();  // lists without window 9; its captures held too
    ASSERT_EQ(ids(model->windows().value()), (std::vector{kWindow1}));

    for (int i = 0; i < 4; ++i) capture->release(FakeCall::captureImage);  // the first refresh's
    queue.runUntilIdle();
    // Images are matched to the current lists by source: three of the four find their entry, and
    // the one for window 9 has none and is dropped.
    EXPECT_EQ(withImages(*model), (std::vector{kDisplay1, kDisplay2, kWindow1}));
    // The entries all have images by now, but loading follows the open captures, and the three of
    // the second refresh have not answered.
    EXPECT_TRUE(model->isLoading().value());
    for (int i = 0; i < 3; ++i) capture->release(FakeCall::captureImage);
    queue.runUntilIdle();
    EXPECT_FALSE(model->isLoading().value());
}

TEST_F(SourcePickerModelTest, AModelThatGoesAwayMidRefreshEndsItsTasksQuietly) {
    holdCaptures(4);
    refreshAndSettle();
    // The fixture lets go of the model while four captures are open, so their answers reach tasks
    // whose model the test no longer holds. They must end without leaving a post in the queue.
    model.reset();
    for (int i = 0; i < 4; ++i) capture->release(FakeCall::captureImage);
    queue.runUntilIdle();
    EXPECT_EQ(queue.pendingPosts(), 0u);
}

// The height is height * 480 / width with the width taken as at least 1, cut to a whole number and
// then raised to at least 1. So 800 x 600.9 gives 360.54, hence 360, and 10000 x 1 gives 0.048,
// hence 1.
TEST_F(SourcePickerModelTest, ThumbnailSizesFollowTheSourcesAspect) {
    struct Case {
        const char* behaviour;
        double width, height;
        SourcePickerModel::PixelSize expected;
    };
    const Case cases[] = {
        {"a landscape display", 1920, 1080, {480, 270}},
        {"the height is truncated, not rounded", 800, 600.9, {480, 360}},
        {"a portrait window", 600, 900, {480, 720}},
        {"a 0-wide source counts as 1 wide", 0, 300, {480, 144000}},
        {"a 1-wide source", 1, 300, {480, 144000}},
        {"a source under 1 wide counts as 1", 0.5, 10, {480, 4800}},
        {"a very flat source is still 1 high", 10000, 1, {480, 1}},
        {"a 0-high source is 1 high", 800, 0, {480, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SourcePickerModel::thumbnailSize(c.width, c.height), c.expected) << c.behaviour;
    }

    // Through a refresh, with the service's own display sizes.
    capture->contentSource = nullptr;
    capture->content.displays = {{.displayID = 3, .width = 0, .height = 300}, {.displayID = 4, .width = 5000, .height = 2}};
    refreshAndSettle();
    auto captures = capture->callsOf(FakeCall::captureImage);
    ASSERT_EQ(captures.size(), 2u);
    // 300 * 480 / 1 = 144000 for the display 0 wide, and 2 * 480 / 5000 = 0.19, raised to 1, for
    // the flat one.
    EXPECT_EQ(captures[0].configuration->height, 144000);
    EXPECT_EQ(captures[1].configuration->height, 1);
}

}  // namespace
