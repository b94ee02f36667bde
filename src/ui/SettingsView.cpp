/*
 * Builds the settings form and keeps it in step with the values it shows. A control writes to
 * AppSettings, the published value announces the change, a callback stores it in observed_, and
 * render() redraws from there. The build methods create the widgets once; render() only changes
 * their texts, states and visibility, so it can run after any change. Window operations, desktop
 * limits and desktop shortcuts come in later through setters, and the form works without them.
 * Adding desktop shortcuts takes a confirmation first, removing them does not.
 */
#include "ui/SettingsView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QWheelEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "ui/ShortcutRecorder.h"
#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast::ui {

namespace {

// Both roles are set, so the colour holds whichever of the two the widget paints its text with.
// The colour is fixed in the widget's own palette until the next call.
void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(ui::font(FontRole::caption));
    label->setWordWrap(true);
    setTextColor(label, color(ColorRole::secondary, label->palette()));
    return label;
}

// The switch has no default, so a compiler that warns about switches can point out an enumerator
// added later. A value outside the enumerators ends at the circle.
Symbol themeSymbol(StatusSymbol symbol) {
    switch (symbol) {
        case StatusSymbol::exclamationmarkTriangleFill: return Symbol::exclamationmarkTriangleFill;
        case StatusSymbol::checkmarkCircleFill: return Symbol::checkmarkCircleFill;
        case StatusSymbol::circle: return Symbol::circle;
    }
    return Symbol::circle;
}

QColor themeColor(StatusTint tint, const QPalette& palette) {
    switch (tint) {
        case StatusTint::orange: return color(ColorRole::orange, palette);
        case StatusTint::green: return color(ColorRole::green, palette);
        case StatusTint::secondary: return color(ColorRole::secondary, palette);
    }
    return color(ColorRole::secondary, palette);
}

// A string_view need not end in a zero byte, so its length is passed along instead of letting Qt
// search for the end.
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// One group of the form: a rounded box whose rows are parted by thin lines.
class SectionBox final : public QWidget {
public:
    explicit SectionBox(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
        layout_->setContentsMargins(12, 6, 12, 6);
        layout_->setSpacing(0);
    }
    // A line goes in before each row but the first: three rows make five layout items, row, line,
    // row, line, row. The row is reparented to a holder that gives it 7 pixels of room above and
    // below, so the line itself can run the full inner width.
    void addRow(QWidget* row) {
        if (layout_->count() > 0) {
            auto* line = new Separator(this);
            layout_->addWidget(line);
        }
        auto* holder = new QWidget(this);
        auto* l = new QVBoxLayout(holder);
        l->setContentsMargins(0, 7, 0, 7);
        l->addWidget(row);
        layout_->addWidget(holder);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(color(ColorRole::separator, palette()), 1.0));
        p.setBrush(color(ColorRole::controlBackground, palette()));
        // A pen 1 pixel wide is centred on its path. Moving the path in by half a pixel on each
        // side keeps the whole stroke inside the widget and on full pixels, so the border is
        // neither cut off nor blurred.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    class Separator final : public QWidget {
    public:
        explicit Separator(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            // The colour is looked up at each paint, so the line follows a changed palette without
            // being told.
            p.fillRect(rect(), color(ColorRole::separator, palette()));
        }
    };

    QVBoxLayout* layout_;
};

}  // namespace

// A symbol and a text in one colour, as one label for screen readers. The text label carries
// the object name and the symbol's name (property "symbolName"), so the state can be read back.
class SettingsView::SymbolLabel final : public QWidget {
public:
    SymbolLabel(const QString& objectName, FontRole role, QWidget* parent)
        : QWidget(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        QFont f = ui::font(role);
        text_->setFont(f);
        text_->setWordWrap(true);
        text_->setObjectName(objectName);
        // The symbol is a little larger than the text: a font of 11 pixels gives a square of 13.
        // The font must have its size set in pixels, since pixelSize() is -1 for one set in
        // points.
        iconSize_ = f.pixelSize() + 2;
        icon_->setFixedSize(iconSize_, iconSize_);
        icon_->setAccessibleName(QString());
        l->addWidget(icon_, 0, Qt::AlignTop);
        l->addWidget(text_, 1);
    }

