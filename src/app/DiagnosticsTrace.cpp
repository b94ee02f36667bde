#include "app/DiagnosticsTrace.h"

#include <QTimer>
#include <cstdlib>
#include <string>

#include "capture/CaptureEngine.h"
#include "session/AppController.h"
#include "support/Log.h"

namespace panecast {

std::unique_ptr<DiagnosticsTrace> DiagnosticsTrace::startIfRequested(std::shared_ptr<AppController> controller) {
    const char* flag = std::getenv("PANECAST_TRACE");
    if (!flag || std::string(flag) != "1") return nullptr;
    return std::make_unique<DiagnosticsTrace>(std::move(controller));
}

DiagnosticsTrace::DiagnosticsTrace(std::shared_ptr<AppController> controller) : controller_(controller) {
    // Published values announce before they store: write once the new value is in place.
    auto later = [this](auto&&) { QTimer::singleShot(0, [this] { write(); }); };
    subscriptions_.push_back(controller->sessionState().subscribe(later, {.removeDuplicates = true}));
    subscriptions_.push_back(controller->activeSource().subscribe(later, {.removeDuplicates = true}));
    timer_ = std::make_unique<QTimer>();
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { write(); });
    timer_->start(1000);
}

DiagnosticsTrace::~DiagnosticsTrace() = default;

void DiagnosticsTrace::write() {
    auto controller = controller_.lock();
    if (!controller) return;
    std::string active = "none";
    if (const auto& s = controller->activeSource().value())
        active = str(s->isDisplay() ? "display " : "window ", s->identifier());
    CaptureEngine::FrameCounters counters;
    if (auto* engine = dynamic_cast<CaptureEngine*>(&controller->captureEngine())) counters = engine->frameCounters();
    logPlain(str("[panecast] trace state=", controller->sessionState().value().statusMessage(), " active=", active,
                 " shown=", counters.shown, " incomplete=", counters.droppedIncomplete,
                 " stale=", counters.droppedStale));
}

}  // namespace panecast
