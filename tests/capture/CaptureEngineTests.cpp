/*
 * Drives the capture engine through starts, retargets and stops against a fake capture service,
 * renderer and window server, and checks the calls it makes, the frames that reach the layer and
 * the errors it gives back. The test thread plays the main thread: engine work waits in a manual
 * queue until a test runs it, while frames travel over the engine's real sample queue. Calls of
 * the service can be held, failed or abandoned, which lets a test stop an operation half way and
 * have a frame, a stream's own stop or another request come in between. Results are read after
 * both queues have been drained, sample queue first.
 */
#include "capture/CaptureEngine.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "fakes/FakeCaptureService.h"
#include "fakes/FakeRenderer.h"
#include "fakes/FakeWindowServer.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using EngineError = CaptureEngine::EngineError;

// The code is what tells failures apart: a test gives each injected error its own number and looks
// for that number in the result.
PlatformError fakeError(std::int64_t code) { return PlatformError{"fake", code, ""}; }

ShareableWindow shareableWindow(std::uint32_t id, Rect frame) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = frame;
    w.isOnScreen = true;
    return w;
}

// Compared as a whole, so a change to any of these settings in the engine shows up in each test
// that uses it. The frame rate is the timescale under a value of 1: 30 means at least 1/30 s
// between frames.
StreamConfiguration expectedConfiguration(int width, int height, int fps = 30) {
    StreamConfiguration c;
    c.width = width;
    c.height = height;
    c.minimumFrameIntervalValue = 1;
    c.minimumFrameIntervalTimescale = fps;
    c.pixelFormat = kPixelFormatBGRA;
    c.showsCursor = true;
    c.queueDepth = 6;
    c.colorSpaceName = "sRGB";
    return c;
}

// Leaves only the order of the calls, for tests that look at the arguments separately or not at
// all.
std::vector<FakeCall> kinds(const std::vector<FakeCallRecord>& calls) {
    std::vector<FakeCall> out;
    for (auto& c : calls) out.push_back(c.call);
    return out;
}

// Two screens side by side: the primary of scale 2, display 2 of scale 1 to its right.
// Window 7 (300 x 200) lies on display 2, window 8 on the primary.
class CaptureEngineTest : public ::testing::Test {
protected:
    // The service lists displays in the same units as the screens' frames; pixel sizes come from
    // the scale factor alone. Display 1 is therefore captured at 3024 x 1964 and display 2 at its
    // listed 1920 x 1080.
    CaptureEngineTest() {
        setLogSink(logs);
        desktop->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1512, 982), .name = "Built-in",
                            .backingScaleFactor = 2});
        desktop->addScreen({.displayNumber = 2, .frame = Rect(1512, 0, 1920, 1080), .name = "External",
                            .backingScaleFactor = 1});
        service->content.displays = {{1, 1512, 982}, {2, 1920, 1080}};
        service->content.windows = {shareableWindow(7, Rect(1600, 100, 300, 200)),
                                    shareableWindow(8, Rect(100, 100, 800, 600)),
                                    shareableWindow(9, Rect(200, 200, 640, 480))};
        // Notes the thread as well as the count, since the report has to come from the main queue
        // and not from whichever thread the stream stopped on.
        engine->setOnUnexpectedStop([this] {
            ++unexpectedStops;
            unexpectedStopThread = std::this_thread::get_id();
        });
    }
    // The sink is set for the whole program, so it is taken out again before the next test.
    ~CaptureEngineTest() override { setLogSink(nullptr); }

    // Runs a task to its end: in place up to its first wait, then through the main queue. Only for
    // operations nothing holds; with a holdNext() pending the task could not finish here and the
    // expectation fails. Tests that stop half way start the task themselves.
    template <class T>
    T finish(Task<T> task) {
        task.startInPlace();
        q.runUntilIdle();
        EXPECT_TRUE(task.isDone());
        return task.result();
    }
    Result<Size> start(CaptureSource source) { return finish(engine->start(source)); }
    Result<Size> switchTo(CaptureSource source) { return finish(engine->switchSource(source)); }
    void stop() { finish(engine->stop()); }

    // Lets frames already handed to the sample queue reach the main thread and run there.
    void deliverFrames() {
        // The order matters: sync() returns when the blocks queued before it have run, and only
        // then is the main queue sure to hold what they posted.
        engine->sampleQueue()->sync();
        q.runUntilIdle();
    }
    FakeDisplayLayer& layer() { return renderer->layer; }
    // The stream made last, whether or not the engine still holds it. Tests use it after a stop
    // too, to send late frames and callbacks; keep the pointer in a variable when another stream
    // is about to be made.
    std::shared_ptr<FakeCaptureStream> stream() { return service->lastStream(); }

    // Declared first so that the main queue is there before the engine is made and still there
    // when it goes. The engine comes after the fakes because its initializer uses them.
    ManualMainQueue q;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeWindowServer> desktop = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<CaptureEngine> engine = CaptureEngine::create(renderer, service, desktop);
    int unexpectedStops = 0;
    std::thread::id unexpectedStopThread;
};

TEST(CaptureEngineError, IsAPlatformErrorOfTheEnginesDomainWithTheCaseNumberAsCode) {
    for (auto e : {EngineError::displayNotFound, EngineError::windowNotFound, EngineError::streamCreationFailed}) {
        PlatformError error = CaptureEngine::makeError(e);
        EXPECT_EQ(error.domain, "panecast::CaptureEngine::EngineError");
        EXPECT_EQ(error.code, static_cast<std::int64_t>(e));
        // Back from the general error to the case: makeError() and engineError() have to undo each
        // other.
        EXPECT_EQ(CaptureEngine::engineError(error), e);
    }
    // The domain decides first: a code the engine uses itself means nothing under another domain.
    EXPECT_EQ(CaptureEngine::engineError(PlatformError{"other", 1, ""}), std::nullopt);
    // The right domain with a number that belongs to no case must not be cast into one.
    EXPECT_EQ(CaptureEngine::engineError(PlatformError{CaptureEngine::errorDomain, 3, ""}), std::nullopt);
}

