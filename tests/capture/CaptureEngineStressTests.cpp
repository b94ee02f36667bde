// Frames pour in from the streams' own threads and reach the layer on the sample queue, and
// streams stop by themselves from yet another thread, while the main thread starts, retargets and
// stops at random, with failures injected. Meant to be run under AddressSanitizer and
// ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "capture/CaptureEngine.h"
#include "fakes/FakeCaptureService.h"
#include "fakes/FakeRenderer.h"
#include "fakes/FakeWindowServer.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

enum class Operation { start, switchSource, stop };

// What happened, in one order across the threads: the main thread's requests (each recorded
// once the call has returned, when the engine has turned the earlier frames away already) and
// what the engine held when each was answered, the streams the engine lost by themselves, and
// each frame that reached the layer.
struct History {
    struct Answer {
        std::uint64_t at = 0;
        std::optional<CaptureSource> source;
        int streamSerial = -1;  // the last stream made, when the engine holds a stream
    };
    struct Request {
        std::uint64_t at = 0;
        bool configures = false;  // a start or switch, not a stop
        std::optional<Answer> answer;
    };
    struct Shown {
        std::uint64_t at = 0;
        int streamSerial = 0;
        ContentFilter filter;
    };

    std::mutex mutex;
    std::uint64_t clock = 0;
    std::vector<Request> requests;
    std::vector<std::uint64_t> losses;
    std::vector<Shown> frames;

    std::size_t requested(bool configures) {
        std::lock_guard lock(mutex);
        requests.push_back({++clock, configures, std::nullopt});
        return requests.size() - 1;
    }
    void answered(std::size_t request, std::optional<CaptureSource> source, int streamSerial) {
        std::lock_guard lock(mutex);
        requests[request].answer = Answer{++clock, source, streamSerial};
    }
    void lost() {
        std::lock_guard lock(mutex);
        losses.push_back(++clock);
    }
    void shown(const FakeFrame& frame) {
        std::lock_guard lock(mutex);
        frames.push_back({++clock, frame.streamSerial, frame.filter});
    }
};

struct Observer {
    History* history = nullptr;
    std::shared_ptr<FakeCaptureService> service;
    int inFlight = 0;  // operations asked for and not yet answered
    int completed = 0;
};

// Parameters only: a coroutine's lambda captures would not survive its first wait.
Task<void> runOperation(std::shared_ptr<CaptureEngine> engine, Observer* observer, Operation operation,
                        CaptureSource source) {
    ++observer->inFlight;
    Task<void> stopping;
    Task<Result<Size>> configuring;
    switch (operation) {
        case Operation::start: configuring = engine->start(source); break;
        case Operation::switchSource: configuring = engine->switchSource(source); break;
        case Operation::stop: stopping = engine->stop(); break;
    }
    const std::size_t request = observer->history->requested(operation != Operation::stop);
    if (operation == Operation::stop)
        co_await std::move(stopping);
    else
        (void)co_await std::move(configuring);
    observer->history->answered(request, engine->currentSource(),
                                engine->hasStream() ? observer->service->lastStream()->serial() : -1);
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

    History history;
    Observer observer{&history, service};
    // The engine's own stop, once it has turned the stream's frames away.
    engine->setOnUnexpectedStop([&] {
        ++unexpectedStops;
        history.lost();
    });
    renderer->layer.onEnqueue = [&](const SampleBuffer& buffer) {
        const FakeFrame* frame = fakeFrameOf(buffer);
        ASSERT_TRUE(frame);
        history.shown(*frame);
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

    // A frame may show only under the start or switch asked for last before it, only what the
    // engine held when that one was answered (the stream made last, showing the source), and not
    // after the engine lost that stream by itself.
    int violations = 0;
    std::size_t r = 0;
    for (const History::Shown& frame : history.frames) {
        while (r < history.requests.size() && history.requests[r].at < frame.at) ++r;
        const History::Request* last = r > 0 ? &history.requests[r - 1] : nullptr;
        const History::Answer* answer = last && last->answer ? &*last->answer : nullptr;
        const bool lostSince =
            answer && std::any_of(history.losses.begin(), history.losses.end(), [&](std::uint64_t at) {
                return at > std::max(last->at, answer->at) && at < frame.at;
            });
        const bool ok = last && last->configures && answer && answer->source && !lostSince &&
                        answer->streamSerial == frame.streamSerial && shows(frame.filter, *answer->source);
        if (!ok && violations++ == 0) {
            ADD_FAILURE() << "first frame shown wrongly: frame of stream " << frame.streamSerial << " after request "
                          << r - 1 << (last && !last->configures ? " (a stop)" : "")
                          << (answer && answer->source ? "" : " that left nothing shown")
                          << (lostSince ? ", whose stream was lost since" : "") << ", answered with stream "
                          << (answer ? answer->streamSerial : -1);
        }
    }
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(observer.inFlight, 0) << "every operation was answered";
    EXPECT_FALSE(engine->hasStream());
    EXPECT_EQ(engine->currentSource(), std::nullopt);
    EXPECT_EQ(service->runningStream(), nullptr) << "no stream left running behind a stopped engine";
    std::thread::id sampleThread;
    engine->sampleQueue()->async([&sampleThread] { sampleThread = std::this_thread::get_id(); });
    engine->sampleQueue()->sync();
    EXPECT_EQ(renderer->layer.enqueueThreads(), std::set<std::thread::id>{sampleThread})
        << "frames reach the layer on the sample queue only";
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
