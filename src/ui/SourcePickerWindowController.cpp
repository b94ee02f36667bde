#include "ui/SourcePickerWindowController.h"

#include <QEvent>
#include <QPointer>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "ui/SourcePickerView.h"
#include "ui/UiTexts.h"

namespace panecast {

namespace {
// How often a shown picker is watched until the manager has focused it, how often activation
// is asked for again meanwhile, and for how long, by the clock: a busy manager may drop a
// request for a window it is still taking on, and a loaded machine stretches any count of polls.
constexpr int kActivationPollMs = 10;
constexpr qint64 kActivationRetryMs = 250;
constexpr qint64 kActivationGiveUpMs = 5000;
}  // namespace

SourcePickerWindow::SourcePickerWindow(SourcePickerView* content, std::shared_ptr<NativeWindowOperations> windowOperations)
    : QWidget(nullptr, Qt::Window), view_(content), ops_(std::move(windowOperations)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::hide);
    activationPoll_.setInterval(kActivationPollMs);
    connect(&activationPoll_, &QTimer::timeout, this, [this] { pollActivation(); });
}

void SourcePickerWindow::present() {
    beenActive_ = false;
    activationTime_ = ops_->userActionTime();
    activationClock_.start();
    lastRequestMs_ = -1;
    ops_->floatAboveTiled(static_cast<NativeWindowOperations::Window>(winId()));
    show();
    raise();
    activateWindow();
    // Qt asks for activation with the last time it saw an event of its own, which a hot key on
    // another connection is not; some managers (fluxbox) then leave the picker unfocused.
    if (activationTime_ != 0) activationPoll_.start();
}

void SourcePickerWindow::pollActivation() {
    const auto window = static_cast<NativeWindowOperations::Window>(winId());
    const qint64 now = activationClock_.elapsed();
    if (!isVisible() || isActiveWindow() || now > kActivationGiveUpMs) {
        activationPoll_.stop();
        return;
    }
    // Asked once it is mapped (a manager ignores the request for a window it has not taken yet),
    // and again every quarter of a second until it takes.
    if (!ops_->isMapped(window)) return;
    if (lastRequestMs_ < 0 || now - lastRequestMs_ >= kActivationRetryMs) {
        ops_->requestActivation(window, activationTime_);
        lastRequestMs_ = now;
    }
}

void SourcePickerWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !isVisible()) return;
    // Working in any other window puts the picker away; the next show() brings it back. Only
    // once it has been active: a manager may map it unfocused first and focus it a moment later.
    if (isActiveWindow()) {
        beenActive_ = true;
        activationPoll_.stop();
    } else if (beenActive_) {
        // Opened from a hot key, a manager may hand the focus to another window of ours on its own
        // soon after the picker took it (fluxbox, to the output window it has just taken back from
        // hidden mode): that is no user working elsewhere, so the picker asks for it again.
        const bool toOwnWindow = QGuiApplication::focusWindow() != nullptr;
        if (activationTime_ != 0 && toOwnWindow && !ops_->pointerButtonsDown() &&
            activationClock_.elapsed() <= kActivationGiveUpMs) {
            lastRequestMs_ = -1;
            activationPoll_.start();
            return;
        }
        hide();
    }
}

SourcePickerWindowController::SourcePickerWindowController(AppSettings& settings,
                                                           std::weak_ptr<AppController> controller,
                                                           SourcePickerModel::ExcludedWindowIDs excludedWindowIDs,
                                                           const Desktop& desktop,
                                                           std::shared_ptr<NativeWindowOperations> windowOperations,
                                                           RequestWindows requestWindows)
    : model_(SourcePickerModel::create(std::move(excludedWindowIDs), desktop.captureService, desktop.windowServer)),
      controller_(controller),
      requestWindows_(std::move(requestWindows)) {
    auto* view = new SourcePickerView(model_, settings, std::move(controller));
    // show() refreshes each time: a second refresh on the first appearance would only make the
    // first show take twice as long.
    view->setRefreshesWhenFirstShown(false);
    window_ = std::make_unique<SourcePickerWindow>(view, std::move(windowOperations));
    if (requestWindows_) window_->view()->setRequestWindows([this] { spawn(grantWindows()); });
    window_->setWindowTitle(texts::pickerWindowTitle());
    window_->setObjectName(QStringLiteral("sourcePickerWindow"));
    window_->resize(kContentSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(kContentSize.width() / 2, kContentSize.height() / 2));
    }
}

SourcePickerWindowController::~SourcePickerWindowController() = default;

SourcePickerFactory SourcePickerWindowController::factory(Desktop desktop,
                                                          std::shared_ptr<NativeWindowOperations> windowOperations,
                                                          RequestWindows requestWindows) {
    return [desktop, windowOperations, requestWindows](AppSettings& settings, std::weak_ptr<AppController> controller,
                                                       std::function<std::unordered_set<std::uint32_t>()> excludedWindowIDs) {
        return std::make_unique<SourcePickerWindowController>(settings, std::move(controller), std::move(excludedWindowIDs),
                                                              desktop, windowOperations, requestWindows);
    };
}

Task<void> SourcePickerWindowController::grantWindows() {
    // The window goes with this controller: while it is there, so is this.
    QPointer<SourcePickerWindow> window = window_.get();
    std::weak_ptr<AppController> weak = controller_;
    const Status granted = co_await requestWindows_();
    if (!window) co_return;
    // The panel lists them too.
    if (auto controller = weak.lock(); controller && granted.ok()) co_await controller->refreshAvailableSources();
    // The dialog took the focus, which put the picker away: it comes back, refreshed.
    if (window) show();
}

SourcePickerView* SourcePickerWindowController::view() const { return window_->view(); }

void SourcePickerWindowController::show() {
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->present();
    spawn(refreshModel());
}

std::int64_t SourcePickerWindowController::windowNumber() const {
    // Asking for the id of a window not made yet would make it.
    if (!window_->testAttribute(Qt::WA_WState_Created)) return 0;
    return static_cast<std::int64_t>(window_->winId());
}

Task<void> SourcePickerWindowController::refreshModel() { return model_->refresh(); }

}  // namespace panecast