    void set(StatusSymbol symbol, const QString& text, StatusTint tint, const QString& accessibleName) {
        QColor c = themeColor(tint, palette());
        // The pixmap is made for the widget's current device pixel ratio, so it stays sharp on a
        // scaled screen. It is a still image: another colour or ratio shows only after the next
        // call.
        icon_->setPixmap(symbolIcon(themeSymbol(symbol), c).pixmap(QSize(iconSize_, iconSize_), devicePixelRatioF()));
        text_->setText(text);
        setTextColor(text_, c);
        text_->setProperty("symbolName", symbolName(themeSymbol(symbol)));
        // render() comes through here for every change of any value. Writing an equal name again
        // could make Qt report a name change to screen readers though nothing changed.
        if (text_->accessibleName() != accessibleName) text_->setAccessibleName(accessibleName);
    }

private:
    QLabel* icon_;
    QLabel* text_;
    int iconSize_ = 12;
};

SettingsView::SettingsView(AppSettings& settings, std::shared_ptr<GlobalShortcuts> globalShortcuts, QWidget* parent)
    : QWidget(parent), settings_(settings), globalShortcuts_(std::move(globalShortcuts)) {
    // A click on the form's background takes the focus, so that it leaves a recorder that is
    // recording (which abandons the recording).
    setFocusPolicy(Qt::ClickFocus);
    // The order matters: render() uses the widgets that build() creates and the values that
    // observe() copies into observed_.
    build();
    observe();
    render();
}

// The members are destroyed before the QWidget base deletes the child widgets, so a callback from
// a recorder at that point would run render() on destroyed members. Empty callbacks prevent this.
SettingsView::~SettingsView() {
    // A recorder that is still recording ends when it is hidden on the way out: by then this
    // view is gone.
    for (const auto& row : rows_)
        if (row.recorder) {
            row.recorder->setOnRecordingChange({});
            row.recorder->setOnRefusedKey({});
        }
}

// A value already at or past the limit in the direction of the step is returned unchanged, so
// stepping up never lowers a stored value that lies above the maximum. Stepping the other way from
// such a value clamps it into the range. Callers compare the result with the input to learn
// whether a step is possible.
int SettingsView::steppedFrameRate(int value, int steps) {
    if (steps > 0 && value >= kMaximumFPS) return value;
    if (steps < 0 && value <= kMinimumFPS) return value;
    return std::clamp(value + steps * kFPSStep, kMinimumFPS, kMaximumFPS);
}

// The action's enumerator is the index into rows_, as in buildShortcutSection(), which has to have
// run before.
ShortcutRecorder* SettingsView::recorder(ShortcutAction action) const { return rows_[std::size_t(action)].recorder; }

void SettingsView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, which makes the long captions wrap. With the
    // horizontal bar switched off there would be no other way to reach text past the right edge.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll area would take the focus itself. Without a focus policy here, a click on the
    // form's background is passed up to this view, and Tab does not stop at the area.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content_ = content;
    content->setBackgroundRole(QPalette::Window);
    content->setAutoFillBackground(true);
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(20, 16, 20, 20);
    form->setSpacing(6);
    auto addSection = [&](const QString& title, QWidget* box) {
        auto* header = new QLabel(title, content);
        header->setFont(ui::font(FontRole::headline));
        header->setObjectName(QStringLiteral("sectionTitle"));
        // Extra space parts a section from the one before it; the first section has none above its
        // title.
        if (form->count() > 0) form->addSpacing(10);
        form->addWidget(header);
        form->addWidget(box);
    };
    addSection(texts::followSection(), buildFollowSection());
    addSection(texts::outputSection(), buildOutputSection());
    addSection(texts::launchSection(), buildLaunchSection());
    addSection(texts::shortcutSection(), buildShortcutSection());
    form->addStretch(1);
    // setWidget() moves the content into the scroll area's viewport. The walk at the end of
    // render() relies on that parent as its stopping point.
    scroll->setWidget(content);
}

