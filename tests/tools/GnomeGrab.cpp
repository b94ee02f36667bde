// panecast-gnome-grab: reads a monitor of a GNOME Wayland session through a screencast of its
// own (org.gnome.Mutter.ScreenCast, read with libpipewire), for desktop tests that check what is
// on screen there.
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

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

struct Grab {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Holds usable values only once haveFormat is true.
    spa_video_info_raw format{};
    bool haveFormat = false;
    // Null until a picture has been taken; buffers without a picture leave the previous one in
    // place.
    QImage last;
    std::vector<Expectation>* expectations = nullptr;
    bool satisfied = false;
};

// SPA names the bytes in memory order, while Qt's RGB32 and ARGB32 are 32-bit words, so on a
// little-endian machine B, G, R, x in memory is RGB32. Qt's RGBX8888 and RGBA8888 are in byte
// order already. Keep the cases in step with the formats main offers; onProcess skips pictures of
// any other.
QImage::Format qtFormat(spa_video_format f) {
    switch (f) {
        case SPA_VIDEO_FORMAT_BGRx: return QImage::Format_RGB32;
        case SPA_VIDEO_FORMAT_BGRA: return QImage::Format_ARGB32;
        case SPA_VIDEO_FORMAT_RGBx: return QImage::Format_RGBX8888;
        case SPA_VIDEO_FORMAT_RGBA: return QImage::Format_RGBA8888;
        default: return QImage::Format_Invalid;
    }
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* g = static_cast<Grab*>(data);
    // The callback also reports other parameters, and a null param when the format is cleared.
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    if (spa_format_video_raw_parse(param, &g->format) < 0) return;
    g->haveFormat = true;
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Answers the format with the buffers wanted: 4, or between 2 and 16. The data types are a bit
    // mask, and only memory the CPU can read is named, because onProcess reads the pixels through
    // a plain pointer.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(g->stream, params, 1);
}

void onProcess(void* data) {
    auto* g = static_cast<Grab*>(data);
    pw_buffer* b = nullptr;
    // Only the newest frame matters.
    while (pw_buffer* next = pw_stream_dequeue_buffer(g->stream)) {
        // An older buffer goes straight back, so at most one is held here and the producer does
        // not run short.
        if (b) pw_stream_queue_buffer(g->stream, b);
        b = next;
    }
    if (!b) return;
    // The four formats offered are packed, so the whole picture is in the first data block.
    spa_data& d = b->buffer->datas[0];
    const QImage::Format format = g->haveFormat ? qtFormat(g->format.format) : QImage::Format_Invalid;
    // Pointer-only updates come with an empty picture.
    if (d.data && d.chunk && d.chunk->size > 0 && format != QImage::Format_Invalid) {
        const int w = int(g->format.size.width), h = int(g->format.size.height);
        // Without a stride of its own the picture is taken as tightly packed 4-byte pixels: 1920
        // wide gives 7680 bytes a row.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
        const auto* bytes = static_cast<const uchar*>(d.data) + d.chunk->offset;
        if (std::size_t(stride) * std::size_t(h) <= d.maxsize - d.chunk->offset) {
            // A deep copy: the buffer goes back to the stream below.
            const QImage frame(bytes, w, h, stride, format);
            // convertToFormat returns an image sharing the same memory when the format is already
            // right, hence the explicit copy for RGB32. After this the pixel tests see one format
            // only.
            g->last = format == QImage::Format_RGB32 ? frame.copy() : frame.convertToFormat(QImage::Format_RGB32);
            // Starts true, so without expectations the first picture taken ends the run.
            bool all = true;
            // Does not stop at the first failure, so that seen and onFrame are up to date for the
            // whole report. The result is worked out afresh per picture: the expectations must
            // hold together on one frame.
            for (auto& e : *g->expectations) {
                e.onFrame = e.x >= 0 && e.y >= 0 && e.x < w && e.y < h;
                e.seen = e.onFrame ? g->last.pixel(e.x, e.y) : 0;
                const bool match = e.onFrame && near(e.seen, e.colour);
                // A pixel off the frame fails both kinds. Without the onFrame test an --expect-not
                // at x 1920 on a 1920 wide monitor, whose last column is 1919, would pass unseen.
                all = all && e.onFrame && (e.negate ? !match : match);
            }
            if (all) {
                g->satisfied = true;
                pw_main_loop_quit(g->loop);
            }
        }
    }
    // Reached with or without a usable picture, since a buffer kept back would be lost to the
    // stream.
    pw_stream_queue_buffer(g->stream, b);
}

