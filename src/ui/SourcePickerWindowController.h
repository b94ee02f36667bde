#pragma once
// SourcePickerWindowController: the source picker's one window and its model. The window is made
// once, 1000 x 760, centred, titled "panecast — ソース選択"; show() brings it forward and starts
// a new refresh every time; it hides when it stops being the active window after it has been it,
// on Escape, and when closed (closing only hides it). The session controller makes it through
// factory() on the first showSourcePicker() and keeps it.

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "platform/Desktop.h"
#include "platform/NativeWindowOperations.h"
#include "session/SessionServices.h"
#include "session/SourcePickerModel.h"
#include "support/PlatformError.h"
#include "support/Task.h"

namespace panecast {

class SourcePickerView;

// The top-level window holding the view. Closing it hides it (it is not deleted on close), and
// it never refuses to close, which would stop the application from quitting.
// Escape hides it too.
class SourcePickerWindow final : public QWidget {
public:
    SourcePickerWindow(SourcePickerView* content, std::shared_ptr<NativeWindowOperations> windowOperations);
    SourcePickerView* view() const { return view_; }
    // Shows, raises and asks for activation, with the time of the hot key being handled when
    // there is one.
    void present();

protected:
    void changeEvent(QEvent* event) override;

private:
    void pollActivation();

    SourcePickerView* view_;
    const std::shared_ptr<NativeWindowOperations> ops_;
    bool beenActive_ = false;  // since the last present()
    QTimer activationPoll_;
    std::uint32_t activationTime_ = 0;  // of the user's action that showed it; 0 when none
    QElapsedTimer activationClock_;  // since the last present()
    qint64 lastRequestMs_ = -1;      // when activation was last asked for, -1 before the first
};

class SourcePickerWindowController final : public SourcePickerPresenting {
public:
    static constexpr QSize kContentSize{1000, 760};

    // Where windows are granted through the desktop's own dialog: opens it; ends when the user
    // has answered.
    using RequestWindows = std::function<Task<Status>()>;

    // The model lists from `desktop` and keeps `excludedWindowIDs` out of its lists and display
    // thumbnails; `windowOperations` asks for the window's activation on the user's behalf. With
    // `requestWindows`, the windows section offers to grant windows; the picker comes back with
    // them once granted (or as it was when the user cancels).
    SourcePickerWindowController(AppSettings& settings, std::weak_ptr<AppController> controller,
                                 SourcePickerModel::ExcludedWindowIDs excludedWindowIDs, const Desktop& desktop,
                                 std::shared_ptr<NativeWindowOperations> windowOperations,
                                 RequestWindows requestWindows = {});
    ~SourcePickerWindowController() override;

    // The factory the session controller is given.
    static SourcePickerFactory factory(Desktop desktop, std::shared_ptr<NativeWindowOperations> windowOperations,
                                       RequestWindows requestWindows = {});

    // Shows, raises and activates the window and starts a refresh; returns at once.
    void show() override;
    std::int64_t windowNumber() const override;
    // Runs a refresh of the model; ends when it has finished.
    Task<void> refreshModel();

    SourcePickerModel& model() const { return *model_; }
    SourcePickerWindow* window() const { return window_.get(); }
    SourcePickerView* view() const;

private:
    Task<void> grantWindows();

    std::shared_ptr<SourcePickerModel> model_;
    std::weak_ptr<AppController> controller_;
    RequestWindows requestWindows_;
    std::unique_ptr<SourcePickerWindow> window_;
};

}  // namespace panecast