TEST_F(CaptureEngineTest, DisplayStartFlushesThenBuildsAStreamAtTheDisplaysPixelSize) {
    // Given out of order and with 99, which the service does not list, to show how the filter is
    // put together: 7 and 9 as listed, then 99.
    engine->setExcludedWindowIDs({9, 7, 99});
    // Holding the fetch keeps the task between the flush and the answer, the one moment at which
    // the flush can be seen to come first.
    service->holdNext(FakeCall::shareableContent);
    auto task = engine->start(CaptureSource::display(1));
    task.startInPlace();
    q.runUntilIdle();
    EXPECT_EQ(layer().flushCount, 1u) << "the layer is flushed before anything is fetched";
    service->release(FakeCall::shareableContent);
    q.runUntilIdle();

    ASSERT_TRUE(task.isDone());
    auto size = task.result();
    ASSERT_TRUE(size.ok()) << size.error();
    // 1512 x 982 points at scale 2.
    EXPECT_EQ(*size, Size(3024, 1964));
    EXPECT_EQ(kinds(service->calls()), (std::vector{FakeCall::shareableContent, FakeCall::makeStream,
                                                     FakeCall::addStreamOutput, FakeCall::startCapture}));
    auto fetch = service->callsOf(FakeCall::shareableContent).front();
    // A display share asks for the full list, desktop windows and off-screen ones included, unlike
    // a window share, which asks for on-screen windows only.
    EXPECT_FALSE(fetch.excludingDesktopWindows);
    EXPECT_FALSE(fetch.onScreenWindowsOnly);
    auto made = service->callsOf(FakeCall::makeStream).front();
    EXPECT_EQ(made.filter, ContentFilter::displayExcludingWindows(1, {7, 9, 99}))
        << "listed excluded windows in list order, then those not on screen yet (they may map later)";
    EXPECT_EQ(made.configuration, expectedConfiguration(3024, 1964));
    EXPECT_EQ(engine->currentSource(), CaptureSource::display(1));
    EXPECT_TRUE(engine->hasStream());
    EXPECT_TRUE(stream()->isRunning());
    // The output has to be added with the engine's own queue; the tests below rely on blocking and
    // draining that queue to hold frames back.
    EXPECT_EQ(stream()->sampleQueue(), engine->sampleQueue());
    EXPECT_EQ(engine->sampleQueue()->label(), "com.fernquay.panecast.capture.samples");
}

// Follows an exclusion set through a running share: an unchanged set causes no call, a changed one
// a single filter update. A flush here would blank the picture although the source is the same.
TEST_F(CaptureEngineTest, ARunningDisplayShareTakesAChangedExclusionAtOnceWithoutAFlush) {
    engine->setExcludedWindowIDs({7});
    ASSERT_TRUE(start(CaptureSource::display(2)).ok());
    const auto flushes = layer().flushCount;

    engine->setExcludedWindowIDs({7});  // the same set: nothing to tell the stream
    q.runUntilIdle();
    EXPECT_TRUE(service->callsOf(FakeCall::updateContentFilter).empty());

    engine->setExcludedWindowIDs({7, 55, 31});  // a window of ours opened while sharing
    q.runUntilIdle();
    auto updates = service->callsOf(FakeCall::updateContentFilter);
    ASSERT_EQ(updates.size(), 1u);
    // 31 and 55 are not listed by the service, so they follow the listed 7, in ascending order
    // whatever order they were given in.
    EXPECT_EQ(updates.front().filter, ContentFilter::displayExcludingWindows(2, {7, 31, 55}));
    EXPECT_EQ(layer().flushCount, flushes) << "the frame shown stays";
    EXPECT_EQ(engine->currentSource(), CaptureSource::display(2));
}

TEST_F(CaptureEngineTest, AnExclusionChangeWaitsForARunningSwitchAndIsNotSentToAWindowShare) {
    ASSERT_TRUE(start(CaptureSource::display(2)).ok());
    // Keeps the switch in its fetch, so the new exclusion arrives while the source is changing
    // from a display to a window.
    service->holdNext(FakeCall::shareableContent);
    auto switching = engine->switchSource(CaptureSource::window(7));
    switching.startInPlace();
    q.runUntilIdle();
    engine->setExcludedWindowIDs({44});
    q.runUntilIdle();
    service->release(FakeCall::shareableContent);
    q.runUntilIdle();
    ASSERT_TRUE(switching.isDone());
    // Had the change been sent at once there would be a filter update for display 2 as well. It
    // waits for its turn, and by then the source is a window.
    EXPECT_EQ(service->callsOf(FakeCall::updateContentFilter).size(), 1u)
        << "only the switch's own filter: a window share has no windows to leave out";

    stop();
    engine->setExcludedWindowIDs({45});
    q.runUntilIdle();
    EXPECT_EQ(service->callsOf(FakeCall::updateContentFilter).size(), 1u) << "no stream, nothing to update";
}

TEST_F(CaptureEngineTest, WindowStartCapturesTheWindowAloneFromTheOnScreenList) {
    auto size = start(CaptureSource::window(7));
    ASSERT_TRUE(size.ok()) << size.error();
    // The factor is the larger of 480 / 300 = 1.6 and 270 / 200 = 1.35, so that both sides reach
    // the minimum: 300 x 1.6 = 480 and 200 x 1.6 = 320. The smaller factor would leave the width
    // at 405.
    EXPECT_EQ(*size, Size(480, 320)) << "300 x 200 at scale 1 grows to reach 480 x 270";
    auto fetch = service->callsOf(FakeCall::shareableContent).front();
    EXPECT_FALSE(fetch.excludingDesktopWindows);
    EXPECT_TRUE(fetch.onScreenWindowsOnly);
    auto made = service->callsOf(FakeCall::makeStream).front();
    EXPECT_EQ(made.filter, ContentFilter::desktopIndependentWindow(7));
    EXPECT_EQ(made.configuration, expectedConfiguration(480, 320));
    EXPECT_EQ(engine->currentSource(), CaptureSource::window(7));
}

