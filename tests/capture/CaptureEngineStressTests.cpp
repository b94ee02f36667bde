// Frames pour in from the streams' own threads and streams stop by themselves from yet another
// thread while the main thread starts, retargets and stops at random, with failures injected.
// Meant to be run under AddressSanitizer and ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "capture/CaptureEngine.h"
#include "fakes/FakeCaptureService.h"
#include "fakes/FakeRenderer.h"
#include "fakes/FakeWindowServer.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

enum class Operation { start, switchSource, stop };

struct Observer {
    int inFlight = 0;  // operations asked for and not yet answered
    int violations = 0;
    int completed = 0;
};

// Parameters only: a coroutine's lambda captures would not survive its first wait.
Task<void> runOperation(std::shared_ptr<CaptureEngine> engine, Observer* observer, Operation operation,
                        CaptureSource source) {
    ++observer->inFlight;
    switch (operation) {
        case Operation::start: (void)co_await engine->start(source); break;
        case Operation::switchSource: (void)co_await engine->switchSource(source); break;
        case Operation::stop: co_await engine->stop(); break;
    }
    --observer->inFlight;
    ++observer->completed;
}

bool shows(const ContentFilter& filter, const CaptureSource& source) {
    if (filter.kind == ContentFilter::Kind::display) return source.displayID() == filter.displayID;
    return source.windowID() == filter.windowID;
}

ShareableWindow shareableWindow(std::uint32_t id, Rect frame) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = frame;
    w.isOnScreen = true;
    return w;
}

TEST(CaptureEngineStress, NoFrameOfAStoppedOrReplacedSourceReachesTheLayer) {
    ManualMainQueue q;
    auto logs = std::make_shared<CapturingLogSink>();
    setLogSink(logs);
    auto desktop = std::make_shared<FakeWindowServer>();
    desktop->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "A"});
    desktop->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024), .name = "B"});
    auto service = std::make_shared<FakeCaptureService>();
    service->content.displays = {{1, 1920, 1080}, {2, 1280, 1024}};
    const ShareableWindow window8 = shareableWindow(8, Rect(2000, 100, 640, 480));
    service->content.windows = {shareableWindow(7, Rect(100, 100, 800, 600)), window8};
    service->emitEvery = std::chrono::microseconds(100);
    auto renderer = std::make_shared<FakeRenderer>();
    auto engine = CaptureEngine::create(renderer, service, desktop);
    engine->setExcludedWindowIDs({7});
    int unexpectedStops = 0;
    engine->setOnUnexpectedStop([&] { ++unexpectedStops; });

    Observer observer;
    renderer->layer.onEnqueue = [&](const SampleBuffer& buffer) {
        const FakeFrame* frame = fakeFrameOf(buffer);
        auto current = engine->currentSource();
        auto stream = service->lastStream();
        bool ok = frame && observer.inFlight == 0 && engine->hasStream() && current && stream &&
                  frame->streamSerial == stream->serial() && shows(frame->filter, *current);
        if (!ok && observer.violations++ == 0) {
            ADD_FAILURE() << "first frame shown wrongly: operations under way " << observer.inFlight
                          << ", engine has a stream " << engine->hasStream() << ", frame of stream "
                          << (frame ? frame->streamSerial : -1) << ", last stream " << (stream ? stream->serial() : -1)
                          << ", shows the current source " << (frame && current && shows(frame->filter, *current));
        }
    };

    // Streams stop by themselves now and then, from a thread of their own.
    std::atomic<bool> running{true};
    std::thread stopper([&] {
        std::mt19937 rng(7);
        while (running.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 3000));
            if (auto s = service->runningStream()) s->stopUnexpectedly(PlatformError{"fake", 99, ""});
        }
    });

    const CaptureSource sources[] = {CaptureSource::display(1), CaptureSource::display(2), CaptureSource::window(7),
                                     CaptureSource::window(8)};
    // Not the stop: a stream whose stop fails is forgotten all the same and would run on.
    const FakeCall failing[] = {FakeCall::shareableContent, FakeCall::makeStream,          FakeCall::addStreamOutput,
                                FakeCall::startCapture,     FakeCall::updateContentFilter, FakeCall::updateConfiguration};
    std::mt19937 rng(20240611);
    for (int step = 0; step < 2500; ++step) {
        unsigned r = rng() % 100;
        CaptureSource source = sources[rng() % 4];
        if (r < 35) {
            // Mostly as the session asks (start when idle, else switch), sometimes the other way.
            bool idle = !engine->currentSource();
            Operation op = (idle != (rng() % 8 == 0)) ? Operation::start : Operation::switchSource;
            spawn(runOperation(engine, &observer, op, source));
        } else if (r < 50) {
            spawn(runOperation(engine, &observer, Operation::stop, source));
        } else if (r < 58) {
            service->failNext(failing[rng() % std::size(failing)], PlatformError{"fake", step, ""});
        } else if (r < 62) {
            auto& windows = service->content.windows;
            if (windows.size() == 2)
                windows.pop_back();
            else
                windows.push_back(window8);
        }
        // Let some, all or none of the main thread's work run, and frames flow meanwhile.
        switch (rng() % 4) {
            case 0: break;
            case 1:
                for (unsigned n = rng() % 6; n > 0 && q.runOne();) --n;
                break;
            case 2: q.runUntilIdle(); break;
            case 3:
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
                q.runUntilIdle();
                break;
        }
    }
    running.store(false);
    stopper.join();

    q.runUntilIdle();
    spawn(runOperation(engine, &observer, Operation::stop, CaptureSource::display(1)));
    q.runUntilIdle();
    engine->sampleQueue()->sync();
    q.runUntilIdle();

    EXPECT_EQ(observer.violations, 0);
    EXPECT_EQ(observer.inFlight, 0) << "every operation was answered";
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    EXPECT_EQ(service->runningStream(), nullptr) << "no stream left running behind a stopped engine";
    EXPECT_EQ(renderer->layer.callsOffCreatingThread(), 0u);
    EXPECT_FALSE(renderer->layer.showsFrame());
    // The run did exercise what it is about.
    auto counters = engine->frameCounters();
    EXPECT_GT(counters.shown, 0u);
    EXPECT_GT(counters.droppedStale, 0u);
    EXPECT_GT(unexpectedStops, 0);
    setLogSink(nullptr);
}

}  // namespace
}  // namespace panecast
