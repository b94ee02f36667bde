#include "ui/ShortcutRecorder.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "shortcuts/KeySymbolTable.h"
#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast::ui {

namespace {

constexpr std::uint32_t kKeysymEscape = 0xff1b;

// The one accessible element of a recorder: a button whose press starts recording.
class ShortcutRecorderAccessible final : public QAccessibleWidget {
public:
    explicit ShortcutRecorderAccessible(ShortcutRecorder* recorder)
        : QAccessibleWidget(recorder, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name: return texts::recorderName(recorder()->actionName());
            case QAccessible::Value: return recorder()->accessibleValue();
            case QAccessible::Description:
            case QAccessible::Help: return texts::recorderHint();
            default: return QAccessibleWidget::text(t);
        }
    }
    // What it draws is all there is: no children.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QStringList actionNames() const override {
        return {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::setFocusAction()};
    }
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::pressAction())
            recorder()->startRecording();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    ShortcutRecorder* recorder() const { return static_cast<ShortcutRecorder*>(widget()); }
};

QAccessibleInterface* recorderAccessibleFactory(const QString&, QObject* object) {
    if (auto* recorder = qobject_cast<ShortcutRecorder*>(object)) return new ShortcutRecorderAccessible(recorder);
    return nullptr;
}

void installAccessibleFactoryOnce() {
    static const bool installed = [] {
        QAccessible::installFactory(recorderAccessibleFactory);
        return true;
    }();
    (void)installed;
}

KeyModifiers keyModifiers(Qt::KeyboardModifiers m) {
    // Qt reports Super (the Windows key) as Meta on X11 and Wayland: it is the command key.
    return {m.testFlag(Qt::MetaModifier), m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::AltModifier),
            m.testFlag(Qt::ControlModifier)};
}

// X keysyms of Qt's key codes for the keys the stored key table knows.
std::optional<std::uint32_t> keysymForQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::uint32_t(key - Qt::Key_A + 'a');
    // Qt's codes of the other printable ASCII keys are their characters, as X's keysyms are.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return std::uint32_t(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return std::uint32_t(0xffbe + (key - Qt::Key_F1));
    switch (key) {
        case Qt::Key_Return: return 0xff0d;
        case Qt::Key_Tab: return 0xff09;
        case Qt::Key_Backtab: return 0xfe20;
        case Qt::Key_Backspace: return 0xff08;
        case Qt::Key_Escape: return kKeysymEscape;
        case Qt::Key_Left: return 0xff51;
        case Qt::Key_Up: return 0xff52;
        case Qt::Key_Right: return 0xff53;
        case Qt::Key_Down: return 0xff54;
        case Qt::Key_Home: return 0xff50;
        case Qt::Key_End: return 0xff57;
        case Qt::Key_PageUp: return 0xff55;
        case Qt::Key_PageDown: return 0xff56;
        case Qt::Key_Delete: return 0xffff;
        case Qt::Key_Insert: return 0xff63;
        default: return std::nullopt;
    }
}

bool platformReportsKeysyms() {
    const QString platform = QGuiApplication::platformName();
    return platform.startsWith(QLatin1String("xcb")) || platform.startsWith(QLatin1String("wayland"));
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(QWidget* parent) : QWidget(parent) {
    installAccessibleFactoryOnce();
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);  // keys, not text
    setCursor(Qt::PointingHandCursor);
}

ShortcutRecorder::~ShortcutRecorder() {
    if (isRecording_) releaseKeyboard();
}

void ShortcutRecorder::setBinding(std::optional<ShortcutBinding> binding) { setBindingAndStatus(std::move(binding), status_); }

void ShortcutRecorder::setStatus(const QString& status) { setBindingAndStatus(binding_, status); }

void ShortcutRecorder::setBindingAndStatus(std::optional<ShortcutBinding> binding, const QString& status) {
    // What the control starts with is not news: only later changes are announced.
    bool news = (hasBinding_ && binding != binding_) || (hasStatus_ && status != status_);
    bool redraw = binding != binding_;
    binding_ = std::move(binding);
    status_ = status;
    hasBinding_ = hasBinding_ || binding_.has_value();
    hasStatus_ = hasStatus_ || !status_.isEmpty();
    if (redraw) update();
    if (news) announce(status_);
}

