/*
 * Parses the arguments and runs the one-shot tools: listing sources, writing a PNG of one,
 * measuring a capture, or handing an action or status request to the running application.
 * runCommandLine parses first, answers what needs no desktop, checks that a backend fits the
 * session, and then calls a tool; an empty result tells the caller to start the application
 * itself. Each desktop tool makes an EventLoopScope and then opens the desktop, since the Wayland
 * path waits on the event loop. Asynchronous work runs as a coroutine that writes into a shared
 * optional, which the tool polls from the loop with a time limit. The environment passed in is
 * kept in toolEnvironment and must be stored there before a tool starts.
 */
#include "app/CommandLine.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/ControlClient.h"
#include "app/QtMainQueue.h"
#include "model/ShortcutBinding.h"
#include "sources/SourceLister.h"
#include "support/Log.h"
#include "support/Task.h"
#include "x11/X11CaptureConnection.h"
#include "x11/X11CaptureService.h"
#include "x11/X11CaptureStream.h"
#include "x11/X11WindowServer.h"
#include "x11/XConnection.h"
#include "wayland/DesktopBackendChoice.h"
#ifdef PANECAST_HAVE_WAYLAND
#include "app/QSettingsDefaultsStore.h"
#include "wayland/ScreenCastPortal.h"
#include "wayland/ScreenCastSession.h"
#include "wayland/WaylandCaptureService.h"
#include "wayland/WaylandDesktop.h"
#endif

#ifndef PANECAST_VERSION
// Fallback for builds that define no version; --version then prints "panecast 0".
#define PANECAST_VERSION "0"
#endif