TEST_F(CaptureEngineTest, AHugeWindowIsCapturedBoundedWithItsAspectKept) {
    service->content.windows.push_back(shareableWindow(10, Rect(0, 0, 16000, 16000)));
    auto size = start(CaptureSource::window(10));
    ASSERT_TRUE(size.ok()) << size.error();
    // The bound is on the area, not on each side: 5760 x 5760 and 7680 x 4320 are both 33,177,600
    // pixels. A square window therefore ends up higher than an 8K picture, and stays square.
    EXPECT_EQ(*size, Size(5760, 5760)) << "no more pixels than 8K UHD";
    EXPECT_EQ(service->callsOf(FakeCall::makeStream).front().configuration, expectedConfiguration(5760, 5760));
}

// Runs one start per screen layout and reads the scale off the resulting size. The expected sizes
// all lie above the 480 x 270 minimum, so growing a small window does not hide a wrong scale. In
// the case off every screen, window 7 has its midpoint at (1750, 200), outside both screens, and
// 300 x 200 at the main screen's 3 gives 900 x 600. In the last case a midpoint that was not
// turned over would miss both screens and fall back to the main screen's scale of 1.
TEST_F(CaptureEngineTest, BackingScaleComesFromTheSourcesScreenElseTheMainScreenElseTwo) {
    struct Case {
        const char* name;
        std::vector<FakeScreen> screens;
        std::size_t mainIndex;
        CaptureSource source;
        Size expected;
    };
    // Window 7 is 300 x 200 at (1600, 100) of the service's top-left space; display 5 is listed
    // by the service but has no screen.
    const Case cases[] = {
        {"display on its scale-2 screen",
         {{.displayNumber = 1, .frame = Rect(0, 0, 1512, 982), .backingScaleFactor = 2}},
         0, CaptureSource::display(1), {3024, 1964}},
        {"display without a screen takes the main screen's scale",
         {{.displayNumber = 1, .frame = Rect(0, 0, 1512, 982), .backingScaleFactor = 1},
          {.displayNumber = 3, .frame = Rect(1512, 0, 800, 600), .backingScaleFactor = 1.5}},
         1, CaptureSource::display(5), {1200, 900}},
        {"display without any screen at all: scale 2", {}, 0, CaptureSource::display(5), {1600, 1200}},
        {"window without any screen at all: scale 2", {}, 0, CaptureSource::window(7), {600, 400}},
        {"window on a scale-2 screen",
         {{.displayNumber = 1, .frame = Rect(0, 0, 3000, 1000), .backingScaleFactor = 2}},
         0, CaptureSource::window(7), {600, 400}},
        {"window off every screen takes the main screen's scale",
         {{.displayNumber = 1, .frame = Rect(0, 0, 1000, 1000), .backingScaleFactor = 1},
          {.displayNumber = 2, .frame = Rect(-800, 0, 800, 600), .backingScaleFactor = 3}},
         1, CaptureSource::window(7), {900, 600}},
        // Window 10 lies above the primary: negative y in the service's top-left space. Its
        // midpoint (250, -300) is turned over to (250, 800), on the upper screen.
        {"window's midpoint is turned into screen space before the lookup",
         {{.displayNumber = 1, .frame = Rect(0, 0, 3000, 500), .backingScaleFactor = 1},
          {.displayNumber = 2, .frame = Rect(0, 500, 3000, 500), .backingScaleFactor = 2}},
         0, CaptureSource::window(10), {600, 400}},
    };
    // Added to the service only: display 5 has no screen in any layout, which forces the fallback.
    service->content.displays.push_back({5, 800, 600});
    service->content.windows.push_back(shareableWindow(10, Rect(100, -400, 300, 200)));
    for (const auto& c : cases) {
        desktop->clearScreens();
        for (const auto& s : c.screens) desktop->addScreen(s);
        // Set after the screens are in place, as the index counts within the new list.
        desktop->setMainScreenIndex(c.mainIndex);
        auto size = start(c.source);
        ASSERT_TRUE(size.ok()) << c.name;
        EXPECT_EQ(*size, c.expected) << c.name;
        // Leaves the engine idle, so that the next case builds a stream instead of retargeting
        // this one.
        stop();
    }
}

TEST_F(CaptureEngineTest, FrameRateIsClampedAndUsedOnlyByTheNextConfiguration) {
    // The rate is held between 1 and 60. The last pair also matters for what follows: it leaves 24
    // as the stored rate, which the start below has to pick up.
    const std::pair<int, int> clamps[] = {{0, 1}, {-5, 1}, {120, 60}, {60, 60}, {1, 1}, {24, 24}};
    for (auto [given, stored] : clamps) {
        engine->setFrameRate(given);
        EXPECT_EQ(engine->frameRate(), stored) << given;
    }
    ASSERT_TRUE(start(CaptureSource::display(2)).ok());
    EXPECT_EQ(service->callsOf(FakeCall::makeStream).front().configuration->minimumFrameIntervalTimescale, 24);

    // Changing the rate stores it without touching the stream; it goes out with the configuration
    // of the switch below, hence a timescale of 10 there.
    engine->setFrameRate(10);
    q.runUntilIdle();
    EXPECT_EQ(service->count(FakeCall::updateConfiguration), 0u) << "a running stream is left alone";
    ASSERT_TRUE(switchTo(CaptureSource::display(1)).ok());
    EXPECT_EQ(service->callsOf(FakeCall::updateConfiguration).front().configuration,
              expectedConfiguration(3024, 1964, 10));
}

