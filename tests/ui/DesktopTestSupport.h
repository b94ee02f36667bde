#pragma once
// Shared pieces of the ui suites that run on a real X desktop: a window server that reports Qt's
// screens, and frames of one colour.

#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <memory>

#include "fakes/FakeWindowServer.h"
#include "platform/CaptureService.h"
#include "ui/ScreenPixels.h"

namespace panecast::test {

// The monitors as Qt sees them, in screen space, primary first.
inline std::shared_ptr<FakeWindowServer> windowServerWithQtScreens() {
    auto ws = std::make_shared<FakeWindowServer>();
    std::vector<Screen> screens;
    auto all = QGuiApplication::screens();
    std::stable_partition(all.begin(), all.end(), [](QScreen* s) { return s == QGuiApplication::primaryScreen(); });
    std::uint32_t number = 1;
    for (QScreen* s : all) {
        Screen screen;
        screen.frame = ScreenPixels::screenSpaceFromNative(ScreenPixels::nativeScreenRect(s));
        screen.visibleFrame = ScreenPixels::screenSpaceFromNative(ScreenPixels::toNative(s->availableGeometry(), s));
        screen.localizedName = s->name().toStdString();
        screen.displayNumber = number++;
        screens.push_back(screen);
    }
    ws->setScreens(screens);
    ws->setCurrentProcessID(static_cast<std::int32_t>(QCoreApplication::applicationPid()));
    return ws;
}

inline SampleBuffer colourFrame(int w, int h, QColor c) {
    auto pixels = std::make_shared<MemoryPixelBuffer>(w, h);
    std::uint8_t* p = pixels->mutableData();
    for (int i = 0; i < w * h; ++i, p += 4) {
        p[0] = static_cast<std::uint8_t>(c.blue());
        p[1] = static_cast<std::uint8_t>(c.green());
        p[2] = static_cast<std::uint8_t>(c.red());
        p[3] = 0;
    }
    SampleBuffer buffer;
    buffer.pixels = pixels;
    return buffer;
}

inline bool sameColour(QColor a, QColor b, int tolerance = 6) {
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace panecast::test
