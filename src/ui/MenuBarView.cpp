/*
 * Builds the panel's controls from the current settings and capture session, and replaces them
 * when those change. A published value reaches scheduleRebuild(), which posts one rebuildNow() for
 * the turn; that reads a Snapshot, stops if it equals the one shown, and otherwise swaps in the
 * widget tree from build(). The controls do not update themselves: a click calls settings_,
 * controller_ or actions_, and what these publish brings the next rebuild. Object names matter,
 * since focus and the window list are found by them. The signal rebuilt lets the container resize,
 * and dismissRequested lets it close.
 */
#include "ui/MenuBarView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "support/Log.h"
#include "support/MainQueue.h"
#include "support/Task.h"
#include "ui/MenuBarParts.h"
#include "ui/MenuBarSourceRow.h"
#include "ui/UiTexts.h"
#include "ui/ShortcutSuffixStyle.h"
#include "ui/Theme.h"

#ifndef PANECAST_PRIVACY_HOST
#define PANECAST_PRIVACY_HOST ""
#endif

namespace panecast {

// The values one build is made from, copied at a single moment. rebuildNow() compares it with the
// last one shown, so a value read through it takes part in the decision to rebuild.
struct MenuBarView::Snapshot {
    CaptureSessionState state;
    // When set, the recovery section appears and its Retry button takes the place of Start.
    std::optional<std::string> guidance;
    ScreenRecordingPermission permission = ScreenRecordingPermission::notDetermined;
    SourceLister::Lists sources;
    bool hasUnavailableManualSources = false;
    std::optional<CaptureSource> activeSource;
    FollowMode followMode = FollowMode::mouse;
    std::vector<CaptureSource> manualSources;
    bool hideOutputWindow = false;
    ShortcutBindings bindings;
    // Absent when the actions supply no such value; it is handed on to the button titles as it is.
    std::optional<ShortcutActionSet> activeHotKeys;

    // Defaulted, so a field added above joins the comparison by itself, provided its type can be
    // compared.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;