QWidget* SettingsView::buildFollowSection() {
    auto* box = new SectionBox(this);

    auto* picker = new QWidget(box);
    auto* row = new QHBoxLayout(picker);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(texts::followModeLabel(), picker);
    label->setFont(ui::font(FontRole::body));
    row->addWidget(label, 0, Qt::AlignTop);
    row->addStretch(1);
    auto* radios = new QVBoxLayout();
    radios->setSpacing(6);
    followModes_ = new QButtonGroup(this);
    for (FollowMode mode : allFollowModes) {
        auto* radio = new QRadioButton(qText(title(mode)), picker);
        radio->setFont(ui::font(FontRole::body));
        radio->setObjectName(QStringLiteral("followMode.") + qText(rawValue(mode)));
        // The mode's number is the button's id. render() finds the radio to check by it,
        // setDesktopLimits() the one to disable, and the click handler below turns it back into a
        // mode.
        followModes_->addButton(radio, int(mode));
        radios->addWidget(radio);
    }
    // front() needs at least one button, so allFollowModes must not be empty.
    label->setBuddy(followModes_->buttons().front());
    row->addLayout(radios);
    // idClicked follows a click, not setChecked(), so the selection that render() makes is not
    // written back to the settings.
    connect(followModes_, &QButtonGroup::idClicked, this, [this](int id) { settings_.setFollowMode(FollowMode(id)); });
    box->addRow(picker);
    // Stays empty and hidden until setDesktopLimits() brings a reason why this mode cannot be
    // used.
    focusedAppUnavailable_ = captionLabel(QString(), box);
    focusedAppUnavailable_->setObjectName(QStringLiteral("focusedAppUnavailable"));
    focusedAppUnavailable_->hide();
    box->addRow(focusedAppUnavailable_);
    box->addRow(captionLabel(texts::manualModeNote(), box));
    return box;
}

QWidget* SettingsView::buildOutputSection() {
    auto* box = new SectionBox(this);

    auto* stepper = new QWidget(box);
    auto* row = new QHBoxLayout(stepper);
    row->setContentsMargins(0, 0, 0, 0);
    frameRate_ = new QLabel(stepper);
    frameRate_->setFont(ui::font(FontRole::body));
    frameRate_->setObjectName(QStringLiteral("frameRate.label"));
    row->addWidget(frameRate_);
    row->addStretch(1);
    auto* arrows = new QVBoxLayout();
    arrows->setSpacing(0);
    auto makeArrow = [&](Qt::ArrowType type, const char* name, const QString& accessible, int steps) {
        auto* button = new QToolButton(stepper);
        button->setArrowType(type);
        button->setObjectName(QString::fromLatin1(name));
        button->setAccessibleName(accessible);
        button->setFixedSize(22, 13);
        // A held arrow goes on sending clicked, so the rate keeps stepping until the button is
        // released or gets disabled at the limit.
        button->setAutoRepeat(true);
        // Tab reaches the arrows, where the Up and Down keys work through the event filter; a
        // click does not give them the focus.
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QToolButton::clicked, this, [this, steps] { stepFrameRate(steps); });
        arrows->addWidget(button);
        return button;
    };
    frameRateUp_ = makeArrow(Qt::UpArrow, "frameRate.up", texts::frameRateUp(), 1);
    frameRateDown_ = makeArrow(Qt::DownArrow, "frameRate.down", texts::frameRateDown(), -1);
    row->addLayout(arrows);
    box->addRow(stepper);
    // As a spin box: the arrow keys on either arrow and the wheel anywhere on the stepper.
    stepper->setObjectName(QStringLiteral("frameRate"));
    // Key presses go to the arrow that has the focus. A wheel event that the label or an arrow
    // ignores travels up to the stepper, so one filter there covers the whole row.
    for (QWidget* w : {stepper, static_cast<QWidget*>(frameRateUp_), static_cast<QWidget*>(frameRateDown_)})
        w->installEventFilter(this);

    alwaysOnTop_ = makeToggle(box, texts::alwaysOnTopToggle(), "alwaysOnTop",
                              [](AppSettings& s, bool on) { s.setAlwaysOnTop(on); });
    box->addRow(alwaysOnTop_);
    // The text set here is for a window manager that cannot keep windows above; render() decides
    // whether the note shows and puts a desktop limit's own reason in its place.
    alwaysOnTopUnsupported_ = captionLabel(texts::alwaysOnTopUnsupported(), box);
    alwaysOnTopUnsupported_->setObjectName(QStringLiteral("alwaysOnTopUnsupported"));
    box->addRow(alwaysOnTopUnsupported_);
    hideOutputWindow_ = makeToggle(box, texts::hideOutputWindowToggle(), "hideOutputWindow",
                                   [](AppSettings& s, bool on) { s.setHideOutputWindow(on); });
    box->addRow(hideOutputWindow_);
    hiddenModeUnavailable_ = captionLabel(QString(), box);
    hiddenModeUnavailable_->setObjectName(QStringLiteral("hiddenModeUnavailable"));
    hiddenModeUnavailable_->hide();
    box->addRow(hiddenModeUnavailable_);
    box->addRow(captionLabel(texts::hiddenModeNote(), box));
    return box;
}