namespace panecast {

namespace {

// Accepts the whole text or nothing: decimal, or hex after 0x, so "0x1f" gives 31. A bare "0x" is
// too short for the hex branch and fails as decimal at the x. Signs, spaces and trailing
// characters are refused too.
std::optional<std::uint32_t> parseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    // Wider than the result, so that 4294967296 is read in full and then refused by the range
    // check instead of wrapping to 0. Numbers too large even for 64 bits come back as an error
    // from from_chars.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value > 0xffffffffull) return std::nullopt;
    return std::uint32_t(value);
}

// strtod alone is too lenient here: it takes "inf" and "nan", stops quietly at trailing text, and
// reads an empty string as 0. The checks turn each of these into an absent result, along with zero
// and negative numbers.
std::optional<double> parsePositive(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

// configurationFor multiplies the rate by 1000 and rounds it, so these limits give timescales from
// 1 to 1000000, above zero and well within 32 bits.
constexpr double kMinimumFps = 0.001;
constexpr double kMaximumFps = 1000;

// Built from the parsed source, in the prefix form parseSourceArgument reads, and not from the
// text the user typed.
std::string sourceName(const CaptureSource& s) {
    return str(s.isDisplay() ? "display:" : "window:", s.identifier());
}

// ---- the desktop the tools work on ----

struct Tools {
    // Set on the X11 path only; null on Wayland.
    std::shared_ptr<XConnection> x;
    std::shared_ptr<WindowServer> windowServer;
    std::shared_ptr<CaptureService> capture;
    // Doubles as the test for the backend: currentContent and namedSourceSize take a null here to
    // mean Wayland.
    std::shared_ptr<X11CaptureService> x11Capture;  // on X11 only
    std::shared_ptr<void> keepAlive;                // what the services run on
};

// Starts out as the process's own environment, but runCommandLine overwrites it with the one it
// was given. The helpers here then judge the same session that the backend choice was made for.
SessionEnvironment& toolEnvironment() {
    static SessionEnvironment environment = SessionEnvironment::current();
    return environment;
}

// Nothing is probed here: `portal` is the caller's assumption. runCommandLine passes true, to go
// on until the portal can really be asked; the other callers pass false, to tell the kind of
// session or to word a refusal.
wayland::SessionFacts sessionFacts(const SessionEnvironment& e, bool portal) {
    wayland::SessionFacts facts;
    facts.display = e.display;
    facts.waylandDisplay = e.waylandDisplay;
    facts.sessionType = e.sessionType;
    facts.screenCastPortal = portal;
#ifdef PANECAST_HAVE_WAYLAND
    facts.waylandBackendBuilt = true;
#endif
    return facts;
}

// Whether the Wayland display the environment names is there (a GUI application would abort
// without it).
bool waylandSocketExists() {
    // A name starting with a slash is a full path; another is looked up in XDG_RUNTIME_DIR, so
    // "wayland-0" with /run/user/1000 becomes /run/user/1000/wayland-0. Only the existence of the
    // path is tested, not whether a compositor answers on it.
    const auto& name = toolEnvironment().waylandDisplay;
    if (!name || name->empty()) return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = name->front() == '/' ? *name : std::string(runtime ? runtime : "") + "/" + *name;
    return ::access(path.c_str(), F_OK) == 0;
}

// A Qt application for the tools that wait on the event loop, unless one exists already.
class EventLoopScope {
public:
    EventLoopScope() {
        if (!QCoreApplication::instance()) {
            // Static because Qt keeps references to argc and argv for as long as the application
            // object lives.
            static int argc = 1;
            static char name[] = "panecast";
            static char* argv[] = {name, nullptr};
            // On Wayland the screens' names number the displays, and only a GUI application
            // knows them.
            if (wayland::isWaylandSession(sessionFacts(toolEnvironment(), false)) && waylandSocketExists())
                app_ = std::make_unique<QGuiApplication>(argc, argv);
            else
                app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
        // Made after the application, and also when that existed before this scope.
        queue_ = std::make_unique<QtMainQueue>();
    }
    // Runs the loop until `done` holds or `seconds` pass; whether it held.
    bool runUntil(const std::function<bool()>& done, double seconds) {
        // Tests `done` once before entering the loop, then every 2 ms from a timer on this thread,
        // while other events are handled in between. On each tick the condition is tested before
        // the clock, so one that comes true on the last tick still counts as held.
        QElapsedTimer elapsed;
        elapsed.start();
        QEventLoop loop;
        QTimer poll;
        bool held = done();
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            held = done();
            if (held || elapsed.elapsed() >= seconds * 1000) loop.quit();
        });
        // A condition that already holds returns without running the loop, so no pending events
        // are handled in that case.
        if (!held) {
            poll.start(2);
            loop.exec();
        }
        return held;
    }

private:
    // Declared before the queue, so that it is destroyed after it. Stays null when an application
    // already existed, which is then left alone.
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<QtMainQueue> queue_;
};

// Needs the tools' event loop (EventLoopScope) on a Wayland session.
std::optional<Tools> openDesktop(std::ostream& err) {
    // Ends in one of three ways: the opened services, an absent result once the X error is
    // printed, or the end of the process when a Wayland session has no usable portal. In a build
    // without the Wayland backend, control falls through to X11.
    const SessionEnvironment& environment = toolEnvironment();
    if (wayland::isWaylandSession(sessionFacts(environment, false))) {
#ifdef PANECAST_HAVE_WAYLAND
        auto capabilities = wayland::ScreenCastPortal::probe();
        if (!capabilities) {
            // The facts say "no portal" here, in line with the probe that just failed. std::exit
            // does not unwind the stack, so the caller's EventLoopScope is not destroyed on this
            // path.
            err << wayland::refusalLine(sessionFacts(environment, false)) << "\n";
            std::exit(kExitNotX11);
        }
        // One session is shared by the window server and the capture service, so both work on the
        // same portal session; Tools holds it as well.
        auto session = std::make_shared<wayland::ScreenCastSession>(std::make_shared<QSettingsDefaultsStore>(),
                                                                    *capabilities, &wayland::toolkitScreenAreas);
        // Asked for on the command line: the portal's chooser may be shown.
        session->allowAsking();
        Tools t;
        t.windowServer = std::make_shared<wayland::WaylandWindowServer>(session);
        t.capture = std::make_shared<wayland::WaylandCaptureService>(session);
        t.keepAlive = session;
        return t;
#endif
    }
    auto c = XConnection::open();
    if (!c.ok()) {
        err << "panecast: " << c.error().message << "\n";
        return std::nullopt;
    }
    Tools t;
    t.x = c.value();
    // Kept under its concrete type because the capture service is built from an X11WindowServer,
    // while Tools stores only the interface.
    auto windowServer = std::make_shared<X11WindowServer>(t.x);
    t.windowServer = windowServer;
    t.x11Capture = std::make_shared<X11CaptureService>(windowServer);
    t.capture = t.x11Capture;
    return t;
}

// The source's own size in pixels; absent when it does not exist.
std::optional<Size> sourceSize(WindowServer& server, const CaptureSource& source) {
    // A display is matched by its number among the screens, a window by its number in the window
    // list. A window without bounds and a list that cannot be read give the same absent result as
    // an unknown number.
    if (source.isDisplay()) {
        for (const Screen& s : server.screens())
            if (s.displayNumber == source.identifier()) return s.frame.size();
        return std::nullopt;
    }
    auto list = server.windowList(WindowListOption::all);
    if (!list) return std::nullopt;
    for (const WindowInfo& w : *list)
        if (w.number == source.identifier() && w.bounds) return w.bounds->size();
    return std::nullopt;
}

// A display is captured with an empty exclusion list, so no window is left out of it; a window is
// captured on its own.
ContentFilter filterFor(const CaptureSource& source) {
    return source.isDisplay() ? ContentFilter::displayExcludingWindows(source.identifier(), {})
                              : ContentFilter::desktopIndependentWindow(source.identifier());
}

StreamConfiguration configurationFor(Size size, bool cursor, double fps) {
    // Fractions of a pixel are cut off, not rounded.
    StreamConfiguration c;
    c.width = int(size.width);
    c.height = int(size.height);
    c.showsCursor = cursor;
    // The frame interval as value / timescale seconds, exact for whole rates.
    c.minimumFrameIntervalValue = 1000;
    // For 60 fps this gives 1000/60000 s; for 29.97 it gives 1000/29970 s, about 33.37 ms. The
    // range check in parse keeps the result from rounding to 0.
    c.minimumFrameIntervalTimescale = std::int32_t(std::lround(fps * 1000));
    return c;
}

// User and system time of all threads together, so capture threads count too. It runs from the
// start of the process, so only the difference between two readings tells the cost of a stretch.
double processCPUSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- --list-sources ----

using ContentResult = std::optional<Result<ShareableContent>>;

// Both pointers are taken by value and so live in the coroutine's frame. If the waiting side has
// given up and returned, a late answer still has a valid place to go.
Task<void> takeContent(std::shared_ptr<CaptureService> capture, std::shared_ptr<ContentResult> into) {
    *into = co_await capture->shareableContent(true, false);
}

// The portal's chooser may be up meanwhile: the user has this long to answer it.
constexpr double kPortalAnswerSeconds = 300;

// X11 answers at once. Otherwise the request is spawned and the event loop runs until the answer
// is in or the time is up, which comes back as an error like a failed listing.
Result<ShareableContent> currentContent(Tools& tools, EventLoopScope& loop) {
    if (tools.x11Capture) return tools.x11Capture->currentContent(true, false);
    auto result = std::make_shared<ContentResult>();
    spawn(takeContent(tools.capture, result));
    if (!loop.runUntil([&] { return result->has_value(); }, kPortalAnswerSeconds))
        return PlatformError{"panecast.CommandLine", 1, "no answer from the screen-cast portal"};
    // The first dereference is the shared pointer, the second the optional; runUntil returning
    // true guarantees that the optional is filled.
    return **result;
}

// The size of the source the command names; else the exit status, once said why. On Wayland the
// sources exist once the portal's session has them.
std::variant<Size, int> namedSourceSize(const CommandLine& cl, Tools& tools, EventLoopScope& loop, std::ostream& err) {
    if (!tools.x11Capture) {
        // The list itself is dropped; the call is made so that the window server can find the
        // sources afterwards.
        if (auto content = currentContent(tools, loop); !content.ok()) {
            err << "panecast: the sources could not be listed: " << content.error() << "\n";
            return kExitFailure;
        }
    }
    // Relies on parse, which lets --snapshot and --bench-capture through only with a source set.
    auto size = sourceSize(*tools.windowServer, *cl.source);
    if (!size) {
        err << "panecast: there is no source " << cl.sourceText << "\n";
        return kExitNoSuchSource;
    }
    return *size;
}

// Prints one line of JSON with the arrays "displays" and "windows". Messages go to `err`, so `out`
// holds nothing but the JSON.
int listSources(std::ostream& out, std::ostream& err) {
    EventLoopScope loop;
    auto tools = openDesktop(err);
    if (!tools) return kExitFailure;
    auto content = currentContent(*tools, loop);
    if (!content.ok()) {
        err << "panecast: the sources could not be listed: " << content.error() << "\n";
        return kExitFailure;
    }
    SourceLister::Lists lists = SourceLister::makeLists(content.value(), {}, *tools->windowServer);
    auto entries = [](const std::vector<CaptureSourceInfo>& infos) {
        nlohmann::json array = nlohmann::json::array();
        for (const CaptureSourceInfo& info : infos) {
            nlohmann::json e;
            e["source"] = info.source.toJson();
            e["title"] = info.title;
            // The subtitle key is present even without a value, as null, whereas windowOwner is
            // left out when there is no owner. Scripts reading the output can depend on this
            // difference.
            e["subtitle"] = info.subtitle ? nlohmann::json(*info.subtitle) : nlohmann::json(nullptr);
            if (info.windowOwner)
                e["windowOwner"] = {{"processID", info.windowOwner->processID},
                                    {"bundleIdentifier", info.windowOwner->bundleIdentifier}};
            array.push_back(std::move(e));
        }
        return array;
    };
    nlohmann::json result;
    result["displays"] = entries(lists.displays);
    result["windows"] = entries(lists.windows);
    // An indent of -1 keeps everything on one line, and false leaves non-ASCII text as UTF-8.
    // Titles come from other programs and may hold invalid UTF-8; "replace" substitutes those
    // bytes, where the default handler would throw.
    out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

// ---- --snapshot ----

using ImageResult = std::optional<Result<std::shared_ptr<const PixelBuffer>>>;

// Takes its arguments by value for the same reason as takeContent: the coroutine may outlive the
// caller's wait.
Task<void> takeImage(std::shared_ptr<CaptureService> capture, ContentFilter filter, StreamConfiguration configuration,
                     std::shared_ptr<ImageResult> into) {
    *into = co_await capture->captureImage(std::move(filter), std::move(configuration));
}

// Writes the image next to its final place first, so a failure never leaves a partial file. The
// temporary file gets a fresh name, created exclusively: in a folder others may write (a sticky
// /tmp) a predictable name could be a planted link to a file of ours. The rename then replaces
// whatever the target is, a link included, without following it.
bool writePng(const PixelBuffer& pixels, const std::string& path, std::string& error) {
    QImage image(pixels.width(), pixels.height(), QImage::Format_RGB32);
    // Copied row by row because the source's rows may be padded beyond width * 4 bytes, and QImage
    // has a stride of its own. The source must hold 4 bytes per pixel in the layout of
    // Format_RGB32.
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(image.scanLine(y), pixels.data() + std::size_t(y) * std::size_t(pixels.bytesPerRow()),
                    std::size_t(pixels.width()) * 4);
    const std::filesystem::path target(path);
    // The temporary file goes into the target's own folder because rename cannot cross file
    // systems. A bare file name has no parent path, hence the ".".
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // For "shots/a.png" this is "shots/.a.png.partial-XXXXXX". mkostemp replaces the six X in
    // place, so from then on the string holds the real name, which rename and unlink need.
    std::string partial = (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp makes the file private; a finished image gets the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can be read only by setting it, so it is zero for a moment, for the whole process.
    // With a mask of 022 the file gets mode 0644.
    bool written = ::fchmod(fd, 0666 & ~mask) == 0;
    {
        // The inner scope destroys the QFile before the descriptor is closed. DontCloseHandle
        // leaves closing to the code below, where its result can be checked.
        QFile file;
        written = written && file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle) &&
                  image.save(&file, "PNG") && file.flush();
    }
    // close stands first so that it runs even when writing has failed. An error it reports counts
    // as a failed write, since some file systems report lost data only then.
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(partial.c_str());
        error = "cannot write " + path;
        return false;
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        // The message is put together before unlink, which may change errno.
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

// Finds the source's size, asks for one image of that size, waits for it, and writes the file. The
// path and the image's size are printed only once the file is in place.
int snapshot(const CommandLine& cl, std::ostream& out, std::ostream& err) {
    EventLoopScope loop;
    auto tools = openDesktop(err);
    if (!tools) return kExitFailure;
    const auto named = namedSourceSize(cl, *tools, loop, err);
    if (auto* status = std::get_if<int>(&named)) return *status;
    const Size size = std::get<Size>(named);
    auto result = std::make_shared<ImageResult>();
    // The rate of 30 only fills in the configuration; parse refuses --fps together with
    // --snapshot.
    spawn(takeImage(tools->capture, filterFor(*cl.source), configurationFor(size, cl.cursor, 30), result));
    if (!loop.runUntil([&] { return result->has_value(); }, 30)) {
        err << "panecast: no image of " << cl.sourceText << " within 30 seconds\n";
        return kExitFailure;
    }
    if (!(*result)->ok()) {
        const PlatformError& e = (*result)->error();
        // Both backends number these two alike.
        bool gone = (e.domain == kX11CaptureErrorDomain || e.domain == "panecast.WaylandCapture") &&
                    (e.code == std::int64_t(X11CaptureError::displayNotFound) ||
                     e.code == std::int64_t(X11CaptureError::windowNotFound));
        // The source was there when its size was read but can vanish before the image is taken.
        // That gets the same exit status as a source that was never there, so scripts need to test
        // for one value only.
        err << "panecast: " << (gone ? "there is no source " : "no image of ") << cl.sourceText << ": " << e << "\n";
        return gone ? kExitNoSuchSource : kExitFailure;
    }
    std::string error;
    if (!writePng(*(*result)->value(), cl.output, error)) {
        err << "panecast: " << error << "\n";
        return kExitFailure;
    }
    // The size printed is that of the image received, which need not equal the one asked for.
    out << cl.output << " " << (*result)->value()->width() << "x" << (*result)->value()->height() << "\n";
    return 0;
}

// ---- --bench-capture ----

class FrameCounter final : public CaptureStreamOutput {
public:
    // Atomic because the callback counts on the sample queue while benchCapture reads from the
    // main thread.
    std::atomic<long> frames{0};
    std::atomic<long> complete{0};
    void streamDidOutputSampleBuffer(CaptureStream&, SampleBuffer buffer, StreamOutputType) override {
        ++frames;
        // Each buffer has already been counted in `frames`; only a valid one whose first
        // attachment carries the status "complete" goes on to count in `complete`. The type is
        // tested before std::get, which would throw on another alternative.
        if (!buffer.isValid || !buffer.attachments || buffer.attachments->empty()) return;
        auto it = buffer.attachments->front().find(kFrameInfoStatus);
        if (it != buffer.attachments->front().end() && std::holds_alternative<std::int64_t>(it->second) &&
            std::get<std::int64_t>(it->second) == std::int64_t(FrameStatus::complete))
            ++complete;
    }
};

// Keeps the error of a stream that stopped by itself. The lock lets the delegate call arrive on
// another thread while the main thread polls; a later error replaces an earlier one.
class StopWatcher final : public CaptureStreamDelegate {
public:
    void streamDidStopWithError(CaptureStream&, const PlatformError& error) override {
        std::lock_guard lock(mutex);
        stopped = error;
    }
    std::optional<PlatformError> stopError() {
        std::lock_guard lock(mutex);
        return stopped;
    }
    std::mutex mutex;
    std::optional<PlatformError> stopped;
};

// (An if, not ?: : GCC 12 evaluates both co_await operands of a conditional expression.)
Task<void> runStep(std::shared_ptr<CaptureStream> stream, bool starting, std::shared_ptr<std::optional<Status>> into) {
    // `into` stays empty until the step has finished, whether it succeeded or not; that is what
    // the waiting loop polls.
    if (starting)
        *into = co_await stream->startCapture();
    else
        *into = co_await stream->stopCapture();
}

// Starts the stream, notes the counters, lets it run, reads the counters again, and only then
// stops it. This order keeps the cost and the frames of starting and stopping out of the figures.
int benchCapture(const CommandLine& cl, std::ostream& out, std::ostream& err) {
    EventLoopScope loop;
    auto tools = openDesktop(err);
    if (!tools) return kExitFailure;
    const auto named = namedSourceSize(cl, *tools, loop, err);
    if (auto* status = std::get_if<int>(&named)) return *status;
    const Size size = std::get<Size>(named);
    auto counter = std::make_shared<FrameCounter>();
    auto watcher = std::make_shared<StopWatcher>();
    auto queue = std::make_shared<SerialQueue>("com.fernquay.panecast.capture.samples");
    auto stream = tools->capture->makeStream(filterFor(*cl.source), configurationFor(size, false, cl.fps), watcher);
    // Attached before the start, so the first frames already find the counter.
    if (Status s = stream->addStreamOutput(counter, StreamOutputType::screen, queue); !s) {
        err << "panecast: " << s.error() << "\n";
        return kExitFailure;
    }
    auto started = std::make_shared<std::optional<Status>>();
    spawn(runStep(stream, true, started));
    // On a timeout the left side is true and the optional is not read. The message below tests
    // again whether there is a status before it prints an error.
    if (!loop.runUntil([&] { return started->has_value(); }, 30) || !started->value().ok()) {
        err << "panecast: the capture of " << cl.sourceText << " did not start";
        if (started->has_value()) err << ": " << started->value().error();
        err << "\n";
        return kExitFailure;
    }
    // Frames that came in while starting are taken off: with 3 here and 183 at the end, 180 are
    // reported.
    long frames0 = counter->frames, complete0 = counter->complete;
    double cpu0 = processCPUSeconds();
    QElapsedTimer elapsed;
    elapsed.start();
    // The wait ends early if the stream stops by itself, so the rates below use the measured time
    // and not the requested one.
    loop.runUntil([&] { return watcher->stopError().has_value(); }, cl.seconds);
    double seconds = double(elapsed.nsecsElapsed()) / 1e9;
    long frames = counter->frames - frames0, complete = counter->complete - complete0;
    double cpu = processCPUSeconds() - cpu0;
    // Only an X11 stream has these figures, so the report lacks their keys on Wayland. They are
    // the stream's own totals; unlike the frame counts, no starting value is subtracted.
    std::optional<X11CaptureStream::Statistics> statistics;
    if (auto x11 = std::dynamic_pointer_cast<X11CaptureStream>(stream)) statistics = x11->statistics();
    auto stopped = std::make_shared<std::optional<Status>>();
    spawn(runStep(stream, false, stopped));
    // Neither the outcome of stopping nor a timeout here changes the result; the measurement has
    // already been taken.
    loop.runUntil([&] { return stopped->has_value(); }, 10);
    queue->sync();

    nlohmann::json report = {{"source", sourceName(*cl.source)},
                             {"width", int(size.width)},
                             {"height", int(size.height)},
                             {"requestedFPS", cl.fps},
                             {"seconds", seconds},
                             {"frames", frames},
                             {"completeFrames", complete},
                             {"completeFPS", seconds > 0 ? double(complete) / seconds : 0.0},
                             {"processCPUSeconds", cpu}};
    if (statistics) {
        report["delivered"] = statistics->delivered;
        report["skipped"] = statistics->skipped;
        report["dropped"] = statistics->dropped;
    }
    // The report is printed in this case too, covering the time up to the stop, but the exit
    // status says failure.
    if (auto e = watcher->stopError()) {
        err << "panecast: the capture of " << cl.sourceText << " stopped by itself: " << *e << "\n";
        out << report.dump() << "\n";
        return kExitFailure;
    }
    out << report.dump() << "\n";
    return 0;
}

}  // namespace

// Prefixes are matched exactly, in lower case: "window:0x10" gives window 16, while "Window:16"
// and "display:" give nothing. A wrong prefix and a bad number look the same to the caller.
std::optional<CaptureSource> parseSourceArgument(std::string_view text) {
    auto take = [&](std::string_view prefix) -> std::optional<std::uint32_t> {
        if (!text.starts_with(prefix)) return std::nullopt;
        return parseNumber(text.substr(prefix.size()));
    };
    if (auto n = take("display:")) return CaptureSource::display(*n);
    if (auto n = take("window:")) return CaptureSource::window(*n);
    return std::nullopt;
}

std::string usageText() {
    return "usage: panecast [--help | --version]\n"
           "       panecast --list-sources\n"
           "       panecast --snapshot SOURCE --output FILE.png [--cursor]\n"
           "       panecast --bench-capture SOURCE --seconds S [--fps F]\n"
           "       panecast --action startStop|showPicker|showWindow|hideToggle\n"
           "       panecast --status\n"
           "Without options Panecast starts in the system tray; started again, it brings the running one forward.\n"
           "--action drives the running Panecast like its global shortcuts; --status prints its state as JSON.\n"
           "Both exit with status 4 when no Panecast runs.\n"
           "SOURCE is display:N or window:N (N decimal or 0x-hex), as --list-sources shows them.\n";
}

// Works in three passes: a search for help, then the arguments from left to right, then the rules
// on which options go together. Those rules come last so that options may stand in any order, as
// in "--seconds 5 --bench-capture display:1".
Result<CommandLine> CommandLine::parse(const std::vector<std::string>& args) {
    CommandLine cl;
    auto fail = [](std::string why) { return PlatformError{"panecast.CommandLine", 64, std::move(why)}; };
    // Mode::application doubles as "no tool chosen yet", so a second tool is refused, even the
    // same one given twice.
    auto setMode = [&](Mode m) -> bool {
        if (cl.mode != Mode::application) return false;
        cl.mode = m;
        return true;
    };
    // Help wins over everything else, even a malformed rest.
    for (const std::string& a : args) {
        // Every argument is looked at, including one in the place of a value: "--output --help"
        // prints the help.
        if (a == "--help" || a == "-h") {
            cl.mode = Mode::help;
            return cl;
        }
    }
    bool haveSeconds = false, haveFps = false, haveOutput = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves `i` past it, so the loop does not read it as an
        // option. What it looks like does not matter: "--output --cursor" names a file "--cursor".
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--version") {
            if (!setMode(Mode::version)) return fail("--version takes no other options");
        } else if (a == "--list-sources") {
            if (!setMode(Mode::listSources)) return fail("only one of --list-sources, --snapshot, --bench-capture");
        } else if (a == "--snapshot" || a == "--bench-capture") {
            if (!setMode(a == "--snapshot" ? Mode::snapshot : Mode::benchCapture))
                return fail("only one of --list-sources, --snapshot, --bench-capture");
            auto v = value();
            if (!v) return fail(a + " needs a SOURCE");
            cl.source = parseSourceArgument(*v);
            if (!cl.source) return fail("not a source: " + *v + " (display:N or window:N)");
            cl.sourceText = *v;
        } else if (a == "--action" || a == "--status") {
            if (!setMode(a == "--action" ? Mode::action : Mode::status))
                return fail(a + " takes no other tool or option");
            if (a == "--action") {
                auto v = value();
                if (!v) return fail("--action needs an action: startStop, showPicker, showWindow or hideToggle");
                // Checked here so that a misspelt action is a usage error, reported before the
                // running application is contacted; the text itself is what gets passed on.
                if (!shortcutActionFromRawValue(*v))
                    return fail("unknown action: " + *v + " (startStop, showPicker, showWindow or hideToggle)");
                cl.action = *v;
            }
        } else if (a == "--output") {
            auto v = value();
            if (!v || v->empty()) return fail("--output needs a file name");
            cl.output = *v;
            haveOutput = true;
        } else if (a == "--cursor") {
            cl.cursor = true;
        } else if (a == "--seconds") {
            auto v = value();
            // A missing value and a malformed one end in the same message.
            auto n = v ? parsePositive(*v) : std::nullopt;
            if (!n) return fail("--seconds needs a positive number");
            cl.seconds = *n;
            haveSeconds = true;
        } else if (a == "--fps") {
            auto v = value();
            auto n = v ? parsePositive(*v) : std::nullopt;
            // The stream keeps whole thousandths of a frame per second; a rate that rounds to
            // none would mean no limit at all.
            if (!n || *n < kMinimumFps || *n > kMaximumFps) return fail("--fps needs a number from 0.001 to 1000");
            cl.fps = *n;
            haveFps = true;
        } else {
            return fail("unknown argument: " + a);
        }
    }
    // --cursor needs no flag of its own, because it can only turn its field from false to true.
    bool snapshotOptions = haveOutput || cl.cursor;
    bool benchOptions = haveSeconds || haveFps;
    if (cl.mode == Mode::snapshot) {
        if (!haveOutput) return fail("--snapshot needs --output FILE.png");
        if (benchOptions) return fail("--seconds and --fps belong to --bench-capture");
    } else if (cl.mode == Mode::benchCapture) {
        if (!haveSeconds) return fail("--bench-capture needs --seconds S");
        if (snapshotOptions) return fail("--output and --cursor belong to --snapshot");
    } else if (snapshotOptions || benchOptions) {
        // Reached by every mode but the two capture tools, plain application start included, so
        // "panecast --cursor" is an error.
        return fail("--output, --cursor, --seconds and --fps need --snapshot or --bench-capture");
    }
    return cl;
}

