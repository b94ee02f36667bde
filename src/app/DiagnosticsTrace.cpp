/*
 * Writes the application's state to the log for an outside observer, when the environment asks for
 * it. A summary line goes out each second and after changes of the watched values; it combines the
 * engine's counters with those in FrameWatch, which the renderer's draw observer and an
 * activeSource subscription fill in between. SIGUSR2 asks for a listing of the visible widgets
 * instead: the signal handler only writes a byte to a socket pair, and a notifier on the event
 * loop does the real work.
 */
#include "app/DiagnosticsTrace.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cxxabi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <typeinfo>

#include "capture/CaptureEngine.h"
#include "session/AppController.h"
#include "support/Log.h"
#include "ui/FrameRenderer.h"

namespace panecast {

namespace {

// Seconds on the steady clock. Frame capture times are compared with this, so they have to be on
// the same clock.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The write end is [1] and the read end [0]. It is global because a signal handler receives no
// object to work with.
int widgetRequestPipe[2] = {-1, -1};
void onWidgetRequest(int) {
    char c = 1;
    // write() is async-signal-safe, while logging or touching widgets here would not be. The
    // result is deliberately dropped, since a handler has no way to report it.
    [[maybe_unused]] auto n = ::write(widgetRequestPipe[1], &c, 1);
}

std::string typeName(const QObject& object) {
    // typeid on a reference to a polymorphic object gives the dynamic type, so a subclass without
    // Q_OBJECT still shows its own name. The demangled string is malloc'ed and must be freed; if
    // demangling fails, the mangled name is used.
    const char* mangled = typeid(object).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

// Titles and names come from other programs and from the user: a control character in them would
// end the line early or, on a terminal, run as an escape sequence. Every one is written as an
// escape (C1 controls too, which some terminals take for ESC [).
std::string escaped(const QString& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Goes by code point, so a character outside the basic plane is not split into surrogates.
    // Each continue in the switch moves on to the next character, past the range tests below.
    for (char32_t c : text.toUcs4()) {
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c >= 0x80 && c <= 0x9f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += QString::fromUcs4(&c, 1).toStdString();
        }
    }
    return out;
}

std::string quoted(const QString& text) { return "\"" + escaped(text) + "\""; }

// The first non-empty source wins: tooltip, then accessible name, then the caption of a button or
// label. Other widgets' contents are not read, so what is typed into an input field is not taken
// from it.
QString visibleText(const QWidget& w) {
    if (!w.toolTip().isEmpty()) return w.toolTip();
    if (!w.accessibleName().isEmpty()) return w.accessibleName();
    if (auto* button = qobject_cast<const QAbstractButton*>(&w)) return button->text();
    if (auto* label = qobject_cast<const QLabel*>(&w)) return label->text();
    return {};
}

std::string rectText(const QRect& r) { return str(r.x(), ",", r.y(), ",", r.width(), ",", r.height()); }

}  // namespace

// What the frame view put on screen, against when the output was last cleared.
struct DiagnosticsTrace::FrameWatch {
    // Absent until the source is first cleared, and kept when a new source starts, so late frames
    // of the old one can still be recognised.
    std::optional<double> clearedAt;
    bool sourceActive = false;
    // Drawn after a clear although captured before it. One frame can count both here and in
    // idleDrawn; these totals run on, while delays is emptied for each line.
    std::uint64_t staleDrawn = 0;
    std::uint64_t idleDrawn = 0;
    std::uint64_t drawn = 0;
    std::vector<double> delays;  // capture to pixel, seconds, of the frames drawn since the last line
};

std::unique_ptr<DiagnosticsTrace> DiagnosticsTrace::startIfRequested(std::shared_ptr<AppController> controller) {
    const char* flag = std::getenv("PANECAST_TRACE");
    // Only the exact value 1 turns tracing on; otherwise the caller gets a null pointer.
    if (!flag || std::string(flag) != "1") return nullptr;
    return std::make_unique<DiagnosticsTrace>(std::move(controller));
}

DiagnosticsTrace::DiagnosticsTrace(std::shared_ptr<AppController> controller)
    : controller_(controller), frames_(std::make_shared<FrameWatch>()) {
    // Published values announce before they store: write once the new value is in place.
    auto later = [this](auto&&) { QTimer::singleShot(0, [this] { write(); }); };
    subscriptions_.push_back(controller->sessionState().subscribe(later, {.removeDuplicates = true}));
    subscriptions_.push_back(controller->activeSource().subscribe(later, {.removeDuplicates = true}));
    subscriptions_.push_back(controller->unavailableManualSources().subscribe(later, {.removeDuplicates = true}));
    subscriptions_.push_back(controller->settings().hideOutputWindow().subscribe(later, {.removeDuplicates = true}));

    // Every path that stops showing a source clears activeSource right after flushing the
    // renderer, so any frame read before that moment belongs to what was shown before.
    std::weak_ptr<FrameWatch> weakFrames = frames_;
    // Unlike the subscriptions above, this one acts within the announcement itself, because
    // clearedAt has to be the moment of the change and not one turn later.
    subscriptions_.push_back(controller->activeSource().subscribe(
        [weakFrames](const std::optional<CaptureSource>& source) {
            auto frames = weakFrames.lock();
            if (!frames) return;
            frames->sourceActive = source.has_value();
            if (!source) frames->clearedAt = steadySeconds();
        },
        {}));
    if (auto* renderer = dynamic_cast<FrameRenderer*>(&controller->renderer())) {
        // The observer holds only a weak reference, so it does nothing once the trace is gone.
        renderer->frameLayer().setFrameDrawnObserver([weakFrames](const SampleBuffer& frame, double drawnAt) {
            auto frames = weakFrames.lock();
            if (!frames) return;
            ++frames->drawn;
            // Frames without a capture time have no delay to measure. The cap of 1000 bounds the
            // memory if lines stop being written.
            if (frame.captureTime > 0 && frames->delays.size() < 1000) frames->delays.push_back(drawnAt - frame.captureTime);
            // With a clear at 50.00 s, a frame captured at 49.98 counts as stale whenever it is
            // drawn, and one captured at 50.01 does not.
            if (frames->clearedAt && frame.captureTime < *frames->clearedAt) ++frames->staleDrawn;
            if (!frames->sourceActive) ++frames->idleDrawn;
        });
    }

    timer_ = std::make_unique<QTimer>();
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { write(); });
    timer_->start(1000);

