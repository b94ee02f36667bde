#pragma once
// SourcePickerView: the content of the source picker window. A header with the title, a hint,
// the number of ticked sources, a loading indicator and a refresh button; below it a scrolling
// page with a grid of the displays (2 columns) and a grid of the application windows (3
// columns), or an empty state when there is neither.
//
// It keeps no state of its own: every value the model, the settings or the controller publishes
// schedules one render on the main queue, which reads them all after they are stored. Tiles are
// kept while the listed sources stay the same, so a thumbnail arriving repaints one tile only.
// Clicking a tile ticks or unticks its source through the controller. Main thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "model/AppSettings.h"
#include "session/AppController.h"
#include "session/SourcePickerModel.h"
#include "support/Subscription.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace panecast {

class SourcePickerGrid;
class SourcePickerProgressIndicator;
class SourcePickerTile;

class SourcePickerView final : public QWidget {
public:
    static constexpr int kMinimumWidth = 920;
    static constexpr int kMinimumHeight = 720;


    // The controller is held weakly: it owns the picker.
    SourcePickerView(std::shared_ptr<SourcePickerModel> model, AppSettings& settings,
                     std::weak_ptr<AppController> controller, QWidget* parent = nullptr);
    ~SourcePickerView() override;

    // ---- parts, for the window and the tests ----
    QLabel* countLabel() const { return count_; }
    SourcePickerProgressIndicator* progressIndicator() const { return progress_; }
    QPushButton* refreshButton() const { return refresh_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* displaysSection() const { return displaysSection_; }
    QWidget* windowsSection() const { return windowsSection_; }
    QWidget* emptyState() const { return empty_; }
    QLabel* emptyStateLabel() const { return emptyLabel_; }
    std::vector<SourcePickerTile*> displayTiles() const;
    std::vector<SourcePickerTile*> windowTiles() const;
    QPushButton* requestWindowsButton() const { return requestWindows_; }
    QLabel* noGrantedWindowsLabel() const { return noGrantedWindows_; }
    // On a desktop where windows are granted through its own dialog: the windows section is
    // always shown, with a button that runs `request`.
    void setRequestWindows(std::function<void()> request);
    // Renders what is pending now instead of on the main queue's next turn.
    void renderNow();
    // A view refreshes the model when it first appears, unless its owner refreshes on every show.
    void setRefreshesWhenFirstShown(bool refreshes) { refreshesWhenFirstShown_ = refreshes; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRender();
    void tap(const SourcePreview& preview);

    std::shared_ptr<SourcePickerModel> model_;
    AppSettings& settings_;
    std::weak_ptr<AppController> controller_;
    QLabel* count_;
    SourcePickerProgressIndicator* progress_;
    QPushButton* refresh_;
    QScrollArea* scroll_;
    QWidget* displaysSection_;
    QWidget* windowsSection_;
    SourcePickerGrid* displaysGrid_;
    SourcePickerGrid* windowsGrid_;
    QPushButton* requestWindows_;
    QLabel* noGrantedWindows_;
    std::function<void()> requestWindowsAction_;
    QWidget* empty_;
    QLabel* emptyLabel_;
    bool renderPending_ = false;
    bool appeared_ = false;
    bool refreshesWhenFirstShown_ = true;
    SubscriptionBag subscriptions_;
};

}  // namespace panecast