// An unset variable leaves its field absent, while one set to nothing gives an empty string. Code
// reading the fields has to handle both.
SessionEnvironment SessionEnvironment::current() {
    SessionEnvironment e;
    if (const char* d = std::getenv("DISPLAY")) e.display = d;
    if (const char* t = std::getenv("XDG_SESSION_TYPE")) e.sessionType = t;
    if (const char* w = std::getenv("WAYLAND_DISPLAY")) e.waylandDisplay = w;
    return e;
}

// Returns the refusal message, or nothing when the session will do. The session type is looked at
// first, so a Wayland session is refused here even when DISPLAY is set.
std::optional<std::string> notAnX11Session(const SessionEnvironment& environment) {
    if (environment.sessionType && *environment.sessionType == "wayland")
        return "panecast: Panecast needs an X11 session; this is a Wayland session (log in with an X11 session)";
    if (!environment.display || environment.display->empty())
        return "panecast: Panecast needs an X11 session; DISPLAY is not set";
    return std::nullopt;
}

std::optional<int> runCommandLine(const std::vector<std::string>& args, const SessionEnvironment& environment,
                                  std::ostream& out, std::ostream& err) {
    // Usage errors, help and version are dealt with before the session is looked at, so they work
    // without a display.
    auto parsed = CommandLine::parse(args);
    if (!parsed.ok()) {
        err << "panecast: " << parsed.error().message << "\n" << usageText();
        return kExitUsage;
    }
    const CommandLine& cl = parsed.value();
    if (cl.mode == CommandLine::Mode::help) {
        out << usageText();
        return 0;
    }
    if (cl.mode == CommandLine::Mode::version) {
        out << "panecast " << PANECAST_VERSION << "\n";
        return 0;
    }
    // The running application is found on the session bus; DISPLAY only says which one.
    if (cl.mode == CommandLine::Mode::action) return runActionCommand(cl.action, environment.display, out, err);
    if (cl.mode == CommandLine::Mode::status) return runStatusCommand(environment.display, out, err);
    // A Wayland session with a socket goes on: whether its portal offers screen casts is asked
    // once the tool or the application has its event loop.
    const auto facts = sessionFacts(environment, true);
    if (wayland::chooseDesktopBackend(facts) == wayland::DesktopBackend::none) {
        // The dereference needs notAnX11Session to have a message, so outside a Wayland session
        // "no backend" must go together with a missing or empty DISPLAY.
        err << (wayland::isWaylandSession(facts) ? wayland::refusalLine(facts) : *notAnX11Session(environment)) << "\n";
        return kExitNotX11;
    }
    // Has to come before the switch: the tools' event loop and openDesktop read the session from
    // here.
    toolEnvironment() = environment;

    switch (cl.mode) {
        case CommandLine::Mode::listSources:
            return listSources(out, err);
        case CommandLine::Mode::snapshot:
            return snapshot(cl, out, err);
        case CommandLine::Mode::benchCapture:
            return benchCapture(cl, out, err);
        default:
            // Only the plain application start gets this far, since the other modes have returned
            // above; the absent status tells the caller to go on.
            return std::nullopt;
    }
}

std::optional<int> runCommandLine(int argc, char** argv) {
    // Leaves out the program name. With an argc of 0 both ends are equal and the list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return runCommandLine(args, SessionEnvironment::current(), std::cout, std::cerr);
}

}  // namespace panecast