void ShortcutRecorder::setActionName(const QString& name) {
    if (name == actionName_) return;
    actionName_ = name;
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

QString ShortcutRecorder::displayText() const {
    if (isRecording_) return texts::recorderRecording();
    if (binding_ && binding_->isValid()) return QString::fromStdString(binding_->display());
    return texts::recorderUnset();
}

QString ShortcutRecorder::accessibleValue() const {
    if (isRecording_) return texts::recorderRecordingValue();
    return texts::recorderValue(displayText(), status_);
}

std::optional<ShortcutBinding> ShortcutRecorder::bindingForKey(std::uint32_t keysym, Qt::KeyboardModifiers modifiers) {
    auto keyCode = KeySymbolTable::keyCodeForKeysym(keysym);
    if (!keyCode) return std::nullopt;
    std::uint32_t mask = ShortcutBinding::carbonModifiers(keyModifiers(modifiers));
    if (mask == 0 && !ShortcutBinding::isFunctionKey(*keyCode)) return std::nullopt;
    // The key's own character, without shift or control: under Ctrl the event's text is a
    // control character and under Shift another symbol, so take the table's unshifted keysym.
    std::string characters;
    if (auto base = KeySymbolTable::keysymForKeyCode(*keyCode); base && *base >= 0x20 && *base <= 0x7e)
        characters.assign(1, char(*base));
    return ShortcutBinding{*keyCode, mask, characters};
}

std::optional<std::uint32_t> ShortcutRecorder::keysymOf(const QKeyEvent& event) {
    if (event.nativeVirtualKey() != 0 && platformReportsKeysyms()) return event.nativeVirtualKey();
    return keysymForQtKey(event.key());
}

void ShortcutRecorder::startRecording() {
    setFocus(Qt::OtherFocusReason);
    setRecording(true);
}

void ShortcutRecorder::endRecording() {
    setRecording(false);
    clearFocus();
}

void ShortcutRecorder::setRecording(bool recording) {
    if (recording == isRecording_) return;
    isRecording_ = recording;
    if (recording)
        grabKeyboard();
    else
        releaseKeyboard();
    update();
    QAccessibleValueChangeEvent event(this, accessibleValue());
    QAccessible::updateAccessibility(&event);
    if (onRecordingChange_) onRecordingChange_(recording);
}

bool ShortcutRecorder::event(QEvent* e) {
    if (isRecording_) {
        switch (e->type()) {
            case QEvent::ShortcutOverride:
                // Application shortcuts (Ctrl+Q, Ctrl+W...) are combinations to record here.
                e->accept();
                return true;
            case QEvent::KeyPress:
                // Past QWidget's own Tab handling: shift+Tab is a combination, not a focus move.
                keyPressEvent(static_cast<QKeyEvent*>(e));
                return true;
            case QEvent::KeyRelease: e->accept(); return true;
            default: break;
        }
    }
    return QWidget::event(e);
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* e) {
    if (!isRecording_) {
        if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
            e->accept();
            startRecording();
            return;
        }
        QWidget::keyPressEvent(e);  // Tab and the rest take their usual way
        return;
    }
    e->accept();
    auto keysym = keysymOf(*e);
    if (e->key() == Qt::Key_Escape || keysym == kKeysymEscape) {
        endRecording();
        return;
    }
    if (isModifierKey(e->key(), keysym)) return;  // the start of a combination
    if (!keysym || !KeySymbolTable::keyCodeForKeysym(*keysym)) {
        // A key that cannot be stored or grabbed: say so, and keep waiting for another.
        refuseKey();
        return;
    }
    auto binding = bindingForKey(*keysym, e->modifiers());
    if (!binding) return;  // a plain key: refused silently
    endRecording();
    capture(*binding);
}

bool ShortcutRecorder::isModifierKey(int qtKey, std::optional<std::uint32_t> keysym) {
    switch (qtKey) {
        case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Meta: case Qt::Key_Alt: case Qt::Key_AltGr:
        case Qt::Key_CapsLock: case Qt::Key_NumLock: case Qt::Key_ScrollLock: case Qt::Key_Super_L:
        case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R: case Qt::Key_Mode_switch:
            return true;
        default: break;
    }
    if (!keysym) return false;
    // Shift_L to Hyper_R (the locks included), the ISO level and group shifts, Mode_switch,
    // Num_Lock and Scroll_Lock.
    return (*keysym >= 0xffe1 && *keysym <= 0xffee) || (*keysym >= 0xfe01 && *keysym <= 0xfe13) ||
           *keysym == 0xff7e || *keysym == 0xff7f || *keysym == 0xff14;
}


void ShortcutRecorder::refuseKey() {
    announce(texts::refusedKey());
    if (onRefusedKey_) onRefusedKey_();
}

void ShortcutRecorder::capture(const ShortcutBinding& binding) {
    // Delivered after the key event is done and the keyboard released, so that registering the
    // new combination never runs inside this control's event handling.
    QPointer<ShortcutRecorder> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, binding] {
            if (self && self->onCapture_) self->onCapture_(binding);
        },
        Qt::QueuedConnection);
}

void ShortcutRecorder::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    e->accept();
    if (isRecording_)
        endRecording();
    else
        startRecording();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* e) {
    // The focus moved away: the recording is abandoned, nothing is captured.
    setRecording(false);
    QWidget::focusOutEvent(e);
}

void ShortcutRecorder::hideEvent(QHideEvent* e) {
    // A closed window must not keep the keyboard.
    setRecording(false);
    QWidget::hideEvent(e);
}

void ShortcutRecorder::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QPalette& pal = palette();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    QColor fill = color(ColorRole::controlBackground, pal);
    QColor outline = color(ColorRole::separator, pal);
    double outlineWidth = 1.0;
    if (isRecording_) {
        fill = color(ColorRole::accent, pal);
        fill.setAlphaF(0.18);
        outline = color(ColorRole::accent, pal);
        outlineWidth = 1.5;
    }
    p.setPen(QPen(outline, outlineWidth));
    p.setBrush(fill);
    p.drawRoundedRect(box, 5, 5);

    if (hasFocus() && !isRecording_) {
        // The keyboard focus, drawn inside: the control has no room around it.
        QColor ring = color(ColorRole::accent, pal);
        ring.setAlphaF(0.55);
        p.setPen(QPen(ring, 2.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
    }

    QFont f = ui::font(FontRole::callout);
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(color(ColorRole::primary, pal));
    const QString text = displayText();
    QFontMetricsF metrics(f);
    const QString shown = metrics.elidedText(text, Qt::ElideRight, width() - 8);
    p.drawText(QRectF(rect()), Qt::AlignCenter, shown);
}

void ShortcutRecorder::announce(const QString& message) {
    const QString text = actionName_ + QStringLiteral(": ") + message;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent event(this, text);
    event.setPoliteness(QAccessible::AnnouncementPoliteness::Assertive);
    QAccessible::updateAccessibility(&event);
#else
    // Qt before 6.8 has no announcement event; a value change of the control is the nearest a
    // screen reader is told of.
    QAccessibleValueChangeEvent event(this, text);
    QAccessible::updateAccessibility(&event);
#endif
    emit announced(text);
}

}  // namespace panecast::ui