    // Stored manual sources count only in manual mode; in the other modes no display or window row
    // is marked, even if the list is not empty.
    bool isManuallySelected(const CaptureSource& source) const {
        return followMode == FollowMode::manual &&
               std::find(manualSources.begin(), manualSources.end(), source) != manualSources.end();
    }
    // An empty activeSource equals no source, so nothing is live then.
    bool isLive(const CaptureSource& source) const { return activeSource == source; }
};

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* makeLabel(const QString& text, ui::FontRole font, ui::ColorRole color, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    label->setFont(ui::font(font));
    QPalette palette = label->palette();
    // The colour is resolved against the label's palette now and stored as a fixed value; the
    // label does not look up its role again later.
    palette.setColor(QPalette::WindowText, ui::color(color, palette));
    label->setPalette(palette);
    // QLabel guesses at rich text by default; plain text shows a status message containing angle
    // brackets as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Formats a colour for a Qt style sheet, with alpha on the 0 to 255 scale that QColor uses: black
// at alpha 128 becomes "rgba(0, 0, 0, 128)".
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Styles measure mixed Japanese and symbol text tightly; a little air keeps it off the bezel.
void giveAir(QPushButton* button) {
    // Measures afresh each time, so it can be called again after the font or icon has changed: a
    // hint of 80 gives a minimum of 92, and a second call gives 92 again, not 104.
    button->setMinimumWidth(0);
    button->setMinimumWidth(button->sizeHint().width() + 12);
}

// The visible text has its '&' doubled, while the accessible name keeps the plain title, so "A &
// B" is not read out with two. The name becomes the object name by which rebuildNow() finds the
// button again.
QPushButton* makeButton(const QString& title, const char* name) {
    auto* button = new QPushButton(literalText(title));
    button->setObjectName(QLatin1String(name));
    button->setAccessibleName(title);
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // QWidget::setStyle() takes no ownership, so the one shared style can serve every button and
    // must outlive them.
    button->setStyle(ui::ShortcutSuffixStyle::instance());
    giveAir(button);
    return button;
}

// A vertical stack aligned leading, as the panel's stacks are.
QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

void addLeading(QBoxLayout* layout, QWidget* widget) { layout->addWidget(widget, 0, Qt::AlignLeft); }

// The name must stay the same for a source from one rebuild to the next, because keyboard focus is
// restored by it. The kind is part of it, so display 1 ("source.display.1") and window 1
// ("source.window.1") do not collide.
QString rowName(const CaptureSource& source) {
    return QStringLiteral("source.%1.%2")
        .arg(source.isDisplay() ? QStringLiteral("display") : QStringLiteral("window"))
        .arg(source.identifier());
}

// Takes the weak pointer by value: a coroutine keeps its parameters in its own frame, whereas a
// reference could dangle once the click handler has returned.
Task<void> refreshSources(std::weak_ptr<AppController> weak) {
    auto controller = alive(weak);
    co_await controller->refreshAvailableSources();
}

}  // namespace

// Subscribes first and builds last, so the view already has content when the constructor returns.
// MenuBarPanel relies on this: it connects to rebuilt only afterwards and takes its first size
// from sizeHint() itself.
MenuBarView::MenuBarView(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppController> controller,
                         Actions actions, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), controller_(std::move(controller)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("menuBarView"));
    setFixedWidth(panelWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The stream of each value starts with the current one, which the first build below reads.
    const SubscribeOptions later{.dropFirst = true};
    // Ignores the published value: a rebuild reads all of them again, so one handler serves
    // streams of different types.
    auto schedule = [this](const auto&) { scheduleRebuild(); };
    subscriptions_.push_back(settings_->followMode().subscribe(schedule, later));
    subscriptions_.push_back(settings_->manualSources().subscribe(schedule, later));
    subscriptions_.push_back(settings_->hideOutputWindow().subscribe(schedule, later));
    subscriptions_.push_back(settings_->shortcutBindings().subscribe(schedule, later));
    subscriptions_.push_back(controller_->sessionState().subscribe(schedule, later));
    subscriptions_.push_back(controller_->permissionStatus().subscribe(schedule, later));
    subscriptions_.push_back(controller_->availableSources().subscribe(schedule, later));
    subscriptions_.push_back(controller_->unavailableManualSources().subscribe(schedule, later));
    subscriptions_.push_back(controller_->activeSource().subscribe(schedule, later));
    if (actions_.observeOutputWindowPlacement)
        subscriptions_.push_back(actions_.observeOutputWindowPlacement([this] { scheduleRebuild(); }));
    if (actions_.activeHotKeys) subscriptions_.push_back(actions_.activeHotKeys->subscribe(schedule, later));

    rebuildNow();
}

MenuBarView::~MenuBarView() = default;

// Follows the height of the rows between two bounds. The lower bound grows with the number of
// windows up to windowListMinimumCap, so a short list gets a small box. std::clamp needs its lower
// bound not to exceed the upper, so the cap must stay at or below windowListMaximumHeight.
int MenuBarView::windowListHeight(int windowCount, int contentHeight) {
    int minimum = std::min(windowListHeightPerWindow * windowCount, windowListMinimumCap);
    return std::clamp(contentHeight, minimum, windowListMaximumHeight);
}

// Strict mode refuses a malformed host and leaves it empty. The check then returns an invalid
// QUrl, because scheme and path alone would still form a URL, one that leads to no server.
QUrl MenuBarView::privacyPolicyURL(const QString& host) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host, QUrl::StrictMode);
    url.setPath(QStringLiteral("/privacy"));
    if (url.host().isEmpty()) return QUrl();
    return url;
}

QUrl MenuBarView::privacyPolicyURL() { return privacyPolicyURL(QString::fromUtf8(PANECAST_PRIVACY_HOST)); }