    // If no pair can be made, widget listings are unavailable and SIGUSR2 keeps its previous
    // disposition; the periodic lines go on.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, widgetRequestPipe) == 0) {
        widgetRequests_ = std::make_unique<QSocketNotifier>(widgetRequestPipe[0], QSocketNotifier::Read);
        QObject::connect(widgetRequests_.get(), &QSocketNotifier::activated, [this] {
            char c;
            // Takes one byte per activation. Further bytes keep the socket readable, so the
            // notifier fires again for them.
            [[maybe_unused]] auto n = ::read(widgetRequestPipe[0], &c, 1);
            writeWidgets();
        });
        struct sigaction sa {};
        sa.sa_handler = onWidgetRequest;
        sigemptyset(&sa.sa_mask);
        // Lets restartable system calls elsewhere in the process resume after the signal instead
        // of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &sa, nullptr);
    }
}

DiagnosticsTrace::~DiagnosticsTrace() {
    // Ignored rather than reset to the default, because the default action of SIGUSR2 ends the
    // process and a late request would do just that.
    if (widgetRequests_) std::signal(SIGUSR2, SIG_IGN);
}

// The median delay from capture to pixel of the frames drawn since the last call, 0 without any.
std::string DiagnosticsTrace::medianDelayMilliseconds() {
    auto& delays = frames_->delays;
    if (delays.empty()) return "0";
    // Puts only the middle element in place, which is cheaper than a full sort. With an even count
    // it is the upper of the two: for 10, 12, 14 and 20 ms, index 2 gives "14.00".
    std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
    const double median = delays[delays.size() / 2] * 1000;
    delays.clear();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", median);
    return text;
}

void DiagnosticsTrace::write() {
    auto controller = controller_.lock();
    // The trace does not keep the controller alive; a timer tick after its end writes nothing.
    if (!controller) return;
    std::string active = "none";
    if (const auto& s = controller->activeSource().value())
        active = str(s->isDisplay() ? "display " : "window ", s->identifier());
    CaptureEngine::FrameCounters counters;
    if (auto* engine = dynamic_cast<CaptureEngine*>(&controller->captureEngine())) counters = engine->frameCounters();
    logPlain(str("[panecast] trace state=", controller->sessionState().value().statusMessage(), " active=", active,
                 " shown=", counters.shown, " incomplete=", counters.droppedIncomplete,
                 " stale=", counters.droppedStale, " unavailable=", controller->unavailableManualSources().value().size(),
                 " staleDrawn=", frames_->staleDrawn, " idleDrawn=", frames_->idleDrawn, " drawn=", frames_->drawn,
                 " delayMs=", medianDelayMilliseconds(),
                 " hidden=", controller->settings().hideOutputWindow().value() ? 1 : 0,
                 " refreshed=", controller->completedSourceRefreshes()));
}

// The serial grows with each listing and stands on both its begin and end lines, so a reader can
// match them and tell a complete listing from an older one.
void DiagnosticsTrace::writeWidgets() { writeWidgetPlaces(++widgetSerial_); }

void DiagnosticsTrace::writeWidgetPlaces(std::uint64_t serial) {
    logPlain(str("[panecast] trace widgets begin serial=", serial));
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        const std::string topName = escaped(top->objectName());
        auto line = [&](const QRect& rect, const std::string& name, const std::string& type, const QString& text) {
            logPlain(str("[panecast] trace widget rect=", rectText(rect), " top=", topName, " name=", name,
                         " class=", type, " text=", quoted(text)));
        };
        // Menu entries are actions, not child widgets, so their places come from the menu's own
        // geometry and are mapped to screen coordinates.
        if (auto* menu = qobject_cast<QMenu*>(top)) {
            for (QAction* action : menu->actions()) {
                if (action->isSeparator() || !action->isVisible()) continue;
                const QRect r = menu->actionGeometry(action);
                line(QRect(menu->mapToGlobal(r.topLeft()), r.size()), escaped(action->objectName()), "QAction",
                     action->text());
            }
            continue;
        }
        QList<QWidget*> widgets = top->findChildren<QWidget*>();
        // findChildren() descends through all levels but leaves out the window itself.
        widgets.prepend(top);
        for (QWidget* w : widgets) {
            if (!w->isVisible()) continue;
            const QString text = visibleText(*w);
            // A widget with neither name nor text, such as a bare layout container, could not be
            // identified by a reader. The window itself is listed regardless.
            if (w != top && w->objectName().isEmpty() && text.isEmpty()) continue;
            line(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()), escaped(w->objectName()), typeName(*w), text);
        }
    }
    logPlain(str("[panecast] trace widgets end serial=", serial));
}

}  // namespace panecast