QWidget* SettingsView::buildLaunchSection() {
    auto* box = new SectionBox(this);
    autoStart_ = makeToggle(box, texts::autoStartToggle(), "autoStart",
                            [](AppSettings& s, bool on) { s.setAutoStart(on); });
    box->addRow(autoStart_);
    return box;
}

void SettingsView::setWindowOperations(std::shared_ptr<const NativeWindowOperations> windowOperations) {
    windowOperations_ = std::move(windowOperations);
    render();
}

// Each limit is an optional reason. With a reason the note shows it and the control is disabled;
// without one the note is hidden and the control is usable again. The stored settings are not
// touched, so a disabled toggle still shows the user's choice.
void SettingsView::setDesktopLimits(const DesktopLimits& limits) {
    limits_ = limits;
    auto apply = [](QLabel* note, const std::optional<std::string>& reason, QWidget* control) {
        note->setText(reason ? QString::fromStdString(*reason) : QString());
        note->setVisible(reason.has_value());
        if (control) control->setEnabled(!reason);
    };
    apply(focusedAppUnavailable_, limits.focusedApplication, followModes_->button(int(FollowMode::focusedApp)));
    apply(hiddenModeUnavailable_, limits.hiddenMode, hideOutputWindow_);
    // No control is passed: the recorders stay usable, and only the note tells that global
    // shortcuts are limited.
    apply(shortcutsUnavailable_, limits.globalShortcuts, nullptr);
    // The note of this toggle has two possible causes, the limit and the window manager, so only
    // the toggle is set here and render() takes care of the note.
    alwaysOnTop_->setEnabled(!limits.alwaysOnTop);
    render();
}

// The write function is copied into the connection, since it is needed long after this call has
// returned. The box is not the source of truth: the written value comes back through its
// subscription and render() sets the check mark from it.
QCheckBox* SettingsView::makeToggle(QWidget* parent, const QString& text, const char* name,
                                    std::function<void(AppSettings&, bool)> write) {
    auto* toggle = new QCheckBox(text, parent);
    toggle->setFont(ui::font(FontRole::body));
    toggle->setObjectName(QString::fromLatin1(name));
    // clicked, not toggled: only the user's change is written, never the view's own rendering.
    connect(toggle, &QCheckBox::clicked, this, [this, write](bool on) { write(settings_, on); });
    return toggle;
}