// Starts a capture when the panel appears, if the user's settings ask for it and no session is
// busy. True means that start() was called, not that the capture succeeded.
bool MenuBarView::runAppearAction(AppSettings& settings, AppController& controller) {
    if (!settings.autoStart().value() || controller.sessionState().value().isBusy()) return false;
    controller.start();
    return true;
}

// Null before the first build, and whenever the content has no list: with no active session, or
// with no windows to show. Callers must check.
QScrollArea* MenuBarView::windowList() const {
    return content_ ? content_->findChild<QScrollArea*>(QStringLiteral("windowList")) : nullptr;
}

// The height comes from the content's layout and is 0 before there is any content.
// MenuBarPanel::fitToContent() sizes the window from this.
QSize MenuBarView::sizeHint() const {
    // The rows ask for their whole titles; the panel keeps its width and truncates them instead.
    int height = content_ && content_->layout() ? content_->layout()->sizeHint().height() : 0;
    return {panelWidth, height};
}

// Must run after the values are stored, not from inside a subscription callback, where value()
// could still return the old one; scheduleRebuild() sees to that.
MenuBarView::Snapshot MenuBarView::read() const {
    Snapshot s;
    s.state = controller_->sessionState().value();
    s.guidance = controller_->recoveryGuidance();
    s.permission = controller_->permissionStatus().value();
    s.sources = controller_->availableSources().value();
    s.hasUnavailableManualSources = !controller_->unavailableManualSources().value().empty();
    s.activeSource = controller_->activeSource().value();
    s.followMode = settings_->followMode().value();
    s.manualSources = settings_->manualSources().value();
    s.hideOutputWindow = settings_->hideOutputWindow().value();
    s.bindings = settings_->shortcutBindings().value();
    if (actions_.activeHotKeys) s.activeHotKeys = actions_.activeHotKeys->value();
    return s;
}

void MenuBarView::scheduleRebuild() {
    // One rebuild is already queued and will read the latest values, so further changes need no
    // second one. Choosing a follow mode, for example, writes two settings but queues one rebuild.
    if (rebuildPending_) return;
    rebuildPending_ = true;
    // Published values announce before they store: the rebuild runs a turn later and reads the
    // stored values, once for however many changed in this turn.
    MainQueue::current().post([view = QPointer<MenuBarView>(this)] {
        // The view may be destroyed while the rebuild waits in the queue; the QPointer is null
        // then and nothing runs.
        if (view) view->rebuildNow();
    });
}

// Reads the state and, if it differs from what is shown, replaces the whole content. The order
// matters: focus and scroll offset are taken from the old tree before it is removed, and rebuilt
// is emitted only when the new one is in place.
void MenuBarView::rebuildNow() {
    // Cleared before anything is read, so a change that arrives during this rebuild queues another
    // instead of being lost.
    rebuildPending_ = false;
    Snapshot snapshot = read();
    // Values that changed and changed back within a turn end here, with no new widgets and no
    // rebuilt signal.
    if (shown_ && *shown_ == snapshot) return;

    // Keep the user's place: the focused control (by name) and the window list's scroll offset.
    QString focusedName;
    int scrollOffset = 0;
    if (content_) {
        // Focus elsewhere in the application is left alone: the name stays empty and no control is
        // focused below.
        if (QWidget* focused = QApplication::focusWidget(); focused && content_->isAncestorOf(focused))
            focusedName = focused->objectName();
        if (auto* list = windowList()) scrollOffset = list->verticalScrollBar()->value();
    }

    QWidget* fresh = build(snapshot);
    if (content_) {
        layout()->removeWidget(content_);
        content_->hide();
        // A control of the old content may still be on the stack (a rebuild from a nested loop),
        // so it goes once control is back in the event loop.
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = fresh;
    layout()->addWidget(content_);
    shown_ = std::make_unique<Snapshot>(std::move(snapshot));

    if (auto* list = windowList()) list->verticalScrollBar()->setValue(scrollOffset);
    if (!focusedName.isEmpty()) {
        // The focused control may be gone: after a start, "startButton" has given way to
        // "stopButton". Focus then falls to a push button of the new content, so that keyboard
        // users are not left without any.
        QWidget* target = content_->findChild<QWidget*>(focusedName);
        if (!target) target = content_->findChild<QPushButton*>();
        if (target) target->setFocus(Qt::OtherFocusReason);
    }
    updateGeometry();
    // Applies only when the view stands alone as a window. Inside MenuBarPanel it is a child of
    // the scroll area, and the panel resizes on rebuilt.
    if (isWindow()) adjustSize();
    emit rebuilt();
}

// Stacks the sections from top to bottom. Widgets are created without a parent and get one when
// added to a layout that is already set on its owner; the returned content itself is unparented
// until rebuildNow() adds it to the view's layout.
QWidget* MenuBarView::build(const Snapshot& s) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("menuBarContent"));
    auto* panel = column(content, spacing, QMargins(padding, padding, padding, padding));
    addHeader(panel, s);
    if (s.guidance) addRecovery(panel, s);
    addSessionControls(panel, s);
    addFooter(panel);
    return content;
}

