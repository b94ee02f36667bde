#pragma once
// A frame renderer for logic tests: its display layer records every enqueued frame and flush,
// can be put into the failed state, and notes the threads it is called on. Safe on any thread,
// as a real layer.

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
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

    // Read when no frame can be coming (the sample queue synced), or under lock().
    std::vector<SampleBuffer> enqueued;  // every frame ever enqueued, in order
    std::size_t flushCount = 0;
    // "enqueue" and "flush" in call order, for checking that a failed layer is flushed first.
    std::vector<std::string> events;
    bool failed = false;
    // Whether a frame is shown: one was enqueued after the last flush.
    bool showsFrame() const { return showing_; }
    // Called on each enqueue, before it is recorded, with the layer locked.
    std::function<void(const SampleBuffer&)> onEnqueue;
    // Called on each flush, once it is recorded, with the layer unlocked.
    std::function<void()> onFlush;
    std::set<std::thread::id> enqueueThreads() const;
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

private:
    mutable std::recursive_mutex mutex_;
    std::set<std::thread::id> enqueueThreads_;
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