TEST_F(CaptureEngineTest, RetargetUpdatesFilterThenConfigurationOfTheRunningStream) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    // Drops the calls of the start, so the list below holds the switch alone.
    service->clearCalls();
    auto size = switchTo(CaptureSource::window(7));
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, Size(480, 320));
    // The filter goes before the configuration. Other tests build on that order: a failure of the
    // second update leaves the stream with new content and the old source.
    EXPECT_EQ(kinds(service->calls()), (std::vector{FakeCall::shareableContent, FakeCall::updateContentFilter,
                                                     FakeCall::updateConfiguration}));
    EXPECT_EQ(service->streams().size(), 1u);
    EXPECT_EQ(stream()->filter(), ContentFilter::desktopIndependentWindow(7));
    EXPECT_EQ(stream()->configuration(), expectedConfiguration(480, 320));
    EXPECT_EQ(engine->currentSource(), CaptureSource::window(7));
    // One flush from the start and one from the switch.
    EXPECT_EQ(layer().flushCount, 2u);

    // start() on a running engine retargets as well: there is one stream at a time.
    ASSERT_TRUE(start(CaptureSource::display(2)).ok());
    EXPECT_EQ(service->streams().size(), 1u);
    EXPECT_EQ(engine->currentSource(), CaptureSource::display(2));
}

// Goes through a start's steps and fails each in turn, all on the same engine, so that a failed
// start is also shown not to stand in the way of the next. Errors of the service come back
// unchanged, except when no stream could be made: that becomes the engine's own
// streamCreationFailed.
TEST_F(CaptureEngineTest, FailedStartThrowsTheErrorAndLeavesTheEngineIdle) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        CaptureSource source;
        PlatformError expected;
    };
    const Case cases[] = {
        {"content fetch fails", [&] { service->failNext(FakeCall::shareableContent, fakeError(11)); },
         CaptureSource::display(1), fakeError(11)},
        {"display not listed", [] {}, CaptureSource::display(42), CaptureEngine::makeError(EngineError::displayNotFound)},
        {"window not listed", [] {}, CaptureSource::window(42), CaptureEngine::makeError(EngineError::windowNotFound)},
        {"no stream made", [&] { service->failNext(FakeCall::makeStream, fakeError(0)); }, CaptureSource::display(1),
         CaptureEngine::makeError(EngineError::streamCreationFailed)},
        {"adding the output fails", [&] { service->failNext(FakeCall::addStreamOutput, fakeError(12)); },
         CaptureSource::display(1), fakeError(12)},
        {"starting fails", [&] { service->failNext(FakeCall::startCapture, fakeError(13)); },
         CaptureSource::window(7), fakeError(13)},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto result = start(c.source);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_FALSE(engine->hasStream()) << c.name;
        EXPECT_EQ(engine->currentSource(), std::nullopt) << c.name;
        // Some of these cases fail after the stream was made. It must not be left running with
        // nobody holding it.
        EXPECT_EQ(service->runningStream(), nullptr) << c.name;
    }
    EXPECT_EQ(service->count(FakeCall::startCapture), 1u) << "only the last case got as far as starting";
}

// Fails a switch at the fetch, the lookup and both updates. The stream and the source stay as they
// were each time, so a user whose window has gone is still sharing display 1.
TEST_F(CaptureEngineTest, FailedRetargetKeepsTheStreamAndTheSource) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    auto original = stream();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        PlatformError expected;
    };
    // Erasing the first window removes window 7, the target of the switch.
    const Case cases[] = {
        {"the window has closed", [&] { service->content.windows.erase(service->content.windows.begin()); },
         CaptureEngine::makeError(EngineError::windowNotFound)},
        {"content fetch fails", [&] { service->failNext(FakeCall::shareableContent, fakeError(21)); }, fakeError(21)},
        {"filter update fails", [&] { service->failNext(FakeCall::updateContentFilter, fakeError(22)); }, fakeError(22)},
        {"configuration update fails", [&] { service->failNext(FakeCall::updateConfiguration, fakeError(23)); },
         fakeError(23)},
    };
    // Copied before the cases run, since the first one changes the list; each case then starts
    // from the full list. Without that the later cases would end at windowNotFound and never reach
    // their own failure.
    const ShareableContent listed = service->content;
    for (const auto& c : cases) {
        service->content = listed;
        c.arrange();
        auto result = switchTo(CaptureSource::window(7));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_TRUE(engine->hasStream()) << c.name;
        EXPECT_EQ(engine->currentSource(), CaptureSource::display(1)) << c.name;
        EXPECT_EQ(service->streams().size(), 1u) << c.name;
        EXPECT_TRUE(original->isRunning()) << c.name;
    }
    // A failed switch must not be undone by stopping the stream.
    EXPECT_EQ(service->count(FakeCall::stopCapture), 0u);
}