QWidget* SettingsView::buildShortcutSection() {
    auto* box = new SectionBox(this);

    for (ShortcutAction action : allShortcutActions) {
        const QString name = qText(shortcutActionName(action));
        const QString prefix = QStringLiteral("shortcut.") + qText(rawValue(action));
        auto* cell = new QWidget(box);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* line = new QHBoxLayout();
        auto* label = new QLabel(name, cell);
        label->setFont(ui::font(FontRole::body));
        line->addWidget(label);
        line->addStretch(1);
        auto* recorder = new ShortcutRecorder(cell);
        recorder->setObjectName(prefix + QStringLiteral(".recorder"));
        recorder->setActionName(name);
        // A captured key is not shown on the row from here. It goes into the settings, and the row
        // changes when the new bindings are announced.
        recorder->setOnCapture([this, action](const ShortcutBinding& binding) { capture(action, binding); });
        recorder->setOnRefusedKey([this, action] { showRefusedKey(action); });
        // The refusal stands until recording ends; then the row shows its status again.
        recorder->setOnRecordingChange([this](bool recording) {
            if (!recording) render();
        });
        line->addWidget(recorder);
        column->addLayout(line);
        auto* status = new SymbolLabel(prefix + QStringLiteral(".status"), FontRole::caption2, cell);
        column->addWidget(status);
        // render() goes through the rows of all actions and uses both pointers unchecked, so every
        // action needs its entry before the first render().
        rows_[std::size_t(action)] = {recorder, status};
        box->addRow(cell);
    }

    shortcutsUnavailable_ = captionLabel(QString(), box);
    shortcutsUnavailable_->setObjectName(QStringLiteral("shortcutsUnavailable"));
    shortcutsUnavailable_->hide();
    box->addRow(shortcutsUnavailable_);

    // Hidden until setDesktopShortcuts() passes an object. The note and the button's title are
    // empty until then, because render() fills them from that object's kind and state.
    desktopOffer_ = new QWidget(box);
    auto* offerRow = new QHBoxLayout(desktopOffer_);
    offerRow->setContentsMargins(0, 0, 0, 0);
    desktopOfferNote_ = captionLabel(QString(), desktopOffer_);
    desktopOfferNote_->setObjectName(QStringLiteral("desktopShortcuts.note"));
    offerRow->addWidget(desktopOfferNote_, 1);
    desktopOfferButton_ = new QPushButton(desktopOffer_);
    desktopOfferButton_->setObjectName(QStringLiteral("desktopShortcuts.button"));
    desktopOfferButton_->setFont(ui::font(FontRole::caption));
    // In a dialog, Enter presses an auto-default button; here it could start adding or removing
    // desktop shortcuts by accident.
    desktopOfferButton_->setAutoDefault(false);
    connect(desktopOfferButton_, &QPushButton::clicked, this, [this] { offerDesktopShortcuts(); });
    offerRow->addWidget(desktopOfferButton_, 0, Qt::AlignVCenter);
    desktopOffer_->hide();
    box->addRow(desktopOffer_);

    auto* summary = new QWidget(box);
    auto* summaryColumn = new QVBoxLayout(summary);
    summaryColumn->setContentsMargins(0, 0, 0, 0);
    summaryColumn->setSpacing(3);
    summaryHeadline_ = new SymbolLabel(QStringLiteral("summary.headline"), FontRole::caption, summary);
    summaryColumn->addWidget(summaryHeadline_);
    summaryDetail_ = new QLabel(summary);
    summaryDetail_->setObjectName(QStringLiteral("summary.detail"));
    summaryDetail_->setFont(ui::font(FontRole::caption2));
    summaryDetail_->setWordWrap(true);
    setTextColor(summaryDetail_, color(ColorRole::secondary, summaryDetail_->palette()));
    summaryColumn->addWidget(summaryDetail_);
    box->addRow(summary);

    auto* help = new QWidget(box);
    auto* helpRow = new QHBoxLayout(help);
    helpRow->setContentsMargins(0, 0, 0, 0);
    helpRow->addWidget(captionLabel(texts::shortcutHelp(), help), 1);
    restoreDefaults_ = new QPushButton(texts::restoreDefaultShortcuts(), help);
    restoreDefaults_->setObjectName(QStringLiteral("restoreDefaults"));
    restoreDefaults_->setFont(ui::font(FontRole::caption));
    restoreDefaults_->setAutoDefault(false);
    // The whole map is replaced in one write, so the rows do not pass through a mix of old and
    // default bindings.
    connect(restoreDefaults_, &QPushButton::clicked, this,
            [this] { settings_.setShortcutBindings(GlobalShortcuts::defaultBindings()); });
    helpRow->addWidget(restoreDefaults_, 0, Qt::AlignVCenter);
    box->addRow(help);
    return box;
}

