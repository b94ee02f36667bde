// panecast-qt-testwindow: a Qt window of one colour, for desktop tests on Wayland (where a plain
// X window cannot go).
//
//   panecast-qt-testwindow --title T --color RRGGBB [--size WxH] [--fullscreen-on SCREEN] [--animate]
//
// Clients cannot place their windows on Wayland: GNOME opens it on the monitor with the pointer.
// --fullscreen-on makes it cover the monitor of that QScreen name (Meta-0, Meta-1 on the GNOME
// testbed) once it is shown. Prints "shown" once the window is on screen (and covers its
// monitor) and runs until closed or killed. --animate then moves a white bar across it at every
// frame the compositor asks for (a changing picture for the frame-path benchmark).

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "panecast-qt-testwindow: %s\n"
                 "usage: panecast-qt-testwindow --title T --color RRGGBB [--size WxH] [--fullscreen-on SCREEN] [--animate]\n",
                 why);
    std::exit(64);
}

class ColourWindow : public QRasterWindow {
public:
    ColourWindow(QColor colour, QScreen* fullscreenOn, bool animate)
        : colour_(colour), fullscreen_(fullscreenOn != nullptr), target_(fullscreenOn), animate_(animate) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::UpdateRequest && fullscreenAsked_ && !(windowStates() & Qt::WindowFullScreen)) {
            // Qt names the output of the window's screen in the request, and cannot tell on
            // its own which one the compositor put the window on.
            setScreen(target_);
            showFullScreen();
        }
        return QRasterWindow::event(e);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), colour_);
        if (announced_ && animate_) {
            const int bar = std::max(1, width() / 16);
            painter.fillRect(QRect(int(frame_++ * 8 % std::max(1, width())), 0, bar, height()), Qt::white);
            // The next frame when the compositor wants one.
            requestUpdate();
        }
        if (announced_) return;
        if (fullscreen_ && !(windowStates() & Qt::WindowFullScreen)) {
            // Asked for only once the compositor has shown the window (its first frame is
            // done), so the window is fullscreen where it was placed.
            if (!fullscreenAsked_) {
                fullscreenAsked_ = true;
                requestUpdate();
            }
            return;
        }
        if (fullscreen_ && size() != target_->size()) return;
        announced_ = true;
        std::printf("shown\n");
        std::fflush(stdout);
        if (animate_) requestUpdate();
    }

private:
    QColor colour_;
    bool fullscreen_;
    QScreen* target_;
    bool animate_;
    bool fullscreenAsked_ = false;
    bool announced_ = false;
    long long frame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QString title, screenName;
    QColor colour;
    QSize size(400, 300);
    bool animate = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        auto value = [&]() -> QString {
            if (i + 1 >= argc) usage("missing value");
            return QString::fromLocal8Bit(argv[++i]);
        };
        if (a == "--title") {
            title = value();
        } else if (a == "--color") {
            const QString v = value();
            colour = QColor(QStringLiteral("#") + v);
            if (v.size() != 6 || !colour.isValid()) usage("the colour is RRGGBB in hex");
        } else if (a == "--size") {
            const QStringList parts = value().split(QLatin1Char('x'));
            bool okW = false, okH = false;
            if (parts.size() == 2) size = QSize(parts[0].toInt(&okW), parts[1].toInt(&okH));
            if (!okW || !okH || size.isEmpty()) usage("the size is WxH");
        } else if (a == "--fullscreen-on") {
            screenName = value();
        } else if (a == "--animate") {
            animate = true;
        } else {
            usage("unknown argument");
        }
    }
    if (title.isEmpty() || !colour.isValid()) usage("--title and --color are needed");

    QScreen* screen = nullptr;
    if (!screenName.isEmpty()) {
        QStringList names;
        for (QScreen* s : QGuiApplication::screens()) {
            names << s->name();
            if (s->name() == screenName) screen = s;
        }
        if (!screen) {
            std::fprintf(stderr, "panecast-qt-testwindow: no screen %s (screens: %s)\n", qPrintable(screenName),
                         qPrintable(names.join(QStringLiteral(", "))));
            return 1;
        }
    }
    ColourWindow window(colour, screen, animate);
    window.setTitle(title);
    window.resize(size);
    window.show();
    return app.exec();
}