// What counts after a failure is whether the stream's content still matches the source. If the
// filter update failed it does, and frames may flow again. If the filter was taken and the
// configuration failed, the stream shows window 7 under the name of display 1, and its frames are
// kept out until a retarget works.
TEST_F(CaptureEngineTest, AfterAFailedRetargetTheKeptStreamShowsAgainUnlessItsContentChanged) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());

    service->failNext(FakeCall::updateContentFilter, fakeError(1));
    ASSERT_FALSE(switchTo(CaptureSource::window(7)).ok());
    stream()->emitFrame();
    deliverFrames();
    ASSERT_EQ(layer().enqueued.size(), 1u) << "nothing changed: the current source shows again";
    EXPECT_EQ(fakeFrameOf(layer().enqueued.back())->filter.displayID, 1u);

    service->failNext(FakeCall::updateConfiguration, fakeError(2));
    ASSERT_FALSE(switchTo(CaptureSource::window(7)).ok());
    stream()->emitFrame();
    deliverFrames();
    EXPECT_EQ(layer().enqueued.size(), 1u) << "the stream shows window 7 while the source is display 1";

    // This attempt fails before it touches the stream. It must not be taken for the harmless kind
    // of failure, because the mismatch from the attempt before is still there.
    service->failNext(FakeCall::shareableContent, fakeError(3));
    ASSERT_FALSE(switchTo(CaptureSource::window(7)).ok());
    stream()->emitFrame();
    deliverFrames();
    EXPECT_EQ(layer().enqueued.size(), 1u) << "a later failure changes nothing about that";
    // The flush of the switches removed the earlier picture, and nothing has replaced it.
    EXPECT_FALSE(layer().showsFrame());

    // Going back to display 1 is a real retarget, although that is already the current source: the
    // filter has to be set again.
    ASSERT_TRUE(switchTo(CaptureSource::display(1)).ok());
    stream()->emitFrame();
    deliverFrames();
    EXPECT_EQ(layer().enqueued.size(), 2u) << "until a retarget succeeds";
}

// Stops twice, with and without a stream. Both flush the layer, so a caller can use stop() to
// clear the picture; only the first reaches the service.
TEST_F(CaptureEngineTest, StopStopsAndForgetsTheStreamAndFlushes) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    auto flushes = layer().flushCount;
    stop();
    EXPECT_EQ(service->count(FakeCall::stopCapture), 1u);
    EXPECT_FALSE(stream()->isRunning());
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    EXPECT_EQ(layer().flushCount, flushes + 1);
    EXPECT_TRUE(logs->texts("capture-stream").empty());

    stop();
    EXPECT_EQ(service->count(FakeCall::stopCapture), 1u) << "nothing to stop";
    EXPECT_EQ(layer().flushCount, flushes + 2) << "without a stream the layer is still flushed";
}

// The engine lets go of a stream even when the service refuses to stop it, so that one bad stop
// does not block sharing from then on. The log entry is the only trace, as stop() has no result to
// return.
TEST_F(CaptureEngineTest, AFailedStopIsLoggedAndTheStreamStillForgotten) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    service->failNext(FakeCall::stopCapture, PlatformError{"com.example.capture", -3801, ""});
    stop();
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    auto records = logs->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.fernquay.panecast");
    EXPECT_EQ(records[0].category, "capture-stream");
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].text, "failed to stop SCStream domain=com.example.capture code=-3801");

    ASSERT_TRUE(start(CaptureSource::display(2)).ok()) << "a new stream starts afterwards";
    EXPECT_EQ(service->streams().size(), 2u);
}

TEST_F(CaptureEngineTest, UnexpectedStopOfTheCurrentStreamResetsAndReportsOnTheMainThread) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    auto flushes = layer().flushCount;
    // Called on the test's thread, but the engine may not act on it there: its state stays
    // unchanged until the main queue runs.
    stream()->stopUnexpectedly(fakeError(3));
    EXPECT_EQ(unexpectedStops, 0) << "reported through the main queue";
    EXPECT_TRUE(engine->hasStream());
    q.runUntilIdle();

    EXPECT_EQ(unexpectedStops, 1);
    EXPECT_EQ(unexpectedStopThread, std::this_thread::get_id());
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    // The last picture is taken off the layer, as it would be after an ordinary stop.
    EXPECT_EQ(layer().flushCount, flushes + 1);
    auto records = logs->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "capture-stream");
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].text, "SCStream stopped unexpectedly domain=fake code=3");

    ASSERT_TRUE(start(CaptureSource::display(1)).ok()) << "the next start makes a new stream";
    EXPECT_EQ(service->streams().size(), 2u);
}

// A stop callback names its stream, and only that of the current one may reset the engine. Checked
// for a stream already replaced and for one whose callback is still queued when the replacement is
// asked for.
TEST_F(CaptureEngineTest, LateStopCallbacksOfAnOldStreamNeverTearDownANewerOne) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    auto first = stream();
    stop();
    ASSERT_TRUE(start(CaptureSource::display(2)).ok());
    auto second = stream();
    ASSERT_NE(first, second);

    // The first stream was stopped and forgotten earlier; its late callback must leave the second
    // alone.
    first->stopUnexpectedly(fakeError(1));
    q.runUntilIdle();
    EXPECT_EQ(unexpectedStops, 0);
    EXPECT_EQ(engine->currentSource(), CaptureSource::display(2));
    EXPECT_TRUE(second->isRunning());

    // The callback is on its way to the main thread while the stream is replaced.
    second->stopUnexpectedly(fakeError(2));
    // Asked for before the main queue has delivered the callback. When that runs, the stop is
    // already wanted by the user, so it is not reported, and the new share of window 7 comes up as
    // asked.
    auto stopping = engine->stop();
    stopping.startInPlace();
    auto restarting = engine->start(CaptureSource::window(7));
    restarting.startInPlace();
    q.runUntilIdle();
    ASSERT_TRUE(restarting.isDone());
    EXPECT_TRUE(restarting.result().ok());
    EXPECT_EQ(unexpectedStops, 0);
    EXPECT_EQ(engine->currentSource(), CaptureSource::window(7));
    EXPECT_TRUE(stream()->isRunning());
    EXPECT_EQ(logs->texts("capture-stream").size(), 2u) << "each stop by the service is logged all the same";
}

