// panecast-gnome-grab: reads a monitor of a GNOME Wayland session through a screencast of its
// own (org.gnome.Mutter.ScreenCast, its stream read by the Wayland backend's PipeWireNode), for
// desktop tests that check what is on screen there.
//
//   panecast-gnome-grab --monitor CONNECTOR [--timeout S] [--png FILE]
//                       [--expect X,Y=RRGGBB]... [--expect-not X,Y=RRGGBB]...
//
// Without expectations it takes the first frame. With them it watches the frames until every
// pixel at X,Y (monitor coordinates) is within 24 per channel of its colour (or, for
// --expect-not, no longer is), and exits 0; at the deadline (--timeout, 30 s) it prints what the
// pixels last showed and exits 1. --png saves the last frame. Exit 2: no screencast.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "wayland/PipeWireRemote.h"

using namespace panecast;
using namespace panecast::wayland;

namespace {

// Records one monitor in two stages: main sets the screencast up over D-Bus in Qt, then reads its
// frames in a PipeWire loop. NodeWaiter joins the stages by catching the node id that the stream
// is then connected to. In the loop onParamChanged stores the agreed format, onProcess copies the
// newest picture and tests the expectations on it, and onTimeout ends a run that is never
// satisfied. The callbacks share one Grab, which points at main's own expectations, so the colours
// last seen are at hand when main reports. Pictures are passed over until a format is known.
struct Expectation {
    int x = 0, y = 0;
    QRgb colour = 0;
    // Set for --expect-not: the pixel must lie on the frame and differ from the colour.
    bool negate = false;
    // Rewritten by onProcess for each picture it takes, and 0 while the pixel lies outside the
    // frame.
    QRgb seen = 0;
    bool onFrame = false;
};

// Exit code 64 keeps a bad command line apart from 1 (no frame or wrong pixels) and 2 (no
// screencast). Callers rely on it not returning: they go on without a check of their own.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "panecast-gnome-grab: %s\n"
                 "usage: panecast-gnome-grab --monitor CONNECTOR [--timeout S] [--png FILE]\n"
                 "       [--expect X,Y=RRGGBB]... [--expect-not X,Y=RRGGBB]...\n",
                 why);
    std::exit(64);
}

Expectation parseExpectation(const char* text, bool negate) {
    Expectation e;
    unsigned colour = 0;
    int n = 0;
    // %n gives the number of characters read, so text[n] finds anything left over. %6x also takes
    // fewer than six digits, which is why the length after '=' is checked too: "10,20=fff" scans
    // well but has 3 digits and is refused. strchr runs only after the scan has matched an '='.
    if (std::sscanf(text, "%d,%d=%6x%n", &e.x, &e.y, &colour, &n) != 3 || text[n] != '\0' ||
        std::strlen(std::strchr(text, '=') + 1) != 6)
        usage("an expectation is X,Y=RRGGBB");
    // "10,20=ff8000" gives 0xff8000, split into red 255, green 128 and blue 0.
    e.colour = qRgb(int(colour >> 16) & 0xff, int(colour >> 8) & 0xff, int(colour) & 0xff);
    e.negate = negate;
    return e;
}

// The limit holds for each channel by itself, not for their sum: 0x80 against 0x98 differs by 24
// and passes, against 0x99 by 25 and fails. Alpha is ignored.
bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 24 && std::abs(qGreen(a) - qGreen(b)) <= 24 &&
           std::abs(qBlue(a) - qBlue(b)) <= 24;
}

// Waits for the stream's PipeWire node.
class NodeWaiter : public QObject {
    Q_OBJECT
public:
    quint32 node = 0;
    // Tells main whether the signal came, whatever the id is, and also after the waiting loop was
    // ended by its timer.
    bool have = false;
public slots:
    void added(quint32 id) {
        node = id;
        have = true;
        emit done();
    }
signals:
    void done();
};

// Looks at each picture the node hands over (on the PipeWire thread) until the expectations hold
// (or, with none, until there is one).
class FrameCheck final : public PictureSink {
public:
    explicit FrameCheck(std::vector<Expectation> expectations) : expectations_(std::move(expectations)) {}

    void picture(const PictureView& p, const CursorState&, bool pictureChanged) override {
        if (!pictureChanged) return;
        // A deep copy: the buffer goes back to the stream after this call.
        QImage frame(p.width, p.height, QImage::Format_RGB32);
        convertToBGRA(p.format, p.data, std::size_t(p.stride), p.width, p.height, frame.bits(),
                      std::size_t(frame.bytesPerLine()));
        std::lock_guard lock(mutex_);
        last_ = std::move(frame);
        bool all = true;
        for (auto& e : expectations_) {
            e.onFrame = e.x >= 0 && e.y >= 0 && e.x < p.width && e.y < p.height;
            e.seen = e.onFrame ? last_.pixel(e.x, e.y) : 0;
            const bool match = e.onFrame && near(e.seen, e.colour);
            all = all && e.onFrame && (e.negate ? !match : match);
        }
        if (all) satisfied_ = true;
        changed_.notify_all();
    }
    void ended(const PlatformError& error) override {
        std::lock_guard lock(mutex_);
        ended_ = error.message;
        changed_.notify_all();
    }