void MenuBarView::addHeader(QVBoxLayout* panel, const Snapshot& s) {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto* headerColumn = column(header, 2, QMargins(0, 0, 0, 2));
    addLeading(headerColumn, makeLabel(texts::panelTitle(), ui::FontRole::headline, ui::ColorRole::primary, "title"));
    addLeading(headerColumn, makeLabel(qs(s.state.statusMessage()), ui::FontRole::caption, ui::ColorRole::secondary,
                                       "statusLine"));
    panel->addWidget(header);
}

// Needs s.guidance to be set, since it is dereferenced unchecked; build() calls this only when it
// is.
void MenuBarView::addRecovery(QVBoxLayout* panel, const Snapshot& s) {
    auto* recovery = new QWidget;
    recovery->setObjectName(QStringLiteral("recoverySection"));
    auto* recoveryColumn = column(recovery, 7);
    // contentWidth is passed in so that the wrapped height is known at once, and with it the
    // panel's height.
    auto* guidance = new MenuBarWrappedText(qs(*s.guidance), ui::FontRole::caption, ui::ColorRole::secondary,
                                            contentWidth,
                                            std::pair{ui::Symbol::exclamationmarkTriangleFill, ui::ColorRole::orange});
    guidance->setObjectName(QStringLiteral("recoveryGuidance"));
    guidance->setAccessibleName(texts::recoveryGuidanceName(qs(*s.guidance)));
    recoveryColumn->addWidget(guidance);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Retry shows the start/stop shortcut because it does what Start does: both call
    // controller_->start().
    auto* retry = actionButton(texts::retry(), ShortcutAction::startStop, s, "retryButton");
    retry->setAccessibleDescription(texts::retryDescription());
    connect(retry, &QPushButton::clicked, this, [this] { controller_->start(); });
    buttons->addWidget(retry);
    // Only where the desktop has a settings page for the permission (a Wayland portal has none:
    // retrying asks again there).
    if ((s.permission == ScreenRecordingPermission::denied || s.permission == ScreenRecordingPermission::revoked) &&
        controller_->permissionAccess().openPreferences) {
        auto* open = makeButton(texts::openPermissionSettings(), "openPermissionSettingsButton");
        open->setAccessibleDescription(texts::openPermissionSettingsDescription());
        connect(open, &QPushButton::clicked, this, [this] {
            // Looked up again at the click rather than captured, and tested again, as calling an
            // empty std::function would throw.
            if (const auto& openPreferences = controller_->permissionAccess().openPreferences) openPreferences();
            // Only the popup closes on this signal; MenuBarPanel ignores it in its window
            // presentation.
            emit dismissRequested();
        });
        buttons->addWidget(open);
    }
    // Takes up the spare width, so the buttons stay together on the left.
    buttons->addStretch(1);
    recoveryColumn->addLayout(buttons);
    panel->addWidget(recovery);
    panel->addWidget(new MenuBarDivider);
}