// Subscribes to the published values and then copies their current state. Each callback stores its
// value first and renders second; the other way round the form would show the previous value.
void SettingsView::observe() {
    // Published values announce before they store: keep the announced value and render from it.
    const SubscribeOptions later{false, true};
    auto& s = settings_;
    subscriptions_.push_back(s.followMode().subscribe([this](FollowMode v) { observed_.followMode = v; render(); }, later));
    subscriptions_.push_back(s.targetFPS().subscribe([this](int v) { observed_.targetFPS = v; render(); }, later));
    subscriptions_.push_back(s.alwaysOnTop().subscribe([this](bool v) { observed_.alwaysOnTop = v; render(); }, later));
    subscriptions_.push_back(
        s.hideOutputWindow().subscribe([this](bool v) { observed_.hideOutputWindow = v; render(); }, later));
    subscriptions_.push_back(s.autoStart().subscribe([this](bool v) { observed_.autoStart = v; render(); }, later));
    subscriptions_.push_back(s.shortcutBindings().subscribe(
        [this](const ShortcutBindings& v) { observed_.bindings = v; render(); }, later));

    // The callbacks serve changes; these copies give the starting state, so the first render() in
    // the constructor has every value.
    observed_.followMode = s.followMode().value();
    observed_.targetFPS = s.targetFPS().value();
    observed_.alwaysOnTop = s.alwaysOnTop().value();
    observed_.hideOutputWindow = s.hideOutputWindow().value();
    observed_.autoStart = s.autoStart().value();
    observed_.bindings = s.shortcutBindings().value();

    // Without global shortcuts the registry part of observed_ keeps its initial state, and the
    // rows and the summary are rendered from that.
    if (!globalShortcuts_) return;
    auto& g = *globalShortcuts_;
    subscriptions_.push_back(g.registeredActions().subscribe(
        [this](const GlobalShortcuts::ActionSet& v) { observed_.registry.registeredActions = v; render(); }, later));
    subscriptions_.push_back(g.operationFailures().subscribe(
        [this](const GlobalShortcuts::OperationFailures& v) { observed_.registry.operationFailures = v; render(); },
        later));
    subscriptions_.push_back(g.duplicateActions().subscribe(
        [this](const GlobalShortcuts::ActionSet& v) { observed_.registry.duplicateActions = v; render(); }, later));
    subscriptions_.push_back(g.startupRecoveryState().subscribe(
        [this](GlobalShortcuts::StartupRecoveryState v) { observed_.registry.startupRecoveryState = v; render(); },
        later));
    observed_.registry = ShortcutStatus::Inputs::of(g);
}

ShortcutBinding SettingsView::bindingFor(ShortcutAction action) const {
    if (auto it = observed_.bindings.find(action); it != observed_.bindings.end()) return it->second;
    // A map without an entry for the action shows the default binding. The defaults have to cover
    // every action, since at() throws for a key it does not find.
    return GlobalShortcuts::defaultBindings().at(action);
}

