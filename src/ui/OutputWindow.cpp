#include "ui/OutputWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLWidget>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/ScreenPixels.h"
#include "ui/UiTexts.h"

namespace panecast {

namespace Pixels = ScreenPixels;

namespace {

// How long the window manager gets to let go of a window that is being parked, and to take one
// back: generous, since a busy machine can hold a manager up for seconds; the limits only matter
// when no manager answers at all.
constexpr int kWithdrawalPollMs = 5;
constexpr int kWithdrawalPollLimit = 2000;  // ten seconds
constexpr int kSettlePollMs = 10;
constexpr int kSettleLimitMs = 10000;
// How often a window the manager put elsewhere than asked is asked again.
constexpr int kSettleCorrections = 3;

NativeWindowOperations::Window number(const QWidget* w) { return static_cast<NativeWindowOperations::Window>(w->winId()); }

QMargins qMargins(const NativeMargins& m) { return QMargins(m.left, m.top, m.right, m.bottom); }

}  // namespace

OutputWindow::OutputWindow(std::shared_ptr<NativeWindowOperations> windowOperations, QWidget* content,
                           FrameView::Backend frameViews, QWidget* parent)
    : QWidget(parent, Qt::Window), ops_(std::move(windowOperations)), content_(content) {
    setWindowTitle(texts::outputWindowTitle());
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content) layout->addWidget(content);

    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpr = screen ? screen->devicePixelRatio() : 1.0;
    resize((QSizeF(initialContentSize) / dpr).toSize());
    // The minimum lives in the size hints only: the source's aspect may ask for less than it
    // (a portrait source on a short screen), and a programmatic size must not be refused.
    setMinimumSize(1, 1);
    // Only whether the views draw with OpenGL matters here, which no presenter changes.
    if (frameViews == FrameView::Backend::automatic) frameViews = FrameView::automaticBackend({});
    if (frameViews == FrameView::Backend::openGL) {
        // A hidden OpenGL child is enough for Qt to make the native window for OpenGL.
        auto* anchor = new QOpenGLWidget(this);
        anchor->setAttribute(Qt::WA_DontShowOnScreen);
        anchor->hide();
    }
    winId();
    target_ = QRect(QPoint(0, 0), initialContentSize);
    // The frame is needed before the first mapping: every frame the logic computes includes it.
    if (auto extents = ops_->requestFrameExtents(number(this), 200)) margins_ = qMargins(*extents);

    withdrawalPoll_.setInterval(kWithdrawalPollMs);
    connect(&withdrawalPoll_, &QTimer::timeout, this, [this] {
        // The manager's last step in letting go is dropping the window's WM_STATE; until then it
        // may still move the window or rewrite its properties.
        const auto window = number(this);
        const bool released = !ops_->isFramed(window) && !ops_->isMapped(window) && !ops_->isManaged(window);
        if (released || ++withdrawalPolls_ >= kWithdrawalPollLimit) finishWithdrawal();
    });
    settlePoll_.setInterval(kSettlePollMs);
    connect(&settlePoll_, &QTimer::timeout, this, [this] { checkSettled(); });
    liveResizeTimer_.setSingleShot(true);
    liveResizeTimer_.setInterval(250);
    connect(&liveResizeTimer_, &QTimer::timeout, this, [this] { checkLiveResizeEnded(); });
    screensTimer_.setSingleShot(true);
    screensTimer_.setInterval(100);
    connect(&screensTimer_, &QTimer::timeout, this, [this] {
        if (screensChanged_) screensChanged_();
    });
    watchScreens();
    watchDestruction(number(this));
}

OutputWindow::~OutputWindow() = default;

// ---- destroyed by another program ----

