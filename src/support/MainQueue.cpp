/*
 * Keeps a process-wide pointer to the installed queue without owning it; current() aborts when
 * none is set, so test hasCurrent() first where that can happen.
 */
#include "support/MainQueue.h"

#include <cstdio>
#include <cstdlib>

namespace panecast {

namespace {
std::atomic<MainQueue*> currentQueue{nullptr};
}

MainQueue& MainQueue::current() {
    MainQueue* q = currentQueue.load();
    if (!q) {
        std::fputs("panecast: no main queue installed\n", stderr);
        std::abort();
    }
    return *q;
}

void MainQueue::setCurrent(MainQueue* queue) { currentQueue.store(queue); }
bool MainQueue::hasCurrent() { return currentQueue.load() != nullptr; }

}  // namespace panecast
