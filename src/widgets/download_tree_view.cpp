// The download list as a widget: the list or the empty state, the redraw on every store
// notification, the chevrons' turns, and the routing of the list's events to the row actions.

#include "widgets/download_tree_view.h"

#include "widgets/tree_row.h"

#include "models/download_node.h"
#include "widgets/download_tree_delegate.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A row's height follows its kind and the gap above it, which change only with a reset of the
// model. QListView lays every row out again on each data change (all rows' size hints, so a
// progress report at 100,000 rows would cost a full layout); here a change just repaints.
class RowListView final : public QListView
{
public:
    using QListView::QListView;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        // Calls the base of QListView directly, leaving out the override that would schedule the
        // layout.
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    }
};

constexpr qint64 kTurnMs = 150;

// Milliseconds since the first call, from one clock shared by all callers. Only differences
// between two readings mean anything; they do not follow changes of the system time.
qint64 nowMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

QWidget* makeEmptyState(QWidget* parent)
{
    const AppTheme theme = AppTheme::dark();
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(box);
    // Equal stretches here and at the end keep the block vertically centred at any height.
    column->addStretch(1);
    auto* icon = new QLabel(QStringLiteral("📥"), box);
    icon->setFont(theme.font(40));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QStringLiteral("صندوق خالی"));
    auto* title = new QLabel(QStringLiteral("لیست دانلود خالی است"), box);
    title->setFont(theme.font(15, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    title->setAlignment(Qt::AlignCenter);
    auto* hint = new QLabel(QStringLiteral("لینک‌های دوره را کپی کرده و روی «وارد کردن لینک‌ها» بزنید"), box);
    hint->setFont(theme.font(12));
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(theme.secondaryText.name()));
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    column->addWidget(icon);
    column->addSpacing(12);
    column->addWidget(title);
    column->addSpacing(6);
    column->addWidget(hint);
    column->addStretch(1);
    return box;
}

} // namespace

