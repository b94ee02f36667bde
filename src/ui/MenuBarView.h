#pragma once
// MenuBarView: the panel that opens from the tray icon, the main control surface. It shows the
// session status, the recovery guidance with its actions, start and stop, the output-window
// buttons, the source picker, the follow mode and the ticked sources, and leads to the settings
// window, the privacy policy and quitting.
//
// It keeps no state of its own: everything shown is read from the settings and the controller,
// and every control calls an operation on one of them. Each value they publish schedules one
// rebuild on the main queue, so several changes in one turn cost one rebuild and the rebuild
// reads the values after they are stored. Main thread only; it never blocks.

#include <QUrl>
#include <QWidget>

#include "platform/Desktop.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/AppSettings.h"
#include "model/ShortcutBinding.h"
#include "session/AppController.h"
#include "support/Subscription.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace panecast {

class MenuBarSourceRow;

class MenuBarView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 520;
    static constexpr int spacing = 8;
    static constexpr int padding = 14;
    static constexpr int contentWidth = panelWidth - 2 * padding;
    // The window list is at least this much per window, up to the cap, and at most the maximum.
    static constexpr int windowListHeightPerWindow = 44;
    static constexpr int windowListMinimumCap = 200;
    static constexpr int windowListMaximumHeight = 420;

    struct Actions {
        // Opens the settings window.
        std::function<void()> openSettings;
        // Ends the application; absent: QCoreApplication::exit(0).
        std::function<void()> quit;
        // Opens a web page in the user's browser, false when nothing could; absent:
        // QDesktopServices::openUrl().
        std::function<bool(const QUrl&)> openURL;
        // What this desktop cannot do; each reason is shown by the control it disables.
        DesktopLimits limits;
        // Whether the output window is on the display being shared (asked only where the
        // desktop captures our own windows); absent: never.
        std::function<bool()> outputWindowOnSharedDisplay;
        // Calls its argument whenever the output window moves to another display; absent: never.
        std::function<Subscription(std::function<void()>)> observeOutputWindowPlacement;
        // Asks the desktop to grant windows to share (where no window list exists); absent: the
        // windows are listed as they are.
        std::function<void()> requestWindows;
        // The actions whose hot key really works (only their buttons show the keys); absent:
        // every action's.
        const Published<ShortcutActionSet>* activeHotKeys = nullptr;
    };

    MenuBarView(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppController> controller, Actions actions,
                QWidget* parent = nullptr);
    ~MenuBarView() override;

    // starting, running, switching, waitingForSource and stopping: the session controls offer
    // stop, the picker and the sources.
    static bool isActiveSession(const CaptureSessionState& state) { return state.isBusy(); }
    // The window list's height for rows that need `contentHeight`: at least the smaller of 44
    // per window and 200, at most 420 (scrolling beyond).
    static int windowListHeight(int windowCount, int contentHeight);
    // https://HOST/privacy; an invalid URL when the host is not a valid host name.
    static QUrl privacyPolicyURL(const QString& host);
    // The page on the host this build names.
    static QUrl privacyPolicyURL();
    // The panel's on-appear action: starts sharing when the settings ask for it at start and no
    // session is under way. Returns whether it started.
    static bool runAppearAction(AppSettings& settings, AppController& controller);

    // The window list, when the panel shows one.
    QScrollArea* windowList() const;

    // Always the panel's width; the height its content takes at that width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // After every rebuild that changed what the panel shows (its size may have changed).
    void rebuilt();
    // After an action that brings another window forward: a popup panel closes then.
    void dismissRequested();

private:
    struct Snapshot;

    Snapshot read() const;
    void scheduleRebuild();
    void rebuildNow();
    // The content for a snapshot, section by section from the top: the header (title and status
    // line), the recovery guidance and its buttons, the session's controls (with the sources
    // while a session is active) and the footer (settings, privacy policy, quit).
    QWidget* build(const Snapshot& snapshot);
    void addHeader(QVBoxLayout* panel, const Snapshot& s);
    void addRecovery(QVBoxLayout* panel, const Snapshot& s);
    void addSessionControls(QVBoxLayout* panel, const Snapshot& s);
    void addOutputWindowButtons(QVBoxLayout* panel, const Snapshot& s);
    // A button for an action that has a hot key: its title shows the key while the key works.
    static QPushButton* actionButton(const QString& label, ShortcutAction action, const Snapshot& s, const char* name);
    QWidget* sourcesSection(const Snapshot& s);
    void addFollowModeRows(QVBoxLayout* list, const Snapshot& s);
    void addDisplayRows(QVBoxLayout* list, const Snapshot& s);
    void addWindowRows(QVBoxLayout* list, const Snapshot& s);
    MenuBarSourceRow* sourceRow(const CaptureSourceInfo& info, const Snapshot& s);
    void addFooter(QVBoxLayout* panel);
    void openPrivacyPolicy();

    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<AppController> controller_;
    Actions actions_;
    QWidget* content_ = nullptr;
    std::unique_ptr<Snapshot> shown_;
    bool rebuildPending_ = false;
    SubscriptionBag subscriptions_;
};

}  // namespace panecast
