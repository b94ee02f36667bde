#pragma once
// ShortcutRecorder: the small control with which the user records a new key combination for one
// global shortcut.
//
// - It shows the current binding; a click, Space or Return starts recording, and the next key
//   press that has a modifier (or is F1 to F15) becomes the new binding, handed to onCapture one
//   event-loop turn later. A plain key without a modifier is refused silently; a key the stored
//   key table does not know (one that cannot be grabbed as a hot key) is refused out loud, to
//   onRefusedKey and to screen readers, and recording goes on; a lone modifier is the start of a
//   combination. Escape ends recording without a capture (so Escape can never be recorded; Tab,
//   Space and Return can, with a modifier).
// - Ending recording, by Escape, a capture or a second click, also takes the keyboard focus
//   away from the control; losing the focus (a click elsewhere, another window) or being hidden
//   abandons it, so the keyboard is never left grabbed.
// - While recording it holds an active keyboard grab and takes every key, application shortcuts
//   included: a combination that this program or another client grabbed on the root window would
//   otherwise never reach it.
// - One accessible element with the button role; its value says the binding and the status, and
//   a change of either is announced to screen readers.
// Main thread only.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "model/ShortcutBinding.h"

class QKeyEvent;

namespace panecast::ui {

class ShortcutRecorder final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 140;
    static constexpr int kHeight = 26;

    explicit ShortcutRecorder(QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    // The binding shown. Changing it announces the current status.
    void setBinding(std::optional<ShortcutBinding> binding);
    const std::optional<ShortcutBinding>& binding() const { return binding_; }
    // The action's display name; the accessible name and the announcements start with it.
    void setActionName(const QString& name);
    const QString& actionName() const { return actionName_; }
    // The action's status in words, from the settings window. Changing it announces it.
    void setStatus(const QString& status);
    const QString& status() const { return status_; }
    // Both at once, as the settings window renders them: one announcement when either changed.
    void setBindingAndStatus(std::optional<ShortcutBinding> binding, const QString& status);

    // Receives each recorded binding, one event-loop turn after the key press.
    void setOnCapture(std::function<void(const ShortcutBinding&)> fn) { onCapture_ = std::move(fn); }
    // Told, at once, of each key pressed while recording that no binding can use (the owner shows
    // texts::refusedKey()).
    void setOnRefusedKey(std::function<void()> fn) { onRefusedKey_ = std::move(fn); }
    // A modifier (or lock) key on its own: by its Qt key or its keysym.
    static bool isModifierKey(int qtKey, std::optional<std::uint32_t> keysym);
    // Receives every change of the recording flag, at once.
    void setOnRecordingChange(std::function<void(bool)> fn) { onRecordingChange_ = std::move(fn); }

    bool isRecording() const { return isRecording_; }
    // Takes the focus and waits for a key (what a click, Space, Return or the screen reader's
    // press do).
    void startRecording();
    // Stops waiting, releases the keyboard and gives up the focus.
    void endRecording();

    // What the control draws: "キーを押す…" while recording, else the binding's display text when
    // it is set and valid, else "未設定".
    QString displayText() const;
    // The accessible value: "入力中" while recording, else the shown text, "、" and the status.
    QString accessibleValue() const;

    // The binding a key press makes while recording: the key (an X keysym) through the stored key
    // table, the modifiers as the stored mask and the key's unshifted character. Nothing for a
    // key outside the table or a plain key that is not a function key.
    static std::optional<ShortcutBinding> bindingForKey(std::uint32_t keysym, Qt::KeyboardModifiers modifiers);
    // The keysym of a key event: the platform's own where it reports one (X11, Wayland), else
    // derived from Qt's key code. Nothing for keys without one.
    static std::optional<std::uint32_t> keysymOf(const QKeyEvent& event);

    QSize sizeHint() const override { return {kWidth, kHeight}; }

signals:
    // Each text handed to screen readers: the action's name, ": " and the message.
    void announced(const QString& text);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setRecording(bool recording);
    void capture(const ShortcutBinding& binding);
    void refuseKey();
    void announce(const QString& message);

    std::optional<ShortcutBinding> binding_;
    QString actionName_;
    QString status_;
    bool hasBinding_ = false;
    bool hasStatus_ = false;
    bool isRecording_ = false;
    std::function<void(const ShortcutBinding&)> onCapture_;
    std::function<void(bool)> onRecordingChange_;
    std::function<void()> onRefusedKey_;
};

}  // namespace panecast::ui
