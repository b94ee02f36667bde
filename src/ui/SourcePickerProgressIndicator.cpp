/*
 * Draws a ring of spokes that seems to turn, driven by one counter: a timer advances phase_ and
 * asks for a repaint, and paintEvent derives each spoke's opacity from how far it lies behind
 * phase_. The show and hide events start and stop the timer, so callers control the animation
 * through visibility alone.
 */
#include "ui/SourcePickerProgressIndicator.h"

#include <QPainter>
#include <cmath>

namespace panecast {

namespace {
constexpr int kSpokes = 12;
constexpr int kStepMs = 1000 / kSpokes;  // one turn a second
}  // namespace

SourcePickerProgressIndicator::SourcePickerProgressIndicator(QColor tint, QWidget* parent)
    : QWidget(parent), tint_(tint) {
    setFixedSize(kSmallSize, kSmallSize);
    // Clicks pass through to the widget underneath, so a tile can still be clicked where its
    // spinner lies.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(kStepMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % kSpokes;
        update();
    });
}

void SourcePickerProgressIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void SourcePickerProgressIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void SourcePickerProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double side = std::min(width(), height());
    const double outer = side / 2.0, inner = outer * 0.45, thickness = std::max(1.5, side / 9.0);
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the phase is brightest; the ones behind it fade out.
        int age = (phase_ - i + kSpokes) % kSpokes;
        QColor c = tint_;
        // Opacity falls evenly from the full tint at age 0 to a quarter of it at age 11.
        c.setAlphaF(tint_.alphaF() * (1.0 - 0.75 * age / (kSpokes - 1)));
        p.setPen(QPen(c, thickness, Qt::SolidLine, Qt::RoundCap));
        double a = 2 * M_PI * i / kSpokes - M_PI / 2;
        // The line ends half a thickness early so that its round cap stays within the outer
        // radius.
        p.drawLine(QPointF(inner * std::cos(a), inner * std::sin(a)),
                   QPointF((outer - thickness / 2) * std::cos(a), (outer - thickness / 2) * std::sin(a)));
    }
}

}  // namespace panecast