// Leaves satisfied as it is, which is how main tells the deadline from success.
void onTimeout(void* data, uint64_t) { pw_main_loop_quit(static_cast<Grab*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString connector, png;
    double timeout = 30;
    std::vector<Expectation> expectations;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on as well, so the loop does not read the value as the next option.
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
    // Connected before Start, since the signal may follow at once and is not repeated for a late
    // listener. The slot is named by a string, so renaming added or changing its parameter still
    // compiles but breaks the connection.
    bus.connect("org.gnome.Mutter.ScreenCast", stream.value().path(), "org.gnome.Mutter.ScreenCast.Stream",
                "PipeWireStreamAdded", &waiter, SLOT(added(quint32)));
    QDBusReply<void> started = sessionIface.call("Start");
    if (!started.isValid()) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot start: %s\n", qPrintable(started.error().message()));
        return 2;
    }
    // If the id is here already, done has been emitted and a loop started now would sit until the
    // timer. Otherwise either the signal or the timer ends the wait, and have tells which.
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

    pw_init(&argc, &argv);
    Grab g;
    g.expectations = &expectations;
    g.loop = pw_main_loop_new(nullptr);
    pw_context* context = pw_context_new(pw_main_loop_get_loop(g.loop), nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!core) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot connect to PipeWire\n");
        return 2;
    }
    g.stream = pw_stream_new(core, "panecast-gnome-grab",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    // Static because the stream keeps a pointer to the table and does not copy it.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        return e;
    }();
    pw_stream_add_listener(g.stream, &g.listener, &events, &g);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle sizeDefault{1920, 1080}, sizeMin{1, 1}, sizeMax{16384, 16384};
    spa_fraction rateDefault{30, 1}, rateMin{0, 1}, rateMax{1000, 1};
    const spa_pod* params[1];
    // The first value of a choice is the default, followed by the alternatives, so BGRx appears
    // twice and the count is 5 for four formats. The frame rate starts at 0/1 to admit a stream of
    // variable rate. The object lies in buffer, which must live until the connect below.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax)));
    // MAP_BUFFERS has PipeWire map the memory, giving onProcess its data pointer.
    if (pw_stream_connect(g.stream, PW_DIRECTION_INPUT, waiter.node,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0) {
        std::fprintf(stderr, "panecast-gnome-grab: cannot connect to node %u\n", waiter.node);
        return 2;
    }
    spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(g.loop), onTimeout, &g);
    // Splits the seconds: 2.5 becomes 2 s and 500000000 ns. The count starts here, apart from the
    // time spent waiting for the node.
    timespec deadline{time_t(timeout), long((timeout - double(time_t(timeout))) * 1e9)};
    // No interval makes it fire once, and false makes the time relative to now.
    pw_loop_update_timer(pw_main_loop_get_loop(g.loop), timer, &deadline, nullptr, false);
    pw_main_loop_run(g.loop);

    // Taken down in the reverse order of creation, as the stream uses the core, the core its
    // context and the context the loop.
    pw_stream_destroy(g.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(g.loop);
    sessionIface.call("Stop");

    // Saved after a timeout too, to show what was on screen. A failed write is only reported and
    // does not change the exit code.
    if (!png.isEmpty() && !g.last.isNull() && !g.last.save(png))
        std::fprintf(stderr, "panecast-gnome-grab: could not write %s\n", qPrintable(png));
    if (g.last.isNull()) {
        std::fprintf(stderr, "panecast-gnome-grab: no frame of %s within %gs\n", qPrintable(connector), timeout);
        return 1;
    }
    if (expectations.empty() || g.satisfied) return 0;
    // Lists the expectations that held as well as those that failed; the masks drop the alpha
    // byte.
    for (const auto& e : expectations)
        std::fprintf(stderr, "panecast-gnome-grab: %d,%d %s %06x: %s #%06x\n", e.x, e.y, e.negate ? "not" : "is",
                     unsigned(e.colour & 0xffffff), e.onFrame ? "saw" : "outside the frame, last frame",
                     unsigned(e.seen & 0xffffff));
    return 1;
}

#include "GnomeGrab.moc"
