#pragma once
// A serial queue on a thread of its own: work runs one item at a time, in order. The capture
// engine's frames are delivered on one.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "support/UniqueFunction.h"

namespace panecast {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();  // runs what is queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(UniqueFunction<void()> fn);
    // Blocks until everything queued before this call has run. Never call it on the queue.
    void sync();
    const std::string& label() const { return label_; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<UniqueFunction<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace panecast