DownloadTreeView::DownloadTreeView(DownloadStore& store, QWidget* parent) : QWidget(parent), _store(store)
{
    // QStackedLayout ignores its own margins; an outer column keeps the rows off the edges.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 6, 8, 6);
    _stack = new QStackedLayout;
    outer->addLayout(_stack);
    _emptyState = makeEmptyState(this);
    _list = new RowListView(this);
    _list->setAccessibleName(QStringLiteral("لیست دانلود"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // One current row for the keyboard; the delegate draws no selection of its own.
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setFocusPolicy(Qt::StrongFocus);
    _list->setAccessibleDescription(QStringLiteral("جابه‌جایی با کلیدهای جهت، باز و بسته کردن پوشه با Space یا Enter، "
                                                   "حذف با Delete، منوی ردیف با کلید منو"));
    // Without tracking, moves would arrive only while a button is held, and the event filter could
    // not follow the hover.
    _list->setMouseTracking(true);
    _list->setSpacing(0);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->viewport()->setAutoFillBackground(false);
    _list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    _model = new DownloadTreeModel(this);
    _delegate = new DownloadTreeDelegate(this, _model);
    _model->retryIn = [this](const DownloadNode& node) {
        return FileRow::retryIn(node, _store.now(), _store.isRunning());
    };
    // Setting the model gives the list a new selection model, so the connection to currentChanged
    // below has to come after this line.
    _list->setModel(_model);
    _list->setItemDelegate(_delegate);
    // Both need the filter: the mouse, its context menu and tooltips reach the viewport, while
    // keys, focus and the menu key reach the list itself.
    _list->viewport()->installEventFilter(this);
    _list->installEventFilter(this);
    _urlOpener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    _clock = [] { return nowMs(); };
    _delegate->onTap = [this](FlatTreeRow row, bool onDelete) { onRowTapped(std::move(row), onDelete); };
    _stack->addWidget(_emptyState);
    _stack->addWidget(_list);
    connect(_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        // Remembers the node as well as the row, because after a reset the row number may belong
        // to another node; rebuild uses this reference to find it again.
        _currentNode = index.isValid() ? _model->row(index.row()).node->ref() : NodeRef();
    });

    _turnTimer = new QTimer(this);
    _turnTimer->setInterval(16);
    connect(_turnTimer, &QTimer::timeout, this, &DownloadTreeView::animateChevrons);
    _retryTimer = new QTimer(this);
    _retryTimer->setInterval(1000);
    // Repaints the whole viewport once a second while _afterRows keeps this timer running.
    connect(_retryTimer, &QTimer::timeout, _list->viewport(), qOverload<>(&QWidget::update));

    connect(&_store, &DownloadStore::changed, this, &DownloadTreeView::_onStoreChanged);
    // The first fill. It comes last because it uses the list, the model and both timers.
    rebuild();
}

DownloadTreeView::~DownloadTreeView() = default;

bool DownloadTreeView::showsEmptyState() const
{
    return _stack->currentWidget() == _emptyState;
}

// Space above a row: 8 for a root, 2 between two files, 4 wherever a folder meets something else.
// A folder row followed by two files gives 4 and then 2. A row that is not a root must have one
// before it, so index has to be at least 1 there.
int DownloadTreeView::_gapBefore(const QList<FlatTreeRow>& rows, int index)
{
    const FlatTreeRow& row = rows.at(index);
    if (row.isRoot)
        return 8;
    if (row.node->isFile() && rows.at(index - 1).node->isFile())
        return 2;
    return 4;
}

// How far the chevron is turned, from 0 closed to 1 open. A turn heading for a state the folder no
// longer has is ignored and the final position returned. A turn from 0 to 1 that began 75 ms ago
// gives 75 / 150 = 0.5.
double DownloadTreeView::chevronTurn(const DownloadNode* folder) const
{
    const double target = folder->isExpanded ? 1.0 : 0.0;
    const auto it = _turns.constFind(folder);
    if (it == _turns.cend() || it->to != target)
        return target;
    const double t = std::clamp(double(nowMs() - it->startMs) / double(kTurnMs), 0.0, 1.0);
    return it->from + (it->to - it->from) * t;
}

void DownloadTreeView::rebuild()
{
    const bool empty = !_store.hasAnyFiles();
    _stack->setCurrentWidget(empty ? _emptyState : static_cast<QWidget*>(_list));
    // The previous row count serves as the expected size. In the empty state an empty list still
    // goes through setRows, so the model lets go of its old rows.
    QList<FlatTreeRow> rows = empty ? QList<FlatTreeRow>() : flattenTree(_store.courses(), _subtitleBases, _model->rowCount());

    // Drop chevron turns of folders that left the list; their nodes may be gone.
    if (!_turns.isEmpty()) {
        QSet<const DownloadNode*> shown;
        for (const FlatTreeRow& row : rows)
            shown.insert(row.node);
        for (auto it = _turns.begin(); it != _turns.end();)
            it = shown.contains(it.key()) ? std::next(it) : _turns.erase(it);
    }

    // A reset would jump to the top; the reader stays where they were.
    const int scroll = _list->verticalScrollBar()->value();
    // The old rows may point at nodes that are gone: only the reference taken when the row
    // became current knows.
    const QModelIndex current = _list->currentIndex();
    // A copy, since setting the current row below reassigns _currentNode through currentChanged.
    const NodeRef currentNode = _currentNode;
    if (_model->setRows(std::move(rows))) {
        // Lays out at once, because the scroll bar needs the new rows' range before the old
        // position is restored; a value beyond the range would be cut to it.
        _list->doItemsLayout();
        // The keyboard's row stays on its node; when that node is gone, on the row that took
        // its place.
        if (current.isValid()) {
            int keep = -1;
            if (const DownloadNode* node = currentNode.get()) {
                for (int i = 0; keep < 0 && i < _model->rowCount(); ++i)
                    keep = _model->row(i).node == node ? i : -1;
            }
            // Without focus no replacement row is chosen. With it, the old number is limited to
            // the last row: current row 9 in a list that shrank to 6 rows becomes row 5.
            if (keep < 0 && _list->hasFocus() && _model->rowCount() > 0)
                keep = std::min(current.row(), _model->rowCount() - 1);
            if (keep >= 0) {
                // Not scrolled to: a redraw must not move the list under the reader.
                _list->setAutoScroll(false);
                _list->selectionModel()->setCurrentIndex(_model->index(keep), QItemSelectionModel::ClearAndSelect);
                _list->setAutoScroll(true);
            }
        }
        _list->verticalScrollBar()->setValue(scroll);
    }

    // Looked for again once a run goes.
    _retrying.reset();
    _afterRows();
}

void DownloadTreeView::_onStoreChanged(const DownloadStore::Change& change)
{
    // The short way below updates rows that already exist. A changed shape or a list without rows
    // needs a full flattening, which also decides between the list and the empty state.
    if (change.shape || showsEmptyState() || _model->rowCount() == 0) {
        rebuild();
        return;
    }
    _model->updateNodes(change.nodes);
    // Keeps the set of files waiting for a retry in step from the changed nodes alone, sparing a
    // walk over all files. While the set is not worked out there is nothing to keep, and
    // _afterRows builds it whole.
    for (const DownloadNode* node : change.nodes) {
        if (!_retrying)
            break;
        if (node->isFile() && node->type != NodeType::subtitle && node->status == DownloadStatus::error
            && node->retryAt > 0)
            _retrying->insert(node);
        else
            _retrying->remove(node);
    }
    _afterRows();
}

// The last step of both a rebuild and a partial update: it brings the estimates and the two timers
// in line with the model's rows, so the model must be up to date before the call.
void DownloadTreeView::_afterRows()
{
    const qint64 now = _clock();
    // Only the running downloads keep an estimate; the model found them while taking the rows.
    const QList<const DownloadNode*>& downloading = _model->downloadingNodes();
    // Estimates are keyed by node address, so those of nodes that stopped downloading or left the
    // list are dropped before new samples are taken.
    for (auto it = _etas.begin(); it != _etas.end();)
        it = downloading.contains(it.key()) ? std::next(it) : _etas.erase(it);
    for (const DownloadNode* node : downloading)
        _etas[node].sample(now, node->receivedBytes);
    // One timer drives both the chevrons and the bars of unknown size, and runs while either needs
    // it.
    if (_model->hasIndeterminateRows() || !_turns.isEmpty())
        _turnTimer->start();
    else
        _turnTimer->stop();
    if (_store.isRunning() && !_retrying) {
        _retrying.emplace();
        for (const DownloadNode* file : _store.visibleFiles()) {
            if (file->status == DownloadStatus::error && file->retryAt > 0)
                _retrying->insert(file);
        }
    }
    // While the store is running the block above has made sure the set exists, so it can be read
    // here; when it is not running, the set is not looked at.
    const bool retryPending = _store.isRunning() && !_retrying->isEmpty();
    // Started only when idle, since starting a running timer begins its second anew, and frequent
    // notifications would keep putting off the tick.
    if (!retryPending)
        _retryTimer->stop();
    else if (!_retryTimer->isActive())
        _retryTimer->start();
}

qint64 DownloadTreeView::_steadyMs()
{
    return nowMs();
}

void DownloadTreeView::animateChevrons()
{
    const qint64 now = nowMs();
    // A turn stays listed one 16 ms step past its end, leaving room for a frame at the final
    // position: at 160 ms it is still drawn, clamped to 1, and at 167 ms it is dropped.
    for (auto it = _turns.begin(); it != _turns.end();)
        it = now - it->startMs > kTurnMs + 16 ? _turns.erase(it) : std::next(it);
    // Repaints only what shows: the turning chevrons and running indeterminate bars.
    bool indeterminate = false;
    const QRect visible = _list->viewport()->rect();
    // A point over no row gives row -1, which becomes 0. Starting at the top visible row and
    // stopping below the viewport ties the cost to what is on screen, not to the length of the
    // list.
    const int first = std::max(0, _list->indexAt(QPoint(visible.center().x(), visible.top())).row());
    for (int i = first; i < _model->rowCount(); ++i) {
        const QModelIndex index = _model->index(i);
        const QRect r = _list->visualRect(index);
        if (r.bottom() < visible.top())
            continue;
        if (r.top() > visible.bottom())
            break;
        const DownloadNode* node = _model->row(i).node;
        const bool running = node->status == DownloadStatus::downloading && node->totalBytes <= 0;
        indeterminate = indeterminate || running;
        if (running || _turns.contains(node))
            _list->viewport()->update(r);
    }
    // Bars scrolled out of sight do not keep the timer going. hasIndeterminateRows counts them as
    // well, so the next store notification starts it again.
    if (_turns.isEmpty() && !indeterminate)
        _turnTimer->stop();
}

// Returning true ends an event here; otherwise the list or its viewport handles it as usual.
bool DownloadTreeView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _list) {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (_handleKey(static_cast<QKeyEvent*>(event)))
                return true;
            break;
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // Only focus that arrives by Tab turns the ring on, and the first row becomes current
            // if there was none, so the keyboard has a place to start. The event still goes on to
            // the list.
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
                _keyboardCursor = true;
                if (!_list->currentIndex().isValid() && _model->rowCount() > 0)
                    _list->selectionModel()->setCurrentIndex(_model->index(0), QItemSelectionModel::ClearAndSelect);
            }
            break;
        }
        case QEvent::ContextMenu: {
            // From the keyboard (the menu key): the menu of the current row, beside it.
            auto* menuEvent = static_cast<QContextMenuEvent*>(event);
            if (menuEvent->reason() == QContextMenuEvent::Keyboard) {
                const QModelIndex index = _list->currentIndex();
                if (index.isValid())
                    _showContextMenu(index.row(), _list->viewport()->mapToGlobal(_list->visualRect(index).center()));
                // Consumed even without a current row, when no menu opens.
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    if (watched == _list->viewport()) {
        switch (event->type()) {
        case QEvent::ContextMenu: {
            auto* menuEvent = static_cast<QContextMenuEvent*>(event);
            const QModelIndex index = _list->indexAt(menuEvent->pos());
            if (index.isValid()) {
                // A right click moves the current row as a left press does, and likewise takes the
                // ring away.
                _keyboardCursor = false;
                _list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
                _showContextMenu(index.row(), menuEvent->globalPos());
            }
            return true;
        }
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QModelIndex index = _list->indexAt(mouse->position().toPoint());
            if (mouse->button() == Qt::LeftButton && index.isValid()) {
                // A copy, so the row outlasts a replacement of the model's rows while the file is
                // being opened. Double clicks on folders and unfinished files pass on to the list.
                const FlatTreeRow row = _model->row(index.row());
                if (row.node->isFile() && isFinished(row.node->status)) {
                    _openFile(row);
                    return true;
                }
            }
            break;
        }
        case QEvent::ToolTip: {
            auto* help = static_cast<QHelpEvent*>(event);
            const QModelIndex index = _list->indexAt(help->pos());
            if (!index.isValid()) {
                QToolTip::hideText();
                return true;
            }
            // The row's rectangle bounds the tooltip: it goes away once the pointer leaves that
            // row.
            QToolTip::showText(help->globalPos(), toolTipText(_model->row(index.row())), _list->viewport(),
                               _list->visualRect(index));
            return true;
        }
        default:
            break;
        }
    }
    if (watched == _list->viewport()) {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Leave) {
            // The old position is kept so that both the row being left and the one being entered
            // are repainted. Leaving the viewport sets (-1, -1), and points over no row are
            // skipped. The event is not consumed.
            const QPoint old = _delegate->hoverPos;
            _delegate->hoverPos = event->type() == QEvent::MouseMove
                                      ? static_cast<QMouseEvent*>(event)->position().toPoint()
                                      : QPoint(-1, -1);
            for (const QPoint& at : {old, _delegate->hoverPos}) {
                const QModelIndex index = _list->indexAt(at);
                if (index.isValid())
                    _list->viewport()->update(_list->visualRect(index));
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool DownloadTreeView::_showsFocusRing(const QModelIndex& index) const
{
    // The delegate asks this for each row it paints. The ring goes away with the focus but comes
    // back with it, as _keyboardCursor is not cleared by losing focus here.
    return _keyboardCursor && _list->hasFocus() && index == _list->currentIndex();
}

// Hands out a copy, so an action may call the store, whose notification replaces the model's rows,
// and still use its row. Empty when no row is current.
std::optional<FlatTreeRow> DownloadTreeView::_currentRow() const
{
    const QModelIndex index = _list->currentIndex();
    if (!index.isValid() || index.row() >= _model->rowCount())
        return std::nullopt;
    return _model->row(index.row());
}
