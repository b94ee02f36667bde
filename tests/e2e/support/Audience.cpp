/*
 * Plays the viewer of a screen share: a small HTTP server on the loopback address hands a page to
 * Chromium, and what the page reports is read back from the browser's log. The server must be
 * listening before the browser starts, because its port is part of the URL, and it outlives the
 * browser. As the log is the only way back, each query reads it again from the start and parses
 * the "audience" lines; the wait polls those results and considers only views logged after it
 * began.
 */
#include "support/Audience.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace panecast::e2e {

namespace {

// "key=value" out of an "audience ..." line; empty when absent.
std::string field(const std::string& line, const std::string& key) {
    // The leading space makes the whole key match. The value ends at a space or at the quote that
    // closes the logged message, so t=81.5" gives 81.5.
    const std::string tag = " " + key + "=";
    const auto at = line.find(tag);
    if (at == std::string::npos) return {};
    const auto begin = at + tag.size();
    const auto end = line.find_first_of(" \"", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

std::optional<AudienceView> AudienceView::parse(const std::string& line) {
    const auto at = line.find("audience frames=");
    if (at == std::string::npos) return std::nullopt;
    // Skips the 8 letters of "audience" but keeps the space after it, without which field()
    // wouldn't find "frames".
    const std::string l = line.substr(at + 8);
    AudienceView v;
    // The std::sto... calls throw on the empty string field() returns for a missing key, so a line
    // lacking one of those numbers is rejected. A missing size or live doesn't throw: the size
    // keeps its defaults and live becomes false.
    try {
        v.frames = std::stoull(field(l, "frames"));
        v.distinct = std::stoull(field(l, "distinct"));
        const std::string centre = field(l, "centre");
        // Hexadecimal RRGGBB: ff8000 becomes 0xff8000. "none" becomes 0, the same value as a black
        // centre.
        v.centre = centre == "none" ? 0 : std::uint32_t(std::stoul(centre, nullptr, 16));
        v.black = std::stod(field(l, "black"));
        v.grey = std::stoi(field(l, "grey"));
        std::sscanf(field(l, "size").c_str(), "%dx%d", &v.width, &v.height);
        v.live = field(l, "live") == "1";
        v.pageMs = std::stod(field(l, "t"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return v;
}

std::string describe(const AudienceView& v) {
    char text[160];
    // %06x keeps leading zeros, so pure blue prints as 0000ff. snprintf cuts the text to the
    // buffer if it should ever be longer. pageMs isn't printed.
    std::snprintf(text, sizeof text, "frames %llu (distinct %llu), centre %06x, black %.2f, grey %d, %dx%d, %s",
                  static_cast<unsigned long long>(v.frames), static_cast<unsigned long long>(v.distinct), v.centre,
                  v.black, v.grey, v.width, v.height, v.live ? "live" : "not live");
    return text;
}

// Compares blue, green and red separately, and the tolerance is inclusive: 102030 and 142030
// differ by 4 in red, so they match with tolerance 4 but not with 3. Bits above the lowest 24 are
// ignored.
bool sameColour(std::uint32_t rgb, std::uint32_t expected, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int a = int(rgb >> shift & 0xff), b = int(expected >> shift & 0xff);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

// ---- PageServer ----

PageServer::PageServer(std::string page) : page_(std::move(page)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // a free one
    socklen_t length = sizeof address;
    // getsockname() reads back the port the kernel chose for 0. Connections queue from listen()
    // on, so a browser may connect before the thread first polls.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        // Keeps the destructor from closing the same descriptor number again. No thread runs in
        // this case.
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the listener and the page at once.
    thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
    stopping_ = true;
    // The thread must have ended before the listener is closed, because it still polls that
    // descriptor. An idle server ends within about 100 ms; one busy with a slow client takes
    // longer.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void PageServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The short timeout lets the loop notice stopping_ when nobody connects. Clients are
        // served one after another on this thread.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // One request per connection: read the head (a GET has no body), answer, close.
        std::string request;
        char buffer[2048];
        // Reading ends at the blank line after the head, once 16384 bytes have come, after 2 s of
        // silence or when the client closes. What has arrived by then is still answered, so an
        // empty request gets the 404.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, std::size_t(n));
        }
        // Matches the start of the request: "/" with or without a query gives the page, while
        // something like /favicon.ico gets the 404.
        const bool page = request.rfind("GET / ", 0) == 0 || request.rfind("GET /?", 0) == 0;
        const std::string body = page ? page_ : "not here\n";
        const std::string head = std::string(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                                 "Content-Type: " + (page ? "text/html; charset=utf-8" : "text/plain") +
                                 "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        const std::string answer = head + body;
        for (std::size_t sent = 0; sent < answer.size();) {
            // send() may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the browser into an error return; otherwise SIGPIPE could end
            // the test process.
            const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        ::close(client);
    }
}

// ---- Audience ----

Audience::Audience(const Desktop& desktop, Options options) : desktop_(desktop) {
    server_ = std::make_unique<PageServer>(readFile(sourceDir() + "/tests/e2e/support/audience.html"));
    logPath_ = desktop.dir() + "/chromium.log";
    // The server ignores the query; fps is there for the page's own script.
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/?fps=" + std::to_string(options.fps);
    // Chromium refuses to run as root without --no-sandbox. The auto-select switch answers the
    // screen share picker with the source named in options.shares, so no dialog has to be clicked.
    // Logging to stderr is what brings the page's console messages into the log file.
    const std::vector<std::string> argv = {
        "/usr/bin/chromium",
        // As root on a desktop of the test's own, with a profile that goes with it.
        "--no-sandbox", "--user-data-dir=" + desktop.dir() + "/chromium-profile", "--no-first-run",
        "--no-default-browser-check", "--password-store=basic", "--disable-extensions", "--disable-sync",
        "--disable-features=Translate,MediaRouter,OptimizationHints", "--disable-component-update",
        "--ozone-platform=x11", "--disable-gpu", "--mute-audio",
        // The page keeps reading frames while other windows cover Chromium's.
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        "--auto-select-desktop-capture-source=" + options.shares, "--enable-logging=stderr", "--v=0",
        "--window-position=" + options.window, "--window-size=" + options.size, "--app=" + url};
    browser_ = std::make_unique<Process>(argv, Process::Options{desktop.environmentEntries(), logPath_});
}

Audience::~Audience() {
    // The browser goes first, so the page is never left open without its server. Resetting both
    // here fixes that order whatever the order of the members.
    browser_.reset();
    server_.reset();
}

std::vector<std::string> Audience::lines() const {
    std::vector<std::string> out;
    std::stringstream in(readFile(logPath_));
    for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
    return out;
}

std::vector<AudienceView> Audience::views() const {
    std::vector<AudienceView> out;
    for (const auto& line : lines())
        if (auto v = AudienceView::parse(line)) out.push_back(*v);
    return out;
}

// Nothing until the page has reported its first frames.
std::optional<AudienceView> Audience::last() const {
    auto all = views();
    if (all.empty()) return std::nullopt;
    return all.back();
}

std::size_t Audience::shares() const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.find("\"audience shared ") != std::string::npos) ++n;
    return n;
}

std::string Audience::errors() const {
    std::string out;
    for (const auto& line : lines())
        if (line.find("\"audience error ") != std::string::npos) out += line + "\n";
    return out;
}

bool Audience::waitFor(const std::function<bool(const AudienceView&)>& holds, double seconds,
                       AudienceView* seen) const {
    // Views logged before the call are skipped. `holds` may be called again for the same view on
    // later polls, and `seen` keeps the last view tried, which helps to explain a timeout.
    const std::size_t before = views().size();
    return waitUntil(
        [&] {
            const auto all = views();
            for (std::size_t i = before; i < all.size(); ++i) {
                if (seen) *seen = all[i];
                if (holds(all[i])) return true;
            }
            return false;
        },
        seconds);
}

std::string Audience::tail(std::size_t count) const {
    const auto all = lines();
    std::string out;
    // With 10 lines and a count of 3 this starts at index 7. The comparison prevents the unsigned
    // subtraction from wrapping when there are fewer lines than asked for; then all are returned.
    for (std::size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
}

}  // namespace panecast::e2e
