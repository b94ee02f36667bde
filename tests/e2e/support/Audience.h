#pragma once
// A real call client as the audience: Chromium on the test desktop shares the window titled
// "panecast" through getDisplayMedia (WebRTC's X11 window capturer, the one browser-based call
// clients use), picked with --auto-select-desktop-capture-source, on a page served from
// 127.0.0.1 by a small server of the test's own. The page reads every frame it receives and logs
// what it sees; the lines are read back from Chromium's log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Desktop.h"

namespace panecast::e2e {

// One "audience frames=..." line of the page.
struct AudienceView {
    std::uint64_t frames = 0;    // frames received since the share began
    std::uint64_t distinct = 0;  // of them, those that differ from the frame before
    std::uint32_t centre = 0;    // 0xRRGGBB at the middle of the picture
    double black = 0;            // share of the picture that is black
    int grey = 0;                // samples of a grey as the placeholder's text has
    int width = 0, height = 0;
    bool live = false;           // the share's one track still runs
    double pageMs = 0;           // the page's clock

    static std::optional<AudienceView> parse(const std::string& line);
};

std::string describe(const AudienceView& view);
// Each channel within `tolerance` (video coding moves colours a little).
bool sameColour(std::uint32_t rgb, std::uint32_t expected, int tolerance = 28);

// Serves one page on 127.0.0.1 at a port chosen free at run time, until destroyed.
class PageServer {
public:
    explicit PageServer(std::string page);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    int port() const { return port_; }

private:
    void serve();
    std::string page_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class Audience {
public:
    struct Options {
        int fps = 30;                           // the frame rate the page asks for
        std::string window = "0,0";             // Chromium's window: position
        std::string size = "640,400";           // and size, as Chromium's switches take them
        std::string shares = "panecast";        // the title of the window it shares
    };
    Audience(const Desktop& desktop, Options options);
    ~Audience();

    const std::string& logPath() const { return logPath_; }
    bool running() { return browser_ && browser_->running(); }

    // The page's lines so far.
    std::vector<AudienceView> views() const;
    std::optional<AudienceView> last() const;
    // How often the page started a share, and its errors.
    std::size_t shares() const;
    std::string errors() const;
    // Waits for a line, logged from now on, that `holds`; the last one seen when none did.
    bool waitFor(const std::function<bool(const AudienceView&)>& holds, double seconds,
                 AudienceView* seen = nullptr) const;
    // The last lines of Chromium's log, for a failure message.
    std::string tail(std::size_t lines = 30) const;

private:
    std::vector<std::string> lines() const;
    const Desktop& desktop_;
    std::unique_ptr<PageServer> server_;
    std::unique_ptr<Process> browser_;
    std::string logPath_;
};

}  // namespace panecast::e2e