void OutputWindow::watchDestruction(NativeWindowOperations::Window watched) {
    destroyWatch_ = ops_->watchDestroyed(watched, [this, watched] {
        // Told from within Qt's event handling: acted on one turn later, which also ends this
        // watch outside its own call.
        QMetaObject::invokeMethod(this, [this, watched] {
            // Qt itself may replace the native window (its id then has changed already): not a loss.
            const auto current = static_cast<NativeWindowOperations::Window>(internalWinId());
            if (current != watched) {
                watchDestruction(current);
                return;
            }
            if (gone_) return;  // heard of twice
            destroyWatch_.cancel();
            nativeWindowDestroyed();
        }, Qt::QueuedConnection);
    });
}

void OutputWindow::nativeWindowDestroyed() {
    gone_ = true;
    withdrawalPoll_.stop();
    liveResizeTimer_.stop();
    if (destroyed_) destroyed_();
}

void OutputWindow::recreate() {
    if (!gone_) return;
    // Qt still takes the old window for shown; it is let go of as a whole, children included,
    // and the widget with its content gets a new one, unshown, where the old one stood.
    wantVisible_ = false;
    hide();
    destroy(true, true);
    placement_ = Placement::managed;
    targetParked_ = false;
    allowsOffscreen_ = false;
    gone_ = false;
    winId();
    watchDestruction(number(this));
    if (auto extents = ops_->requestFrameExtents(number(this), 200)) margins_ = qMargins(*extents);
}

void OutputWindow::watchScreens() {
    auto changed = [this] { screensTimer_.start(); };
    auto watch = [this, changed](QScreen* s) {
        connect(s, &QScreen::geometryChanged, this, changed);
        connect(s, &QScreen::availableGeometryChanged, this, changed);
    };
    for (QScreen* s : QGuiApplication::screens()) watch(s);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [watch, changed](QScreen* s) {
        watch(s);
        changed();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, changed);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, changed);
}

// ---- geometry ----

QMargins OutputWindow::margins() const {
    // The frame is known while a manager holds the window, mapped, in it. Otherwise (parked, on
    // the way there or back) the last frame it had counts, so the content keeps its size across
    // parking: a manager that lets go of a window sets its extents to zero, and one that takes it
    // back may frame it before it writes them again.
    const auto window = number(this);
    if (placement_ == Placement::managed && ops_->isMapped(window) && ops_->isFramed(window) && ops_->isManaged(window)) {
        if (auto extents = ops_->frameExtents(window)) margins_ = qMargins(*extents);
    }
    return margins_;
}

QRect OutputWindow::nativeContentGeometry() const { return Pixels::toNative(geometry(), screen()); }

Rect OutputWindow::frame() const {
    const QRect content = placement_ == Placement::managed ? nativeContentGeometry() : target_;
    return Pixels::screenSpaceFromNative(content.marginsAdded(margins()));
}

Rect OutputWindow::contentRectForFrameRect(const Rect& frame) const {
    const QMargins m = margins();
    // Screen space: the top margin lies at the larger y.
    return Rect(frame.x + m.left(), frame.y + m.bottom(), frame.width - m.left() - m.right(),
                frame.height - m.top() - m.bottom());
}

Rect OutputWindow::frameRectForContentRect(const Rect& content) const {
    const QMargins m = margins();
    return Rect(content.x - m.left(), content.y - m.bottom(), content.width + m.left() + m.right(),
                content.height + m.top() + m.bottom());
}

void OutputWindow::setFrame(const Rect& frame, bool display) {
    const QRect nativeFrame = Pixels::nativeFromScreenSpace(frame);
    QRect content = nativeFrame.marginsRemoved(margins());
    content.setSize(content.size().expandedTo(QSize(1, 1)));
    target_ = content;
    targetParked_ = allowsOffscreen_ && !Pixels::intersectsAnyScreen(nativeFrame);
    applyTarget();
    if (display) update();
}

void OutputWindow::setNativeGeometry(const QRect& native) {
    const QRect logical = Pixels::toLogical(native, screen());
    ownResize_ = logical.size();
    setGeometry(logical);
}