    // Until the expectations hold, the stream ends or `seconds` pass; whether they hold.
    bool wait(double seconds) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return satisfied_ || !ended_.empty(); });
        return satisfied_;
    }
    QImage last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::vector<Expectation> expectations() const {
        std::lock_guard lock(mutex_);
        return expectations_;
    }
    std::string endReason() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Expectation> expectations_;
    QImage last_;
    bool satisfied_ = false;
    std::string ended_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString connector, png;
    double timeout = 30;
    std::vector<Expectation> expectations;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--monitor") connector = QString::fromLocal8Bit(value());
        else if (a == "--png") png = QString::fromLocal8Bit(value());
        else if (a == "--timeout") timeout = std::atof(value());
        else if (a == "--expect") expectations.push_back(parseExpectation(value(), false));
        else if (a == "--expect-not") expectations.push_back(parseExpectation(value(), true));
        else usage(("unknown argument " + a).c_str());
    }
    if (connector.isEmpty()) usage("--monitor is needed");

    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface screenCast("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                              "org.gnome.Mutter.ScreenCast", bus);
    QDBusReply<QDBusObjectPath> session = screenCast.call("CreateSession", QVariantMap{});
    if (!session.isValid()) {
        std::fprintf(stderr, "panecast-gnome-grab: no screencast session: %s\n", qPrintable(session.error().message()));
        return 2;
    }
    QDBusInterface sessionIface("org.gnome.Mutter.ScreenCast", session.value().path(),
                                "org.gnome.Mutter.ScreenCast.Session", bus);
    // The pointer stays out of the picture: tests compare colours where it may be.
    QDBusReply<QDBusObjectPath> stream =
        sessionIface.call("RecordMonitor", connector, QVariantMap{{"cursor-mode", QVariant::fromValue(0u)}});
    if (!stream.isValid()) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot record %s: %s\n", qPrintable(connector),
                     qPrintable(stream.error().message()));
        return 2;
    }
    NodeWaiter waiter;
    bus.connect("org.gnome.Mutter.ScreenCast", stream.value().path(), "org.gnome.Mutter.ScreenCast.Stream",
                "PipeWireStreamAdded", &waiter, SLOT(added(quint32)));
    QDBusReply<void> started = sessionIface.call("Start");
    if (!started.isValid()) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot start: %s\n", qPrintable(started.error().message()));
        return 2;
    }
    if (!waiter.have) {
        QEventLoop wait;
        QObject::connect(&waiter, &NodeWaiter::done, &wait, &QEventLoop::quit);
        QTimer::singleShot(int(timeout * 1000), &wait, &QEventLoop::quit);
        wait.exec();
    }
    if (!waiter.have) {
        std::fprintf(stderr, "panecast-gnome-grab: the screencast of %s gave no PipeWire node\n", qPrintable(connector));
        return 2;
    }

    auto remote = PipeWireRemote::connect(-1);
    if (!remote) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot connect to PipeWire: %s\n", remote.error().message.c_str());
        return 2;
    }
    auto node = (*remote)->openNode(waiter.node, {});
    if (!node) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot read node %u: %s\n", waiter.node, node.error().message.c_str());
        return 2;
    }
    auto check = std::make_shared<FrameCheck>(expectations);
    (*node)->addSink(check);
    const bool satisfied = check->wait(timeout);
    (*node)->removeSink(check.get());
    node->reset();
    remote->reset();
    sessionIface.call("Stop");
    const QImage last = check->last();
    if (!check->endReason().empty())
        std::fprintf(stderr, "panecast-gnome-grab: the stream ended: %s\n", check->endReason().c_str());

    if (!png.isEmpty() && !last.isNull() && !last.save(png))
        std::fprintf(stderr, "panecast-gnome-grab: could not write %s\n", qPrintable(png));
    if (last.isNull()) {
        std::fprintf(stderr, "panecast-gnome-grab: no frame of %s within %gs\n", qPrintable(connector), timeout);
        return 1;
    }
    if (satisfied) return 0;
    for (const auto& e : check->expectations())
        std::fprintf(stderr, "panecast-gnome-grab: %d,%d %s %06x: %s #%06x\n", e.x, e.y, e.negate ? "not" : "is",
                     unsigned(e.colour & 0xffffff), e.onFrame ? "saw" : "outside the frame, last frame",
                     unsigned(e.seen & 0xffffff));
    return 1;
}

#include "GnomeGrab.moc"
