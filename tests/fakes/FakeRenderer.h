#pragma once
// A frame renderer for logic tests: its display layer records every enqueued frame and flush,
// can be put into the failed state, and notes any call made off the thread that created it.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/FrameRendering.h"

namespace panecast {

class FakeView final : public PlatformView {};

class FakeDisplayLayer final : public DisplayLayer {
public:
    void enqueue(const SampleBuffer& buffer) override;
    void flush() override;  // also clears the failed state, as a real layer's flush does
    bool isFailed() const override;

    std::vector<SampleBuffer> enqueued;  // every frame ever enqueued, in order
    std::size_t flushCount = 0;
    // "enqueue" and "flush" in call order, for checking that a failed layer is flushed first.
    std::vector<std::string> events;
    bool failed = false;
    // Whether a frame is shown: one was enqueued after the last flush.
    bool showsFrame() const { return showing_; }
    // Called on each enqueue, before it is recorded.
    std::function<void(const SampleBuffer&)> onEnqueue;
    std::size_t callsOffCreatingThread() const { return offThread_; }

private:
    void checkThread() const;
    std::thread::id creator_ = std::this_thread::get_id();
    mutable std::size_t offThread_ = 0;
    bool showing_ = false;
};

class FakeRenderer final : public FrameRendering {
public:
    PlatformView* view() override { return &view_; }
    DisplayLayer& displayLayer() override { return layer; }
    void flush() override { layer.flush(); }

    FakeDisplayLayer layer;

private:
    FakeView view_;
};

}  // namespace panecast