// Without an active session there are only Start and the output window buttons. With one there are
// Stop, the output window buttons, the preview picker and the source list, which is therefore
// built only while a session is active.
void MenuBarView::addSessionControls(QVBoxLayout* panel, const Snapshot& s) {
    const bool active = isActiveSession(s.state);
    if (const auto& text = actions_.limits.outputWindowOnSharedDisplay;
        active && text && actions_.outputWindowOnSharedDisplay && actions_.outputWindowOnSharedDisplay()) {
        auto* note = new MenuBarWrappedText(qs(*text), ui::FontRole::caption, ui::ColorRole::orange, contentWidth);
        note->setObjectName(QStringLiteral("outputOnSharedDisplayNote"));
        note->setAccessibleName(qs(*text));
        panel->addWidget(note);
    }
    if (!active) {
        // With guidance, the Retry button above already offers the same action under the same
        // shortcut, so a second button would be a duplicate.
        if (!s.guidance) {
            auto* start = actionButton(texts::start(), ShortcutAction::startStop, s, "startButton");
            connect(start, &QPushButton::clicked, this, [this] { controller_->start(); });
            addLeading(panel, start);
        }
        addOutputWindowButtons(panel, s);
        return;
    }
    auto* stop = actionButton(texts::stop(), ShortcutAction::startStop, s, "stopButton");
    connect(stop, &QPushButton::clicked, this, [this] { controller_->stop(); });
    addLeading(panel, stop);
    addOutputWindowButtons(panel, s);
    auto* picker = actionButton(texts::chooseFromPreviews(), ShortcutAction::showPicker, s, "pickerButton");
    connect(picker, &QPushButton::clicked, this, [this] {
        controller_->showSourcePicker();
        emit dismissRequested();
    });
    addLeading(panel, picker);
    panel->addWidget(new MenuBarDivider);
    panel->addWidget(sourcesSection(s));
}

// The shortcut is only printed in the title; no key is bound to the button here. The bindings come
// from the snapshot, so recording a new one leads to a rebuild with the new text.
QPushButton* MenuBarView::actionButton(const QString& label, ShortcutAction action, const Snapshot& s,
                                       const char* name) {
    return makeButton(titleWithShortcut(label, s.bindings, action, s.activeHotKeys), name);
}

// Offers either one button that leaves hidden mode or the pair that shows and hides the window, so
// the two states are never mixed.
void MenuBarView::addOutputWindowButtons(QVBoxLayout* panel, const Snapshot& s) {
    if (s.hideOutputWindow) {
        auto* show = actionButton(texts::leaveHiddenMode(), ShortcutAction::showWindow, s, "leaveHiddenModeButton");
        connect(show, &QPushButton::clicked, this, [this] {
            // The setting is cleared before the window is asked for, so hidden mode is already off
            // when showOutputWindow() runs.
            settings_->setHideOutputWindow(false);
            controller_->showOutputWindow();
            emit dismissRequested();
        });
        addLeading(panel, show);
        return;
    }
    auto* show = actionButton(texts::showOutputWindow(), ShortcutAction::showWindow, s, "showOutputWindowButton");
    connect(show, &QPushButton::clicked, this, [this] {
        controller_->showOutputWindow();
        emit dismissRequested();
    });
    addLeading(panel, show);
    auto* hide = actionButton(texts::hideOutputWindow(), ShortcutAction::hideToggle, s, "hideOutputWindowButton");
    // Does not dismiss the panel: the changed setting triggers a rebuild, which puts the button
    // for leaving hidden mode in the place of these two.
    connect(hide, &QPushButton::clicked, this, [this] { settings_->setHideOutputWindow(true); });
    addLeading(panel, hide);
    // A text here means the desktop cannot offer hidden mode. The button stays visible but
    // disabled, and the text below it gives the reason.
    if (actions_.limits.hiddenMode) {
        hide->setEnabled(false);
        auto* note = new MenuBarWrappedText(qs(*actions_.limits.hiddenMode), ui::FontRole::caption2,
                                            ui::ColorRole::secondary, contentWidth);
        note->setObjectName(QStringLiteral("hiddenModeUnavailable"));
        panel->addWidget(note);
    }
}

