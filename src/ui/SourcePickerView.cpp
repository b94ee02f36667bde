/*
 * Builds the picker's widgets once and afterwards only updates them from published values. The
 * constructor lays out header and page, subscribes to the model, the settings and the controller,
 * and renders a first time. Later changes go through scheduleRender(), which posts a single
 * renderNow(); that reads the current values, hands the previews to both grids and decides which
 * parts are visible. A click travels the other way, from a tile through its grid's callback to
 * tap() and the controller, and shows up in the tiles only when the resulting change is rendered.
 */
#include "ui/SourcePickerView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>

#include "support/MainQueue.h"
#include "ui/SourcePickerProgressIndicator.h"
#include "ui/SourcePickerTile.h"
#include "ui/Theme.h"
#include "ui/UiTexts.h"

namespace panecast {

using ui::ColorRole;
using ui::FontRole;

namespace {

constexpr int kGridSpacing = 16;

// Sets all three colour groups, so the text keeps its colour when the window is inactive or the
// widget disabled.
void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) pal.setColor(group, QPalette::WindowText, c);
    w->setPalette(pal);
}

QLabel* makeLabel(const QString& text, QFont font, ColorRole role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Keeps the label from guessing the format, so text that looks like markup is shown as it is.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTextColor(label, ui::color(role, parent->palette()));
    return label;
}

// The header's backdrop: the window colour, lifted a little, with a divider along the bottom.
class HeaderBar final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor material = palette().color(QPalette::Window);
        // lighter() multiplies the colour's brightness, so a dark window needs a larger factor for
        // a visible lift: a value of 40 becomes 46 at 115 but only about 41 at 103.
        material = material.lightness() > 128 ? material.lighter(103) : material.lighter(115);
        p.fillRect(rect(), material);
        p.fillRect(QRect(0, height() - 1, width(), 1), ui::color(ColorRole::separator, palette()));
    }
};

// The number of ticked sources on a capsule of the accent colour at 12 %.
class CountCapsule final : public QLabel {
public:
    explicit CountCapsule(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setFont(ui::font(FontRole::callout));
        setTextColor(this, ui::color(ColorRole::secondary, parent->palette()));
        // These margins are the room between the text and the capsule's edge; they are part of the
        // label's size hint, so the capsule grows with the number.
        setContentsMargins(10, 4, 10, 4);
        setAlignment(Qt::AlignCenter);
    }

protected:
    // The fill goes first so that the text lies on top. The inner block ends the painter before
    // QLabel::paintEvent() opens its own, since a widget can have only one active painter at a
    // time.
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing, true);
            QColor fill = ui::color(ColorRole::accent, palette());
            fill.setAlphaF(0.12);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            QRectF r = rect();
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        }
        QLabel::paintEvent(event);
    }
};

// One system symbol at a fixed size, in one colour.
class SymbolView final : public QWidget {
public:
    SymbolView(ui::Symbol symbol, int size, QColor tint, QWidget* parent)
        : QWidget(parent), symbol_(symbol), tint_(tint) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        ui::paintSymbol(p, symbol_, QRectF(rect()), tint_);
    }

private:
    ui::Symbol symbol_;
    QColor tint_;
};

}  // namespace

// A grid of tiles in equal, flexible columns, 16 apart both ways; each tile is centred in its
// row, which is as high as its highest tile.
class SourcePickerGrid final : public QWidget {
public:
    SourcePickerGrid(int columns, std::function<void(const SourcePreview&)> onTap, QWidget* parent)
        : QWidget(parent), columns_(columns), onTap_(std::move(onTap)) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // The pointers hold until present() meets a different list of sources, which deletes these
    // tiles.
    const std::vector<SourcePickerTile*>& tiles() const { return tiles_; }