void OutputWindow::applyTarget() {
    const auto window = number(this);
    switch (placement_) {
        case Placement::withdrawing:
            return;  // applied once the manager has let go
        case Placement::parked:
            if (targetParked_) {
                setNativeGeometry(target_);
                return;
            }
            // Back into the manager's care: it takes the window when it is mapped again.
            if (isVisible()) hide();
            ops_->setUnmanaged(window, false);
            placement_ = Placement::managed;
            // The manager reads the hints when it takes the window: they admit its size already.
            applySizeHints();
            setNativeGeometry(target_);
            applySizeHints();
            if (wantVisible_) orderIn(false);
            return;
        case Placement::managed:
            if (!targetParked_) {
                // Hints that admit the new size before the manager sees the request, and again
                // after Qt has rewritten them with the geometry.
                applySizeHints();
                setNativeGeometry(target_);
                applySizeHints();
                return;
            }
            if (isVisible()) {
                const bool framed = ops_->isFramed(window);
                hide();
                if (framed) {
                    placement_ = Placement::withdrawing;
                    withdrawalPolls_ = 0;
                    withdrawalPoll_.start();
                    return;
                }
            }
            ops_->setUnmanaged(window, true);
            placement_ = Placement::parked;
            setNativeGeometry(target_);
            if (wantVisible_) orderIn(false);
            return;
    }
}

void OutputWindow::finishWithdrawal() {
    withdrawalPoll_.stop();
    placement_ = Placement::managed;
    applyTarget();
    if (wantVisible_ && !isVisible() && placement_ != Placement::withdrawing) orderIn(false);
}

void OutputWindow::center() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    const QRect area = Pixels::toNative(primary->availableGeometry(), primary);
    const QMargins m = margins();
    QRect frame(QPoint(0, 0), target_.size().grownBy(m));
    frame.moveCenter(area.center());
    target_ = frame.marginsRemoved(m);
    targetParked_ = false;
    applyTarget();
}

// ---- showing ----

void OutputWindow::orderIn(bool activate) {
    wantVisible_ = true;
    if (placement_ == Placement::withdrawing) return;  // mapped once the manager has let go
    if (!isVisible()) {
        prepareForMapping();
        setAttribute(Qt::WA_ShowWithoutActivating, !activate);
        show();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
        applySizeHints();
        if (placement_ == Placement::managed) startSettling();
    }
    raise();
    if (activate && placement_ == Placement::managed) activateWindow();
}

void OutputWindow::prepareForMapping() {
    if (placement_ != Placement::managed) return;
    // A manager drops these when a window is withdrawn; they are set again before each mapping.
    const auto window = number(this);
    ops_->setOnAllDesktops(window);
    ops_->setKeepAbove(window, above_);
}

// A window mapped into a manager's care is placed by the manager, from hints it reads at its
// own pace; where it put the window is checked against what was asked, and asked again if they
// differ, so that the window comes back exactly where it was however the manager's events fall.
void OutputWindow::startSettling() {
    settleCorrections_ = 0;
    settleAsked_.reset();
    settleClock_.start();
    settlePoll_.start();
}

void OutputWindow::checkSettled() {
    const auto window = number(this);
    if (placement_ != Placement::managed || !isVisible() || settleClock_.elapsed() > kSettleLimitMs ||
        ops_->pointerButtonsDown()) {
        settlePoll_.stop();  // gone again, given up, or the user has taken the window
        return;
    }
    if (!ops_->isFramed(window) || !ops_->isManaged(window)) return;  // not taken yet
    const std::optional<NativeRect> native = ops_->geometry(window);
    if (!native) return;
    const QRect actual = Pixels::toQRect(*native);
    if (actual == target_) {
        settlePoll_.stop();
        return;
    }
    // Asked already and not answered yet: wait for the manager to move the window (or for a
    // second to pass, should it have dropped the request).
    if (settleAsked_ && actual == settleAsked_->first && settleAsked_->second.elapsed() < 1000) return;
    if (settleCorrections_ >= kSettleCorrections) {
        settlePoll_.stop();  // a manager that insists on its own place has the last word
        return;
    }
    ++settleCorrections_;
    applySizeHints();
    ops_->place(window, Pixels::fromQRect(target_));
    QElapsedTimer asked;
    asked.start();
    settleAsked_ = std::pair{actual, asked};
}