QWidget* MenuBarView::sourcesSection(const Snapshot& s) {
    auto* sources = new QWidget;
    sources->setObjectName(QStringLiteral("sourcesSection"));
    auto* list = column(sources, 5);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(
        makeLabel(texts::sourcesHeading(), ui::FontRole::caption, ui::ColorRole::secondary, "sourcesHeading"));
    heading->addStretch(1);
    // The count appears only when the manual list is in effect and has entries; a list left over
    // from another mode is not counted.
    if (s.followMode == FollowMode::manual && !s.manualSources.empty()) {
        heading->addWidget(makeLabel(texts::selectedCount(s.manualSources.size()), ui::FontRole::caption2,
                                     ui::ColorRole::secondary, "selectionCount"));
    }
    list->addLayout(heading);

    if (s.hasUnavailableManualSources) {
        auto* note = new MenuBarWrappedText(texts::unavailableManualSourcesNote(), ui::FontRole::caption2,
                                            ui::ColorRole::secondary, contentWidth);
        note->setObjectName(QStringLiteral("unavailableNote"));
        list->addWidget(note);
    }
    addFollowModeRows(list, s);
    addDisplayRows(list, s);
    addWindowRows(list, s);

    auto* refresh = makeButton(texts::refreshSources(), "refreshButton");
    // makeButton() measured the title in the button's earlier font, so the minimum width has to be
    // worked out again after this change.
    refresh->setFont(ui::font(ui::FontRole::caption));
    giveAir(refresh);
    // Captures the controller weakly, so neither the connection nor the refresh it starts keeps it
    // alive after its owners let go.
    connect(refresh, &QPushButton::clicked, this, [weakController = std::weak_ptr<AppController>(controller_)] {
        // The panel does not wait: the new lists arrive when the controller publishes them.
        if (!weakController.expired()) spawn(refreshSources(weakController));
    });
    auto* refreshRow = new QVBoxLayout;
    refreshRow->setContentsMargins(0, 4, 0, 0);
    refreshRow->addWidget(refresh, 0, Qt::AlignLeft);
    list->addLayout(refreshRow);
    return sources;
}

// In manual mode neither radio row is marked, since the mode matches neither entry; the marks are
// then on the display and window rows.
void MenuBarView::addFollowModeRows(QVBoxLayout* list, const Snapshot& s) {
    const std::pair<FollowMode, QString> modes[] = {
        {FollowMode::mouse, texts::followMouseRow()},
        {FollowMode::focusedApp, texts::followFocusedAppRow()},
    };
    for (const auto& [mode, title] : modes) {
        auto* row =
            new MenuBarSourceRow(MenuBarSourceRow::Style::radio, title, std::nullopt, s.followMode == mode, false);
        // This overload of fromUtf8() reads up to a terminating zero, so rawValue() has to return
        // zero-terminated text, not a slice of a longer string.
        row->setObjectName(QStringLiteral("followMode.") + QString::fromUtf8(rawValue(mode).data()));
        // The mode is copied into the handler because the array it comes from is gone when this
        // function returns.
        connect(row, &QAbstractButton::clicked, this, [this, mode = mode] {
            settings_->setFollowMode(mode);
            // Following a mode replaces a manual choice, so the old sources are cleared rather
            // than kept to come back later.
            settings_->setManualSources({});
        });
        list->addWidget(row);
        if (mode == FollowMode::focusedApp && actions_.limits.focusedApplication) {
            // Only this row is disabled. It keeps its mark if the stored mode is focusedApp, and
            // the note beneath says why it cannot be chosen.
            row->setEnabled(false);
            auto* note = new MenuBarWrappedText(qs(*actions_.limits.focusedApplication), ui::FontRole::caption2,
                                                ui::ColorRole::secondary, contentWidth);
            note->setObjectName(QStringLiteral("focusedAppUnavailable"));
            list->addWidget(note);
        }
    }
}