    // Updates the tiles in place when the list is the same, and rebuilds all of them otherwise.
    // The order of the previews is the order of the tiles, so a reordered list counts as
    // different.
    void present(const std::vector<SourcePreview>& previews, const std::function<bool(const CaptureSource&)>& isSelected,
                 const std::optional<CaptureSource>& live) {
        // The sizes are compared first because std::equal reads as many tiles as there are
        // previews. Id and info are compared but not the image, so a new thumbnail does not cause
        // a rebuild.
        bool sameSources = previews.size() == tiles_.size() &&
                           std::equal(previews.begin(), previews.end(), tiles_.begin(), [](auto& p, auto* t) {
                               return p.id == t->preview().id && p.info == t->preview().info;
                           });
        if (!sameSources) {
            // The tiles are deleted at once, so this must not run inside a tile's own clicked
            // signal, whose handler still holds a reference into the tile. Posting the renders to
            // the main queue keeps the two apart.
            for (auto* t : tiles_) delete t;
            tiles_.clear();
            for (std::size_t i = 0; i < previews.size(); ++i) {
                auto* tile = new SourcePickerTile(this);
                QObject::connect(tile, &QAbstractButton::clicked, this, [this, tile] { onTap_(tile->preview()); });
                tiles_.push_back(tile);
            }
        }
        // New and kept tiles take the same path; the setters return early where nothing differs,
        // so an unchanged tile is not repainted.
        for (std::size_t i = 0; i < previews.size(); ++i) {
            tiles_[i]->setPreview(previews[i]);
            tiles_[i]->setSelected(isSelected(previews[i].id));
            tiles_[i]->setLive(live && *live == previews[i].id);
        }
        if (!sameSources) {
            // Children added to a widget that is already visible start hidden. The explicit
            // layoutTiles() is needed because resizeEvent() does not come when the grid keeps its
            // size, for example when one source replaces another.
            for (auto* t : tiles_) t->show();
            updateGeometry();
            layoutTiles();
        }
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        int tileWidth = columnWidth(width);
        int h = 0;
        // Each row adds its height and one gap, and the gap after the last row is taken off below.
        // Without tiles that would give -16, hence the lower bound of 0.
        for (std::size_t row = 0; row * columns_ < tiles_.size(); ++row) h += rowHeight(row, tileWidth) + kGridSpacing;
        return std::max(0, h - kGridSpacing);
    }
    QSize sizeHint() const override { return {600, heightForWidth(600)}; }
    QSize minimumSizeHint() const override {
        // The narrowest columns of 10 with their gaps: 62 for three columns, 36 for two.
        int w = columns_ * 10 + (columns_ - 1) * kGridSpacing;
        return {w, heightForWidth(w)};
    }

protected:
    void resizeEvent(QResizeEvent*) override { layoutTiles(); }

private:
    int columnWidth(int width) const {
        // Rounded down so that the columns never add up to more than the width. Three columns in
        // 872 share 872 - 32 = 840, which makes 280 each.
        return std::max(10, static_cast<int>(std::floor((width - (columns_ - 1) * kGridSpacing) / double(columns_))));
    }
    // The highest tile decides, since one with a subtitle is higher than one without. The min()
    // stops at the last tile when the last row is not full.
    int rowHeight(std::size_t row, int tileWidth) const {
        int h = 0;
        for (std::size_t i = row * columns_; i < std::min(tiles_.size(), (row + 1) * columns_); ++i)
            h = std::max(h, tiles_[i]->heightForWidth(tileWidth));
        return h;
    }
    void layoutTiles() {
        int tileWidth = columnWidth(width());
        // Spreads the pixels lost in rounding over the gaps, so the last column ends at the right
        // edge. In 873 three columns are 280 wide and the step is 296.5: they start at 0, 297 and
        // 593, and the last one ends at 873.
        double step = columns_ > 1 ? (width() - tileWidth) / double(columns_ - 1) : 0;
        int y = 0;
        for (std::size_t row = 0; row * columns_ < tiles_.size(); ++row) {
            int rh = rowHeight(row, tileWidth);
            for (std::size_t i = row * columns_; i < std::min(tiles_.size(), (row + 1) * columns_); ++i) {
                int h = tiles_[i]->heightForWidth(tileWidth);
                int x = static_cast<int>(std::round((i - row * columns_) * step));
                // Uses the same columnWidth() and rowHeight() as heightForWidth(), so the rows
                // fill exactly the height the grid asked for.
                tiles_[i]->setGeometry(x, y + (rh - h) / 2, tileWidth, h);
            }
            y += rh + kGridSpacing;
        }
    }

    std::size_t columns_;
    std::function<void(const SourcePreview&)> onTap_;
    std::vector<SourcePickerTile*> tiles_;
};