// Redraws from observed_, limits_, windowOperations_ and desktopShortcuts_ and writes nothing to
// the settings. It can therefore run at any time once build() is done, and running it twice gives
// the same form.
void SettingsView::render() {
    // A mode without a radio button yields null and leaves the selection as it is. The blocker
    // silences the radio's own signals; the group still unchecks the previous button.
    if (auto* radio = followModes_->button(int(observed_.followMode))) {
        QSignalBlocker block(radio);
        radio->setChecked(true);
    }

    const int fps = observed_.targetFPS;
    frameRate_->setText(texts::frameRate(fps));
    // An arrow is enabled only if a step would change the rate: at kMaximumFPS the step up returns
    // the same number, so the upper arrow is disabled.
    frameRateUp_->setEnabled(steppedFrameRate(fps, 1) != fps);
    frameRateDown_->setEnabled(steppedFrameRate(fps, -1) != fps);

    auto setToggle = [](QCheckBox* box, bool on) {
        QSignalBlocker block(box);
        box->setChecked(on);
    };
    setToggle(alwaysOnTop_, observed_.alwaysOnTop);
    // Said only where the manager plainly lacks it; unknown (no manager answers) says nothing.
    if (limits_.alwaysOnTop) {
        alwaysOnTopUnsupported_->setText(QString::fromStdString(*limits_.alwaysOnTop));
        alwaysOnTopUnsupported_->setVisible(true);
    } else {
        alwaysOnTopUnsupported_->setVisible(windowOperations_ && windowOperations_->canKeepAbove() == false);
    }
    setToggle(hideOutputWindow_, observed_.hideOutputWindow);
    setToggle(autoStart_, observed_.autoStart);

    for (ShortcutAction action : allShortcutActions) {
        const auto& row = rows_[std::size_t(action)];
        ShortcutStatus status = ShortcutStatus::of(action, observed_.registry);
        if (desktopShortcuts_) {
            // An action that the desktop has reported nothing about counts as not added, so an
            // empty map is a valid state.
            auto state = observed_.desktopStates.find(action);
            status = ShortcutStatus::of(action, observed_.registry, desktopShortcuts_->kind(),
                                        state == observed_.desktopStates.end() ? DesktopShortcuts::State::notAdded
                                                                               : state->second);
        }
        const QString text = QString::fromStdString(status.text);
        // The recorder gets the status text as well as the binding, and the label's accessible
        // name joins the action's name with the status, so a status read aloud tells which action
        // it belongs to.
        row.recorder->setBindingAndStatus(bindingFor(action), text);
        row.status->set(status.symbol, text, status.tint, texts::actionStatus(row.recorder->actionName(), text));
    }

    RegistrationSummary summary =
        desktopShortcuts_ ? RegistrationSummary::of(observed_.registry, desktopShortcuts_->kind(),
                                                    observed_.desktopStates, observed_.desktopError)
                          : RegistrationSummary::of(observed_.registry);
    if (desktopShortcuts_) {
        // The same button offers adding or removing, depending on desktopAdded.
        // offerDesktopShortcuts() tests the same value, so title and effect go together.
        const auto offer = DesktopShortcutsOffer::of(desktopShortcuts_->kind(), observed_.desktopAdded);
        desktopOfferNote_->setText(QString::fromStdString(offer.note));
        desktopOfferButton_->setText(QString::fromStdString(offer.buttonTitle));
    }
    const QString headline = QString::fromStdString(summary.headline);
    summaryHeadline_->set(summary.symbol, headline, summary.tint, headline);
    summaryDetail_->setText(summary.detail ? QString::fromStdString(*summary.detail) : QString());
    // A summary without a detail hides the label, so no empty line is left under the headline.
    summaryDetail_->setVisible(summary.detail.has_value());

    // A wrapped text that grew by a line changes only the heights for the given width, which the
    // nested layouts and the scroll area do not pass up by themselves: tell every level.
    std::vector<QWidget*> wrapped{summaryDetail_, summaryHeadline_, desktopOfferNote_};
    for (const auto& row : rows_) wrapped.push_back(row.status);
    // The walk starts at the label itself, includes content_ and ends before its parent, the
    // viewport. Widgets on the way that share a parent chain are told more than once, which does
    // no more than mark the layout again.
    for (QWidget* w : wrapped)
        for (QWidget* level = w; level && level != content_->parentWidget(); level = level->parentWidget())
            level->updateGeometry();
}

// `confirm` replaces the message box if it is set; it is handed the texts and a callback for the
// answer. The object is stored before anything is subscribed, because render() asks it for its
// kind.
void SettingsView::setDesktopShortcuts(std::shared_ptr<DesktopShortcuts> desktopShortcuts, Confirmation confirm) {
    desktopShortcuts_ = std::move(desktopShortcuts);
    confirm_ = std::move(confirm);
    desktopOffer_->setVisible(desktopShortcuts_ != nullptr);
    if (!desktopShortcuts_) return;
    const SubscribeOptions later{false, true};
    auto& d = *desktopShortcuts_;
    subscriptions_.push_back(d.states().subscribe(
        [this](const DesktopShortcuts::States& v) { observed_.desktopStates = v; render(); }, later));
    subscriptions_.push_back(d.added().subscribe([this](bool v) { observed_.desktopAdded = v; render(); }, later));
    subscriptions_.push_back(
        d.lastError().subscribe([this](const std::string& v) { observed_.desktopError = v; render(); }, later));
    // As in observe(): the current values are copied after subscribing, and one render() then
    // shows them together.
    observed_.desktopStates = d.states().value();
    observed_.desktopAdded = d.added().value();
    observed_.desktopError = d.lastError().value();
    render();
}