// Builds the check box row shared by displays and windows. Its mark and live dot are fixed from
// the snapshot, so after a click the row looks the same until the controller's change is published
// and a rebuild replaces it.
MenuBarSourceRow* MenuBarView::sourceRow(const CaptureSourceInfo& info, const Snapshot& s) {
    std::optional<QString> subtitle;
    if (info.subtitle) subtitle = qs(*info.subtitle);
    auto* row = new MenuBarSourceRow(MenuBarSourceRow::Style::checkbox, qs(info.title), subtitle,
                                     s.isManuallySelected(info.source), s.isLive(info.source));
    row->setObjectName(rowName(info.source));
    // Source and owner are copied into the handler: info belongs to the snapshot, which a later
    // rebuild discards.
    connect(row, &QAbstractButton::clicked, this,
            [this, source = info.source, owner = info.windowOwner] { controller_->toggleSource(source, owner); });
    return row;
}

// The count is shown even when it is zero, with a line below it saying that there are no displays.
void MenuBarView::addDisplayRows(QVBoxLayout* list, const Snapshot& s) {
    auto* displayCount = makeLabel(texts::displayCount(s.sources.displays.size()), ui::FontRole::caption2,
                                   ui::ColorRole::secondary, "displayCount");
    displayCount->setContentsMargins(0, 6, 0, 0);
    list->addWidget(displayCount);
    if (s.sources.displays.empty()) {
        auto* none = makeLabel(texts::noDisplays(), ui::FontRole::caption2, ui::ColorRole::tertiary, "noDisplays");
        none->setContentsMargins(4, 0, 0, 0);
        list->addWidget(none);
        return;
    }
    for (const auto& info : s.sources.displays) list->addWidget(sourceRow(info, s));
}