SourcePickerView::SourcePickerView(std::shared_ptr<SourcePickerModel> model, AppSettings& settings,
                                   std::weak_ptr<AppController> controller, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), settings_(settings), controller_(std::move(controller)) {
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    // ---- header ----
    auto* header = new HeaderBar(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 14, 24, 14);
    headerRow->setSpacing(12);
    // This variable does not hide the namespace of the same name: in a name followed by ::, the
    // lookup ignores variables.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(texts::pickerTitle(), ui::font(FontRole::title2, true), ColorRole::primary, header));
    texts->addWidget(makeLabel(texts::pickerHint(), ui::font(FontRole::caption), ColorRole::secondary, header));
    headerRow->addLayout(texts);
    headerRow->addStretch(1);
    count_ = new CountCapsule(header);
    count_->setObjectName(QStringLiteral("pickerCount"));
    headerRow->addWidget(count_, 0, Qt::AlignVCenter);
    progress_ = new SourcePickerProgressIndicator(ui::color(ColorRole::secondary, palette()), header);
    progress_->setObjectName(QStringLiteral("pickerProgress"));
    headerRow->addWidget(progress_, 0, Qt::AlignVCenter);
    refresh_ = new QPushButton(ui::symbolIcon(ui::Symbol::arrowClockwise, ui::color(ColorRole::primary, palette())),
                               texts::pickerRefresh(), header);
    refresh_->setObjectName(QStringLiteral("pickerRefresh"));
    // Nothing is awaited here; the progress and the new lists come back through the subscriptions
    // below.
    QObject::connect(refresh_, &QPushButton::clicked, this, [this] { spawn(model_->refresh()); });
    headerRow->addWidget(refresh_, 0, Qt::AlignVCenter);

    // ---- page ----
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pickerPage"));
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(24, 24, 24, 24);
    pageColumn->setSpacing(28);
    auto onTap = [this](const SourcePreview& p) { tap(p); };
    // A title (with room beside it), a grid, and the section's column for what else it holds.
    auto makeSection = [&](const QString& title, int columns, SourcePickerGrid*& grid, QHBoxLayout*& titleRow) {
        auto* section = new QWidget(page);
        auto* column = new QVBoxLayout(section);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        titleRow = new QHBoxLayout;
        titleRow->setSpacing(12);
        titleRow->addWidget(makeLabel(title, ui::font(FontRole::headline), ColorRole::primary, section), 0,
                            Qt::AlignVCenter);
        titleRow->addStretch(1);
        column->addLayout(titleRow);
        grid = new SourcePickerGrid(columns, onTap, section);
        column->addWidget(grid);
        pageColumn->addWidget(section);
        return section;
    };
    // Each call to makeSection() overwrites this. After the second it is the title row of the
    // windows section, where the request button goes, so the order of the two calls matters.
    QHBoxLayout* titleRow = nullptr;
    displaysSection_ = makeSection(texts::pickerDisplaysSection(), 2, displaysGrid_, titleRow);
    displaysSection_->setObjectName(QStringLiteral("displaysSection"));
    windowsSection_ = makeSection(texts::pickerWindowsSection(), 3, windowsGrid_, titleRow);
    windowsSection_->setObjectName(QStringLiteral("windowsSection"));
    // Where windows are granted through the desktop's own dialog: its button beside the section's
    // title, and a line saying so while none is granted. Shown by setRequestWindows().
    requestWindows_ = new QPushButton(texts::requestWindows(), windowsSection_);
    requestWindows_->setObjectName(QStringLiteral("pickerRequestWindows"));
    requestWindows_->setAccessibleDescription(texts::requestWindowsDescription());
    requestWindows_->hide();
    QObject::connect(requestWindows_, &QPushButton::clicked, this, [this] {
        if (requestWindowsAction_) requestWindowsAction_();
    });
    titleRow->addWidget(requestWindows_, 0, Qt::AlignVCenter);
    noGrantedWindows_ = makeLabel(texts::pickerNoGrantedWindows(), ui::font(FontRole::callout), ColorRole::secondary,
                                  windowsSection_);
    noGrantedWindows_->setObjectName(QStringLiteral("pickerNoGrantedWindows"));
    noGrantedWindows_->setWordWrap(true);
    noGrantedWindows_->hide();
    // Index 0 is the title row and 1 the grid, so the line lands between them. The cast holds
    // because makeSection() gives every section a QVBoxLayout.
    static_cast<QVBoxLayout*>(windowsSection_->layout())->insertWidget(1, noGrantedWindows_);

    empty_ = new QWidget(page);
    empty_->setObjectName(QStringLiteral("emptyState"));
    empty_->setMinimumHeight(240);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setContentsMargins(0, 0, 0, 0);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    emptyColumn->addWidget(new SymbolView(ui::Symbol::rectangleDashed, 32, ui::color(ColorRole::tertiary, palette()), empty_),
                           0, Qt::AlignHCenter);
    emptyLabel_ = makeLabel(texts::pickerLoading(), ui::font(FontRole::body), ColorRole::secondary, empty_);
    emptyLabel_->setObjectName(QStringLiteral("emptyStateText"));
    emptyColumn->addWidget(emptyLabel_, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    pageColumn->addWidget(empty_);
    // Takes up the height left over, so that the sections stay at the top of a page shorter than
    // the view.
    pageColumn->addStretch(1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("pickerScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page follows the width of the viewport, from which the grids work out their columns and
    // heights. With the horizontal bar switched off, nothing would scroll sideways to a wider
    // page.
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(page);

    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    content->addWidget(header);
    content->addWidget(scroll_, 1);

    // Every change re-renders; the stream's first value is what renderNow() reads below.
    auto schedule = [this](const auto&) { scheduleRender(); };
    // Duplicates are let through, as an extra publication costs at most one shared render.
    SubscribeOptions later{.removeDuplicates = false, .dropFirst = true};
    subscriptions_.push_back(model_->displays().subscribe(schedule, later));
    subscriptions_.push_back(model_->windows().subscribe(schedule, later));
    subscriptions_.push_back(model_->isLoading().subscribe(schedule, later));
    subscriptions_.push_back(settings_.followMode().subscribe(schedule, later));
    subscriptions_.push_back(settings_.manualSources().subscribe(schedule, later));
    // With the controller already gone the picker still lists its sources, but no tile is live and
    // tap() does nothing.
    if (auto c = controller_.lock()) subscriptions_.push_back(c->activeSource().subscribe(schedule, later));
    renderNow();
}

SourcePickerView::~SourcePickerView() = default;

std::vector<SourcePickerTile*> SourcePickerView::displayTiles() const { return displaysGrid_->tiles(); }
std::vector<SourcePickerTile*> SourcePickerView::windowTiles() const { return windowsGrid_->tiles(); }

// An empty function takes the button away again. Rendering at once matters because no published
// value changes here, so nothing else would schedule it.
void SourcePickerView::setRequestWindows(std::function<void()> request) {
    requestWindowsAction_ = std::move(request);
    renderNow();
}

// The first show is used up even when refreshing is switched off, so setRefreshesWhenFirstShown()
// has an effect only before it.
void SourcePickerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    if (refreshesWhenFirstShown_) spawn(model_->refresh());
}

// Several changes before the queue's next turn share one render: when displays, windows and the
// loading flag all change, the first posts and the other two return here.
void SourcePickerView::scheduleRender() {
    if (renderPending_) return;
    renderPending_ = true;
    // Published values announce before they store: render once they are stored.
    MainQueue::current().post([view = QPointer<SourcePickerView>(this)] {
        // The QPointer is null if the view was deleted in the meantime, and the flag is false if a
        // direct renderNow() has already done the work.
        if (view && view->renderPending_) view->renderNow();
    });
}

void SourcePickerView::renderNow() {
    // Cleared before the values are read, so a change announced during the render schedules
    // another one instead of being lost.
    renderPending_ = false;
    const auto& displays = model_->displays().value();
    const auto& windows = model_->windows().value();
    const bool loading = model_->isLoading().value();
    const bool manual = settings_.followMode().value() == FollowMode::manual;
    const auto& ticked = settings_.manualSources().value();
    std::optional<CaptureSource> live;
    if (auto c = controller_.lock()) live = c->activeSource().value();

    count_->setVisible(manual && !ticked.empty());
    if (manual && !ticked.empty()) count_->setText(texts::selectedCount(ticked.size()));
    progress_->setVisible(loading);

    // Ticks are kept in the settings but count only in manual mode; in any other mode no tile is
    // shown as selected. The lambda refers to locals, which is fine because present() calls it
    // before returning and does not store it.
    auto isSelected = [&](const CaptureSource& s) {
        return manual && std::find(ticked.begin(), ticked.end(), s) != ticked.end();
    };
    displaysGrid_->present(displays, isSelected, live);
    windowsGrid_->present(windows, isSelected, live);
    const bool canRequest = static_cast<bool>(requestWindowsAction_);
    displaysSection_->setVisible(!displays.empty());
    // With a request action the windows section stays even when empty, since it holds the button.
    // The line about granted windows waits until loading is over, so it does not flash up before
    // the list arrives. The empty state needs both lists empty and no action; otherwise it would
    // appear next to that section.
    windowsSection_->setVisible(!windows.empty() || canRequest);
    requestWindows_->setVisible(canRequest);
    noGrantedWindows_->setVisible(canRequest && windows.empty() && !loading);
    empty_->setVisible(displays.empty() && windows.empty() && !canRequest);
    emptyLabel_->setText(loading ? texts::pickerLoading() : texts::pickerNoSources());
}

// The tile is not changed here. Its tick follows from the settings on the next render, so it shows
// what was stored rather than what was clicked.
void SourcePickerView::tap(const SourcePreview& preview) {
    if (auto c = controller_.lock()) c->toggleSource(preview.id, preview.info.windowOwner);
}

}  // namespace panecast
