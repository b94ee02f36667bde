// The fake capture service is what every engine and session test stands on: check that its
// script (failures, holds, frames on the sample queue, stops from another thread) does what it
// promises.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/FakeCaptureService.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

PlatformError fakeError(std::int64_t code) { return PlatformError{"fake", code, ""}; }

// Starts the task on the calling thread, drains the queue so that the work left there gets done,
// and takes the result. The check is EXPECT because ASSERT macros need a function that returns
// void.
template <class T>
T runToEnd(ManualMainQueue& q, Task<T> task) {
    task.startInPlace();
    q.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    return task.result();
}

// One object takes both the frames and the stop error, so threads lists callbacks of both kinds in
// the order they came. The callbacks lock because they run on other threads than the test; a test
// reads the vectors once the sample queue is drained, or under the same mutex.
class RecordingOutput final : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer buffer, StreamOutputType) override {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(buffer));
        threads.push_back(std::this_thread::get_id());
    }
    void streamDidStopWithError(CaptureStream&, const PlatformError& error) override {
        std::lock_guard lock(mutex);
        stopErrors.push_back(error);
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::vector<SampleBuffer> frames;
    std::vector<PlatformError> stopErrors;
    std::vector<std::thread::id> threads;
};

TEST(FakeCaptureService, FailuresAreQueuedPerCallKindAndEveryCallIsRecorded) {
    ManualMainQueue q;
    FakeCaptureService service;
    service.content.displays = {{1, 800, 600}};
    // Two failures for the same call wait in line and are used up one by one: code 1 goes to the
    // first call, code 2 to the second, and the third finds none left and returns the displays.
    service.failNext(FakeCall::shareableContent, fakeError(1));
    service.failNext(FakeCall::shareableContent, fakeError(2));

    EXPECT_EQ(runToEnd(q, service.shareableContent(false, true)).error().code, 1);
    EXPECT_EQ(runToEnd(q, service.shareableContent(true, false)).error().code, 2);
    auto ok = runToEnd(q, service.shareableContent(false, false));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->displays.size(), 1u);

    auto calls = service.callsOf(FakeCall::shareableContent);
    ASSERT_EQ(calls.size(), 3u);
    // The first argument is recorded as excludingDesktopWindows, the second as
    // onScreenWindowsOnly. Call 0 passed (false, true) and call 1 (true, false), so swapping the
    // two would fail here.
    EXPECT_TRUE(calls[0].onScreenWindowsOnly);
    EXPECT_TRUE(calls[1].excludingDesktopWindows);
}

TEST(FakeCaptureService, HeldCallsWaitUntilReleasedAndTheReleaseDecidesTheOutcome) {
    ManualMainQueue q;
    FakeCaptureService service;
    auto stream = std::static_pointer_cast<FakeCaptureStream>(service.makeStream({}, {}, {}));
    service.holdNext(FakeCall::startCapture);
    service.holdNext(FakeCall::startCapture);

    auto first = stream->startCapture();
    first.startInPlace();
    auto second = stream->startCapture();
    second.startInPlace();
    q.runUntilIdle();
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(service.heldCount(FakeCall::startCapture), 2u);

    // Both starts are held at this point, and a release takes the one held longest: error 9 ends
    // the first and leaves the stream stopped, while the second waits for a release of its own.
    EXPECT_TRUE(service.release(FakeCall::startCapture, fakeError(9)));
    q.runUntilIdle();
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(first.result().error().code, 9);
    EXPECT_FALSE(stream->isRunning());

    EXPECT_TRUE(service.release(FakeCall::startCapture));
    q.runUntilIdle();
    EXPECT_TRUE(second.result().ok());
    EXPECT_TRUE(stream->isRunning());
    EXPECT_FALSE(service.release(FakeCall::startCapture));
}

TEST(FakeCaptureService, FramesArriveOnTheSampleQueueTaggedWithTheContentOfTheirTime) {
    ManualMainQueue q;
    FakeCaptureService service;
    auto output = std::make_shared<RecordingOutput>();
    auto queue = std::make_shared<SerialQueue>("samples");
    auto stream = std::static_pointer_cast<FakeCaptureStream>(
        service.makeStream(ContentFilter::displayExcludingWindows(1, {}), {}, output));
    ASSERT_TRUE(stream->addStreamOutput(output, StreamOutputType::screen, queue).ok());

    // Emitted while the filter names display 1 but read only after the change to window 7: the
    // frame must carry the filter of its own moment.
    stream->emitFrame();
    ASSERT_TRUE(runToEnd(q, stream->updateContentFilter(ContentFilter::desktopIndependentWindow(7))).ok());
    FrameOptions incomplete;
    incomplete.status = AttachmentValue{std::int64_t{1}};
    stream->emitFrame(incomplete);
    // Waits for the deliveries already handed to the serial queue. Without it the size check could
    // come too early, and the reads below, which take no lock, would race with the output.
    queue->sync();

    ASSERT_EQ(output->frames.size(), 2u);
    EXPECT_EQ(fakeFrameOf(output->frames[0])->filter.displayID, 1u);
    EXPECT_EQ(fakeFrameOf(output->frames[1])->filter.windowID, 7u);
    EXPECT_EQ(std::get<std::int64_t>(output->frames[1].attachments->front().at(kFrameInfoStatus)), 1);
    for (auto id : output->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(FakeCaptureService, TheEmitterRunsOnlyWhileTheStreamRunsAndStopsByItselfOnAnotherThread) {
    ManualMainQueue q;
    FakeCaptureService service;
    auto output = std::make_shared<RecordingOutput>();
    auto queue = std::make_shared<SerialQueue>("samples");
    auto stream = std::static_pointer_cast<FakeCaptureStream>(service.makeStream({}, {}, output));
    ASSERT_TRUE(stream->addStreamOutput(output, StreamOutputType::screen, queue).ok());
    // The emitter starts before the capture does, and three turns are awaited so that the zero
    // below means it woke and held back, not that it had yet to run.
    stream->startEmitting(std::chrono::microseconds(50));
    while (stream->emitterTurns() < 3) std::this_thread::yield();
    EXPECT_EQ(stream->framesEmitted(), 0u);

    ASSERT_TRUE(runToEnd(q, stream->startCapture()).ok());
    while (stream->framesEmitted() < 3) std::this_thread::yield();
    stream->stopUnexpectedly(fakeError(4));
    // Stopped by itself, it emits nothing however often the emitter wakes.
    const auto emitted = stream->framesEmitted();
    // Counted after the stop, so the loop below lets three more turns go by, and a frame emitted
    // in one of them would change the total.
    const auto turns = stream->emitterTurns();
    stream->startEmitting(std::chrono::microseconds(50));
    while (stream->emitterTurns() < turns + 3) std::this_thread::yield();
    EXPECT_EQ(stream->framesEmitted(), emitted) << "a stopped stream emits nothing";
    stream->stopEmitting();
    queue->sync();

    std::lock_guard lock(output->mutex);
    ASSERT_EQ(output->stopErrors.size(), 1u);
    EXPECT_EQ(output->stopErrors[0].code, 4);
    EXPECT_NE(output->threads.back(), std::this_thread::get_id());
}

}  // namespace
}  // namespace panecast