// The stream ends by itself while the service is still working on the requested stop. The user
// asked for it to end, so there is nothing to report.
TEST_F(CaptureEngineTest, AStreamStoppingWhileBeingStoppedIsNoUnexpectedStop) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    service->holdNext(FakeCall::stopCapture);
    auto stopping = engine->stop();
    stopping.startInPlace();
    stream()->stopUnexpectedly(fakeError(4));
    q.runUntilIdle();
    service->release(FakeCall::stopCapture);
    q.runUntilIdle();
    EXPECT_TRUE(stopping.isDone());
    EXPECT_EQ(unexpectedStops, 0);
}

TEST_F(CaptureEngineTest, AStreamStoppingBeforeItsStartIsAnsweredFailsTheStart) {
    service->holdNext(FakeCall::startCapture);
    auto starting = engine->start(CaptureSource::display(1));
    starting.startInPlace();
    q.runUntilIdle();
    // The service goes on to answer the start without an error after this. The engine has to
    // remember the stop and let it decide, or the start would claim success for a dead stream.
    stream()->stopUnexpectedly(fakeError(5));
    q.runUntilIdle();
    service->release(FakeCall::startCapture);
    q.runUntilIdle();

    ASSERT_TRUE(starting.isDone());
    auto result = starting.result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), fakeError(5));
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    EXPECT_EQ(unexpectedStops, 0) << "it never was the current stream";
}

// A stop in the middle of the updates is seen twice: as an unexpected stop, since the stream was
// the current one, and as the failure of the switch, with the stop's error. The switch ends there
// and sends no configuration to the dead stream.
TEST_F(CaptureEngineTest, AStreamStoppingDuringARetargetIsReportedAndFailsTheRetarget) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    service->holdNext(FakeCall::updateContentFilter);
    auto switching = engine->switchSource(CaptureSource::window(7));
    switching.startInPlace();
    q.runUntilIdle();
    stream()->stopUnexpectedly(fakeError(6));
    q.runUntilIdle();
    EXPECT_EQ(unexpectedStops, 1);
    service->release(FakeCall::updateContentFilter);
    q.runUntilIdle();

    ASSERT_TRUE(switching.isDone());
    auto result = switching.result();
    ASSERT_FALSE(result.ok()) << "no success without a stream";
    EXPECT_EQ(result.error(), fakeError(6));
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    EXPECT_EQ(service->count(FakeCall::updateConfiguration), 0u);
}

TEST_F(CaptureEngineTest, ARetargetWhoseStreamStoppedBeforeItGotGoingBuildsAndKeepsANewOne) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    auto old = stream();
    // The switch is held in its fetch, before it has touched the stream. That is the difference
    // from the test above: here the loss can still be made good by building a new stream.
    service->holdNext(FakeCall::shareableContent);
    auto switching = engine->switchSource(CaptureSource::window(7));
    switching.startInPlace();
    q.runUntilIdle();
    old->stopUnexpectedly(fakeError(8));
    q.runUntilIdle();
    // The loss of the old stream is still reported, although the switch goes on and succeeds.
    EXPECT_EQ(unexpectedStops, 1);
    service->release(FakeCall::shareableContent);
    q.runUntilIdle();

    ASSERT_TRUE(switching.isDone());
    EXPECT_TRUE(switching.result().ok());
    // No stream is there when the fetch is answered, so the switch has to make one as a start
    // does.
    EXPECT_NE(stream(), old);
    EXPECT_TRUE(stream()->isRunning());
    EXPECT_TRUE(engine->hasStream()) << "a running stream is never left behind unheld";
    EXPECT_EQ(engine->currentSource(), CaptureSource::window(7));
}

// Only an integer status other than 0 or an invalid buffer keeps a frame out. A status that is
// missing or of another type lets it through, so an unusual service costs no picture. Of the nine
// cases, four are dropped as incomplete and five are shown.
TEST_F(CaptureEngineTest, FrameStatusDecidesWhetherAFrameIsShown) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    struct Case {
        const char* name;
        FrameOptions options;
        bool shown;
    };
    auto status = [](AttachmentValue v) {
        FrameOptions o;
        o.status = v;
        return o;
    };
    FrameOptions noAttachments;
    noAttachments.withoutAttachments = true;
    FrameOptions noStatus;
    noStatus.status.reset();
    FrameOptions invalid;
    invalid.isValid = false;
    const Case cases[] = {
        {"complete", status(std::int64_t{0}), true},
        {"idle", status(std::int64_t{1}), false},
        {"blank", status(std::int64_t{2}), false},
        {"stopped", status(std::int64_t{5}), false},
        {"no attachments at all", noAttachments, true},
        {"no status key", noStatus, true},
        {"status that is not an integer", status(1.0), true},
        {"status as text", status(std::string("1")), true},
        {"invalid buffer", invalid, false},
    };
    std::uint64_t dropped = 0;
    for (const auto& c : cases) {
        auto before = layer().enqueued.size();
        stream()->emitFrame(c.options);
        deliverFrames();
        EXPECT_EQ(layer().enqueued.size() - before, c.shown ? 1u : 0u) << c.name;
        if (!c.shown) ++dropped;
    }
    // Sent after the cases and counted nowhere: audio raises neither the shown nor the dropped
    // frames, which is why the counters below still match the cases.
    FrameOptions audio;
    audio.type = StreamOutputType::audio;
    stream()->emitFrame(audio);
    deliverFrames();

    auto counters = engine->frameCounters();
    EXPECT_EQ(counters.shown, layer().enqueued.size());
    EXPECT_EQ(counters.droppedIncomplete, dropped);
    EXPECT_EQ(counters.droppedStale, 0u);
}

