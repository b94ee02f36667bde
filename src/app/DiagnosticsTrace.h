#pragma once
// A trace of the session for end-to-end tests and bug reports: with PANECAST_TRACE=1 in the
// environment the application writes one line on standard error whenever the session state, the
// active source, the set of unavailable manual sources or the hide setting changes, and once a second:
//
//   [panecast] trace state=稼働中 active=display 123 shown=42 incomplete=0 stale=3 unavailable=0 staleDrawn=0 idleDrawn=0 drawn=40 delayMs=3.10 hidden=0 refreshed=7
//
// shown, incomplete and stale are the capture engine's frame counters since launch; unavailable
// is the number of ticked sources not available now. staleDrawn counts frames put on screen whose
// pixels were read before the output was last cleared (a frame of a source no longer shared), and
// idleDrawn frames put on screen while no source was active; both stay 0 in a sound run. drawn
// counts the frames put on screen since launch, and delayMs is the median time from reading a
// frame's pixels to their being on screen, over the frames drawn since the line before. hidden is
// the hide setting, written once the output window has been asked to follow a change of it.
// refreshed counts the refreshes of the source lists completed since launch (every few seconds
// while sharing): a test that checks that a refresh changed nothing waits for it to move.
//
// SIGUSR2 asks for the place of every visible named widget, tile and menu item, so that a test
// can click the real controls:
//
//   [panecast] trace widgets begin serial=1
//   [panecast] trace widget rect=10,20,300,200 top=sourcePickerWindow name= class=panecast::SourcePickerTile text="Mail"
//   [panecast] trace widgets end serial=1
//
// rect is x,y,width,height in global pixels; text is the tool tip, else the accessible name, else
// the visible text. Quotes, backslashes and control characters in texts and names are escaped
// (\n, \x1b, \u009b), so that every line stays one line of plain text.

#include <cstdint>
#include <memory>
#include <string>

#include "support/Subscription.h"

class QSocketNotifier;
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
    void writeWidgets();
    // The widget lines of one request, with its serial.
    static void writeWidgetPlaces(std::uint64_t serial);

private:
    struct FrameWatch;
    std::string medianDelayMilliseconds();

    std::weak_ptr<AppController> controller_;
    SubscriptionBag subscriptions_;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<QSocketNotifier> widgetRequests_;
    std::shared_ptr<FrameWatch> frames_;
    std::uint64_t widgetSerial_ = 0;
};

}  // namespace panecast