void OutputWindow::setLevel(WindowLevel level) {
    above_ = level == WindowLevel::floating;
    if (placement_ == Placement::managed && !gone_) ops_->setKeepAbove(number(this), above_);
}

void OutputWindow::setContentAspectRatio(Size ratio) {
    if (ratio.width > 0 && ratio.height > 0) {
        aspect_ = QSize(static_cast<int>(std::lround(ratio.width)), static_cast<int>(std::lround(ratio.height)));
    } else {
        aspect_.reset();
    }
    applySizeHints();
}

void OutputWindow::applySizeHints() {
    if (placement_ != Placement::managed) return;
    // The manager applies the hints to every size, ours too: the minimum never exceeds the size
    // we asked for.
    const QSize current = isVisible() ? nativeContentGeometry().size() : target_.size();
    const QSize minimum = minimumContentSize.boundedTo(current).boundedTo(target_.size());
    std::optional<NativeAspectRange> aspect;
    if (aspect_) aspect = Pixels::aspectRangeAdmitting(*aspect_, target_.size());
    ops_->setSizeHints(number(this), NativeSize{minimum.width(), minimum.height()}, aspect);
}

bool OutputWindow::isTiled() const {
    return placement_ == Placement::managed && ops_->isTiled(number(this));
}

bool OutputWindow::managerDecidesMonitor() const { return ops_->managerDecidesMonitor(); }

void OutputWindow::deminiaturize() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void OutputWindow::exitFullScreen() {
    setWindowState(windowState() & ~Qt::WindowFullScreen);
}

void OutputWindow::leaveMaximized() {
    if (placement_ != Placement::managed || gone_) return;
    // Asked before the move that follows, on the same connection: the manager takes them in order.
    ops_->leaveMaximized(number(this));
}

void OutputWindow::closeEvent(QCloseEvent* event) {
    wantVisible_ = false;
    // Qt closes every window before it quits and gives up quitting when one refuses: a close
    // that does not come from the window manager is the application ending, and is let through.
    if (!event->spontaneous()) {
        QWidget::closeEvent(event);
        return;
    }
    // The close button only orders the window out: it is the same window, with its content,
    // when shown again, and the application goes on running.
    event->ignore();
    hide();
}

// ---- the user's resizing ----

void OutputWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (placement_ != Placement::managed || !isVisible()) return;
    if (size() == ownResize_) return;
    // While the manager is still placing a window it has just taken, the sizes it passes
    // through are its own, not the user's.
    if (settlePoll_.isActive() && !ops_->pointerButtonsDown()) return;
    // The manager holds the window to the source's aspect and trims a pixel off a size we asked
    // for that is not exactly at it. Taken for the user's resize, that trim would become the new
    // sizing bounds and the window would shrink a little on every restore.
    const QSize trim = ownResize_ - size();
    if (trim.width() >= 0 && trim.height() >= 0 && trim.width() <= 2 && trim.height() <= 2 &&
        !ops_->pointerButtonsDown()) {
        ownResize_ = size();
        target_ = nativeContentGeometry();
        return;
    }
    // Not asked for by us: the user (or the manager on the user's behalf) is resizing.
    target_ = nativeContentGeometry();
    liveResizeTimer_.start();
}

void OutputWindow::checkLiveResizeEnded() {
    if (placement_ != Placement::managed || !isVisible()) return;  // hidden or parked meanwhile
    if (ops_->pointerButtonsDown()) {
        liveResizeTimer_.start();  // still dragging the frame
        return;
    }
    target_ = nativeContentGeometry();
    // Back at the size we asked for: the sizes on the way were the manager's (a late answer to
    // an earlier request, say), and the sizing bounds stay as they are.
    if (size() == ownResize_) return;
    ownResize_ = size();
    if (liveResizeEnded_) liveResizeEnded_();
}

}  // namespace panecast