TEST_F(CaptureEngineTest, AcceptedFramesReachTheLayerInOrderOnTheSampleQueueWithoutTheMainThread) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    std::thread::id sampleThread;
    // A block on the queue tells which thread it runs on, to compare with the threads that
    // enqueued.
    engine->sampleQueue()->async([&sampleThread] { sampleThread = std::this_thread::get_id(); });
    for (int i = 0; i < 50; ++i) stream()->emitFrame();
    // After this wait all 50 frames have to be on the layer. Since the main queue has not run, a
    // path through the main thread would leave it empty.
    engine->sampleQueue()->sync();  // the main queue is not run

    ASSERT_EQ(layer().enqueued.size(), 50u);
    // Frames are numbered from 1 in the order they were sent, so position 0 must hold frame 1.
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(fakeFrameOf(layer().enqueued[i])->index, i + 1);
    EXPECT_EQ(layer().enqueueThreads(), std::set<std::thread::id>{sampleThread});
    EXPECT_EQ(engine->frameCounters().shown, 50u);
}

TEST_F(CaptureEngineTest, AFailedLayerIsFlushedBeforeTheNextFrame) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    layer().failed = true;
    stream()->emitFrame();
    deliverFrames();
    // The start has flushed once already, so it is the last two events that count: the flush that
    // clears the failure, then the frame itself.
    ASSERT_GE(layer().events.size(), 2u);
    EXPECT_EQ(layer().events[layer().events.size() - 2], "flush");
    EXPECT_EQ(layer().events.back(), "enqueue");
    EXPECT_FALSE(layer().failed);
}

TEST_F(CaptureEngineTest, NoFrameOfTheEarlierSourceShowsOnceARetargetIsAsked) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    // A frame of display 1 on its way (still on the sample queue) when the switch is asked for,
    // before the switch task even runs.
    std::promise<void> held;
    std::shared_future<void> released = held.get_future().share();
    // Blocks the sample queue, so the frame sent next waits behind it until the test sets the
    // promise. This fixes an order that would otherwise depend on the threads' timing.
    engine->sampleQueue()->async([released] { released.wait(); });
    stream()->emitFrame();
    service->holdNext(FakeCall::updateContentFilter);
    // Only called, not yet started. The frame let go on the next line must already be turned away,
    // so the engine has to close the way in the call itself and not when the task first runs.
    auto switching = engine->switchSource(CaptureSource::window(7));
    held.set_value();
    engine->sampleQueue()->sync();
    EXPECT_TRUE(layer().enqueued.empty()) << "the frame on its way came through";
    switching.startInPlace();
    q.runUntilIdle();

    // A frame of display 1 still on the sample queue when the retarget is answered.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The same trick for the other end of the switch: this frame is queued before the answer and
    // handled after it.
    engine->sampleQueue()->async([opened] { opened.wait(); });
    stream()->emitFrame();
    service->release(FakeCall::updateContentFilter);
    // The switch completes while the sample queue is still blocked, so the engine cannot wait for
    // that queue here.
    q.runUntilIdle();
    ASSERT_TRUE(switching.isDone());
    ASSERT_TRUE(switching.result().ok());
    gate.set_value();
    deliverFrames();
    EXPECT_TRUE(layer().enqueued.empty()) << "a frame queued before the answer may show the old content";

    stream()->emitFrame();
    deliverFrames();
    ASSERT_EQ(layer().enqueued.size(), 1u);
    EXPECT_EQ(fakeFrameOf(layer().enqueued[0])->filter, ContentFilter::desktopIndependentWindow(7));
    // One frame from each of the two gates.
    EXPECT_EQ(engine->frameCounters().droppedStale, 2u);
}

// A compositor sends a picture only when something changes: the one a stream hands over as
// it takes on the new content may be its last for a long time, and must not be lost to the
// barrier that keeps out the old content's frames.
TEST_F(CaptureEngineTest, TheLatestFrameOfTheNewContentHandedOverBeforeTheSwitchCompletesShows) {
    // Frames now carry the serial of the content they were made for, so the engine can tell new
    // content from old without relying on when a frame arrives.
    service->tagsFrames = true;
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    deliverFrames();
    // Sends a frame right after each update, before the switch is answered. The switch gives two:
    // one after the filter, still for the old size, and one after the configuration. Only the
    // second carries the stream's latest serial.
    service->afterApply = [](FakeCaptureStream& s, FakeCall call) {
        if (call == FakeCall::updateContentFilter || call == FakeCall::updateConfiguration) s.emitFrame();
    };
    // The window's frame at the display's size (after the filter) stays out; the one at the
    // window's size shows.
    ASSERT_TRUE(switchTo(CaptureSource::window(7)).ok());
    deliverFrames();
    ASSERT_EQ(layer().enqueued.size(), 1u);
    EXPECT_EQ(fakeFrameOf(layer().enqueued[0])->filter, ContentFilter::desktopIndependentWindow(7));
    EXPECT_EQ(layer().enqueued[0].contentSerial, stream()->contentSerial());

    // Where the switch does not get that far, nothing of the new content shows.
    layer().enqueued.clear();
    // The filter is taken and the configuration is not, so a frame of window 8 has been handed
    // over by a switch that then fails. It must not show.
    service->failNext(FakeCall::updateConfiguration, fakeError(3));
    EXPECT_FALSE(switchTo(CaptureSource::window(8)).ok());
    deliverFrames();
    EXPECT_TRUE(layer().enqueued.empty());

    // A new stream's first frame shows too, also when a frame of the stream before it comes
    // after it.
    stop();
    // Taken after the stop and before the next start, while stream() still gives the one that was
    // stopped.
    const auto old = stream();
    // The new stream's frame comes first and the old one's second. Keeping simply the latest frame
    // would pick the wrong one; it has to be the latest of the right stream.
    service->afterApply = [old](FakeCaptureStream& s, FakeCall call) {
        if (call != FakeCall::startCapture) return;
        s.emitFrame();
        old->emitFrame();
    };
    ASSERT_TRUE(start(CaptureSource::window(8)).ok());
    deliverFrames();
    ASSERT_EQ(layer().enqueued.size(), 1u);
    EXPECT_EQ(fakeFrameOf(layer().enqueued[0])->streamSerial, stream()->serial());
}