void MenuBarView::addWindowRows(QVBoxLayout* list, const Snapshot& s) {
    auto* windowCount = makeLabel(texts::windowCount(s.sources.windows.size()), ui::FontRole::caption2,
                                  ui::ColorRole::secondary, "windowCount");
    windowCount->setContentsMargins(0, 6, 0, 0);
    list->addWidget(windowCount);
    // Placed before the test for an empty list, because that is when asking the desktop for
    // windows is needed most.
    if (actions_.requestWindows) {
        auto* add = makeButton(texts::requestWindows(), "requestWindowsButton");
        add->setAccessibleDescription(texts::requestWindowsDescription());
        connect(add, &QPushButton::clicked, this, [this] {
            actions_.requestWindows();
            emit dismissRequested();
        });
        addLeading(list, add);
    }
    if (s.sources.windows.empty()) {
        // Where windows come only from the desktop's dialog, refreshing would never list one.
        auto* none = new MenuBarWrappedText(actions_.requestWindows ? texts::pickerNoGrantedWindows() : texts::noWindows(),
                                            ui::FontRole::caption2, ui::ColorRole::tertiary, contentWidth - 4);
        none->setObjectName(QStringLiteral("noWindows"));
        // The 4 px indent is the amount taken off the note's wrapping width above; together they
        // fill contentWidth exactly, so the two must change together.
        auto* indented = new QHBoxLayout;
        indented->setContentsMargins(4, 0, 0, 0);
        indented->addWidget(none);
        list->addLayout(indented);
        return;
    }

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("windowList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    // On the panel's colour the style's pale handle is barely seen: a thin one in the text
    // colour, clear to find and to drag.
    const QColor handle = ui::color(ui::ColorRole::tertiary, palette());
    const QColor pressed = ui::color(ui::ColorRole::secondary, palette());
    // Of the 8 px bar, 1 px on each side is margin, which leaves a 6 px handle; the 3 px radius
    // rounds its ends fully. The minimum height keeps the handle large enough to grab in a long
    // list.
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px;"
                       " margin: 0 1px; }"
                       "QScrollBar::handle:vertical:pressed { background: %2; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(rgba(handle), rgba(pressed)));
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("windowRows"));
    rows->setAutoFillBackground(false);
    auto* rowColumn = column(rows, 3);
    // Adds up the rows' hints by hand, because the scroll area needs a fixed height before any
    // layout pass has run.
    int rowsHeight = 0;
    for (const auto& info : s.sources.windows) {
        auto* row = sourceRow(info, s);
        rowsHeight += row->sizeHint().height();
        rowColumn->addWidget(row);
    }
    // Gaps lie between rows, so there is one fewer than there are rows: four rows of 39 px give
    // 156 + 3 * 3 = 165. The empty list has returned earlier, so the count is at least one.
    rowsHeight += rowColumn->spacing() * (static_cast<int>(s.sources.windows.size()) - 1);
    // When the lower bound makes the box taller than its rows, the stretch takes the rest and the
    // rows stay together at the top.
    rowColumn->addStretch(1);
    scroll->setWidget(rows);
    scroll->setFixedHeight(windowListHeight(static_cast<int>(s.sources.windows.size()), rowsHeight));
    list->addWidget(scroll);
}

// Takes no snapshot: these buttons are the same in each state of the session.
void MenuBarView::addFooter(QVBoxLayout* panel) {
    panel->addWidget(new MenuBarDivider);

    auto* openSettings = makeButton(texts::openSettings(), "settingsButton");
    openSettings->setIcon(ui::symbolIcon(ui::Symbol::gearshape, ui::color(ui::ColorRole::primary, palette())));
    // The icon widens the button after makeButton() measured it, so the minimum width is taken
    // again.
    giveAir(openSettings);
    connect(openSettings, &QPushButton::clicked, this, [this] {
        // Without a handler the click still dismisses the panel.
        if (actions_.openSettings) actions_.openSettings();
        emit dismissRequested();
    });
    addLeading(panel, openSettings);

    auto* privacy = makeButton(texts::privacyPolicy(), "privacyButton");
    privacy->setAccessibleDescription(texts::privacyPolicyDescription());
    connect(privacy, &QPushButton::clicked, this, [this] { openPrivacyPolicy(); });
    addLeading(panel, privacy);

    auto* quit = makeButton(texts::quit(), "quitButton");
    // Set after the title, because setting a button's text replaces its shortcut with the one the
    // text defines, if any.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QPushButton::clicked, this, [this] {
        if (actions_.quit)
            actions_.quit();
        else
            QCoreApplication::exit(0);  // quit() would ask the output window, which refuses to close
    });
    addLeading(panel, quit);
}

// An invalid URL ends the call before any opener is tried. Otherwise the panel is dismissed only
// once an opener reports success.
void MenuBarView::openPrivacyPolicy() {
    QUrl url = privacyPolicyURL();
    if (!url.isValid()) return;
    // A supplied openURL replaces the desktop's opener entirely; if it returns false,
    // QDesktopServices is not tried as well.
    const bool opened = actions_.openURL ? actions_.openURL(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        // Nothing could show it (no browser or opener on this desktop): say where it is, and leave
        // the panel open rather than vanish as if it had worked.
        logPlain("[panecast] no web browser opened the privacy policy: " + url.toString().toStdString());
        return;
    }
    emit dismissRequested();
}

}  // namespace panecast
