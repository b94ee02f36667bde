#pragma once
// A trace of the session for end-to-end tests and bug reports: with PANECAST_TRACE=1 in the
// environment the application writes one line on standard error whenever the session state or
// the active source changes, and once a second:
//
//   [panecast] trace state=稼働中 active=display 123 shown=42 incomplete=0 stale=3
//
// shown, incomplete and stale are the capture engine's frame counters since launch.

#include <memory>

#include "support/Subscription.h"

class QTimer;

namespace panecast {

class AppController;

class DiagnosticsTrace {
public:
    // Starts tracing when the environment asks for it; otherwise does nothing.
    static std::unique_ptr<DiagnosticsTrace> startIfRequested(std::shared_ptr<AppController> controller);
    ~DiagnosticsTrace();

    explicit DiagnosticsTrace(std::shared_ptr<AppController> controller);
    void write();

private:
    std::weak_ptr<AppController> controller_;
    SubscriptionBag subscriptions_;
    std::unique_ptr<QTimer> timer_;
};

}  // namespace panecast