TEST_F(CaptureEngineTest, NoFrameShowsOnceAStopIsAsked) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    std::promise<void> held;
    std::shared_future<void> released = held.get_future().share();
    engine->sampleQueue()->async([released] { released.wait(); });
    stream()->emitFrame();  // on its way when the stop is asked for
    service->holdNext(FakeCall::stopCapture);
    // As with a switch, the call alone closes the way: the frame let go next is dropped before the
    // task has started.
    auto stopping = engine->stop();
    held.set_value();
    engine->sampleQueue()->sync();
    EXPECT_TRUE(layer().enqueued.empty()) << "the frame on its way came through";
    stopping.startInPlace();
    // Sent while the service still holds the stop, so the stream is running and delivers as
    // before.
    stream()->emitFrame();
    deliverFrames();
    EXPECT_TRUE(layer().enqueued.empty());
    service->release(FakeCall::stopCapture);
    q.runUntilIdle();
    EXPECT_TRUE(stopping.isDone());
    EXPECT_FALSE(layer().showsFrame());
}

TEST_F(CaptureEngineTest, OperationsRunOneAtATimeInTheOrderAsked) {
    // The start is held at its last step, which leaves a long gap in which the two later
    // operations could wrongly get in.
    service->holdNext(FakeCall::startCapture);
    auto starting = engine->start(CaptureSource::display(1));
    starting.startInPlace();
    auto switching = engine->switchSource(CaptureSource::window(7));
    switching.startInPlace();
    auto stopping = engine->stop();
    stopping.startInPlace();
    q.runUntilIdle();
    EXPECT_EQ(kinds(service->calls()), (std::vector{FakeCall::shareableContent, FakeCall::makeStream,
                                                     FakeCall::addStreamOutput, FakeCall::startCapture}))
        << "the switch waits for the start";

    service->release(FakeCall::startCapture);
    stream()->emitFrame();  // the start is answered, but a switch has been asked for since
    q.runUntilIdle();
    deliverFrames();
    ASSERT_TRUE(starting.isDone() && switching.isDone() && stopping.isDone());
    EXPECT_TRUE(starting.result().ok());
    EXPECT_TRUE(switching.result().ok());
    // The calls of the three operations follow each other without mixing: four for the start,
    // three for the switch, one for the stop. The switch finds the started stream and updates it
    // instead of making another.
    EXPECT_EQ(kinds(service->calls()),
              (std::vector{FakeCall::shareableContent, FakeCall::makeStream, FakeCall::addStreamOutput,
                           FakeCall::startCapture, FakeCall::shareableContent, FakeCall::updateContentFilter,
                           FakeCall::updateConfiguration, FakeCall::stopCapture}));
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    // The frame sent after the start's answer belongs to display 1, which a switch had already
    // given up, and after that came the stop.
    EXPECT_TRUE(layer().enqueued.empty());
}

// Queues three switches and sends a frame between the steps of the main queue. When one of the
// first two completes, a newer request is already waiting, so completing must not open the way for
// frames; only the last may do that.
TEST_F(CaptureEngineTest, FramesStayOutUntilTheLastOperationAskedForHasRun) {
    ASSERT_TRUE(start(CaptureSource::display(1)).ok());
    service->holdNext(FakeCall::updateContentFilter);
    auto first = engine->switchSource(CaptureSource::window(8));
    first.startInPlace();
    q.runUntilIdle();
    // Both wait for the first; the second is asked for before the first of them has its turn.
    auto second = engine->switchSource(CaptureSource::window(7));
    second.startInPlace();
    auto last = engine->switchSource(CaptureSource::display(2));
    last.startInPlace();

    int shownEarly = 0;
    // Runs on the sample queue while the test waits in sync(), so the task and the counter are not
    // used from two threads at once.
    layer().onEnqueue = [&](const SampleBuffer&) {
        if (!last.isDone()) ++shownEarly;
    };
    service->release(FakeCall::updateContentFilter);
    // Step by step, with a frame on its way at every step.
    for (int step = 0; step < 100 && !last.isDone(); ++step) {
        stream()->emitFrame();
        engine->sampleQueue()->sync();
        q.runOne();
    }
    ASSERT_TRUE(last.isDone());
    EXPECT_TRUE(first.result().ok());
    EXPECT_TRUE(second.result().ok());
    EXPECT_EQ(shownEarly, 0);

    stream()->emitFrame();
    deliverFrames();
    ASSERT_FALSE(layer().enqueued.empty());
    EXPECT_EQ(fakeFrameOf(layer().enqueued.back())->filter.displayID, 2u);
}

TEST_F(CaptureEngineTest, AnOperationTornDownHalfWayLetsTheNextOneRun) {
    service->holdNext(FakeCall::startCapture);
    // The engine goes in as a parameter, which the coroutine keeps in its own frame. A capture
    // would live in the lambda object, which is gone when this statement ends and the coroutine is
    // still waiting.
    spawn([](std::weak_ptr<CaptureEngine> weak) -> Task<void> {
        auto engine = weak.lock();
        (void)co_await engine->start(CaptureSource::display(1));
    }(engine));
    q.runUntilIdle();
    auto stopping = engine->stop();
    stopping.startInPlace();
    q.runUntilIdle();
    // The stop is in line behind the start, which still has its turn.
    EXPECT_FALSE(stopping.isDone());

    // The start is never answered: its task is torn down.
    ASSERT_TRUE(service->abandon(FakeCall::startCapture));
    // Tearing down the start's coroutine has to give up its turn, though it never reached its end.
    // Otherwise the stop, and whatever is asked for after it, would wait for good.
    q.runUntilIdle();
    EXPECT_TRUE(stopping.isDone());
    EXPECT_FALSE(engine->hasStream());
}

}  // namespace
}  // namespace panecast