// Handles both meanings of the button. If the shortcuts are added it removes them at once;
// otherwise it asks, and add() runs only from the answer, possibly long after this method has
// returned.
void SettingsView::offerDesktopShortcuts() {
    if (!desktopShortcuts_) return;
    // Taking our shortcuts away needs no question: it leaves everything else as it was.
    if (observed_.desktopAdded) {
        desktopShortcuts_->remove();
        return;
    }
    const auto kind = desktopShortcuts_->kind();
    const QString title = QString::fromStdString(DesktopShortcutsOffer::confirmationTitle(kind));
    const QString text =
        QString::fromStdString(DesktopShortcutsOffer::confirmationText(kind, desktopShortcuts_->offerLines()));
    const QString yes = QString::fromStdString(DesktopShortcutsOffer::confirmButtonTitle(kind));
    const QString no = QString::fromStdString(DesktopShortcutsOffer::cancelButtonTitle());
    // The answer may come after this view or its desktop shortcuts are gone.
    auto answer = [view = QPointer<SettingsView>(this), shortcuts = std::weak_ptr<DesktopShortcuts>(desktopShortcuts_)](
                      bool agreed) {
        // lock() keeps the object alive while add() runs. Comparing it with the view's current
        // object drops an answer to a question about desktop shortcuts that have been replaced
        // since.
        auto d = shortcuts.lock();
        if (agreed && view && d && view->desktopShortcuts_ == d) d->add();
    };
    if (confirm_) {
        confirm_(title, text, yes, no, answer);
        return;
    }
    // Not exec(): the rest of the application (and its control verbs) keeps running meanwhile.
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("desktopShortcuts.confirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Plain text keeps characters such as < and & in the offered lines from being taken for
    // markup.
    box->setTextFormat(Qt::PlainText);
    auto* confirmButton = box->addButton(yes, QMessageBox::AcceptRole);
    // The refusing button is the default, so pressing Enter without reading adds nothing.
    box->setDefaultButton(box->addButton(no, QMessageBox::RejectRole));
    // Only the confirming button counts as a yes; closing the box or pressing Escape gives false.
    // The box deletes itself through deleteLater(), so it can still be asked for the clicked
    // button here.
    connect(box, &QMessageBox::finished, this,
            [box, confirmButton, answer] { answer(box->clickedButton() == confirmButton); });
    box->open();
}

void SettingsView::showEvent(QShowEvent* event) {
    // Another program (GNOME's own settings) may have changed the desktop's bindings meanwhile.
    if (desktopShortcuts_) desktopShortcuts_->refresh();
    QWidget::showEvent(event);
}

// Writes straight to the row's label and leaves observed_ alone, so the next render() puts the
// real status back without anything to reset.
void SettingsView::showRefusedKey(ShortcutAction action) {
    const auto& row = rows_[std::size_t(action)];
    const QString text = texts::refusedKey();
    row.status->set(StatusSymbol::exclamationmarkTriangleFill, text, StatusTint::orange,
                    texts::actionStatus(row.recorder->actionName(), text));
}

// Returning true consumes the event. Otherwise Up and Down would move the focus between the
// buttons, and the wheel would scroll the form as well.
bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == frameRateUp_ || watched == frameRateDown_)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            stepFrameRate(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    // The stepper is not kept in a member and is recognised by its object name, so this string
    // must match the one set in buildOutputSection().
    if (event->type() == QEvent::Wheel && watched->objectName() == QLatin1String("frameRate")) {
        // One step per notch; touchpads send smaller deltas, gathered until they make one.
        wheelRemainder_ += static_cast<QWheelEvent*>(event)->angleDelta().y();
        // Division rounds towards zero, so it works the same both ways. Three deltas of 50 add up
        // to 150, which gives one step and leaves 30; a sum of -150 gives one step down and leaves
        // -30.
        const int steps = wheelRemainder_ / 120;
        wheelRemainder_ -= steps * 120;
        if (steps != 0) stepFrameRate(steps);
        // Consumed even if no full step has come together yet, or the form would scroll while the
        // deltas are being gathered.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsView::stepFrameRate(int steps) {
    // The step starts from the stored setting, not from the label or observed_, so quick repeats
    // build on each other.
    int current = settings_.targetFPS().value();
    int next = steppedFrameRate(current, steps);
    // At a limit the value stays equal and nothing is written, so no change is announced.
    if (next != current) settings_.setTargetFPS(next);
}

void SettingsView::capture(ShortcutAction action, const ShortcutBinding& binding) {
    // One change of the whole map, which the coordinator registers as one transaction.
    ShortcutBindings bindings = settings_.shortcutBindings().value();
    // Works on a copy of the stored map, so the other actions keep their bindings. A combination
    // that another action already has is stored as given; the row's status is worked out later
    // from the registry's state.
    bindings[action] = binding;
    settings_.setShortcutBindings(std::move(bindings));
}

}  // namespace panecast::ui
