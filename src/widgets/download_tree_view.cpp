#include "widgets/download_tree_view.h"

#include "models/download_node.h"
#include "services/course_url_parser.h"
#include "widgets/clear_confirm_dialog.h"
#include "widgets/tree_row.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVarLengthArray>
#include <QVBoxLayout>

namespace {

QStringView baseName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QStringView(name) : QStringView(name).left(dot);
}

struct SubtitleInFolder
{
    SubtitleBaseNames::Entry base;
    DownloadNode* node;
};

void walkFolderChildren(const DownloadNode& folder, int depth, QList<FlatTreeRow>& rows, SubtitleBaseNames& bases)
{
    if (!folder.isExpanded)
        return;
    // The folder's subtitles with their base names, worked out once for all its videos.
    QVarLengthArray<DownloadNode*, 64> subtitleNodes;
    bool anyVideo = false;
    for (const auto& child : folder.children) {
        if (child->type == NodeType::subtitle)
            subtitleNodes.append(child.get());
        anyVideo = anyVideo || child->type == NodeType::video;
    }
    QVarLengthArray<SubtitleInFolder, 64> subtitles;
    if (anyVideo) {
        for (DownloadNode* node : subtitleNodes)
            subtitles.append(SubtitleInFolder{bases.of(*node), node});
    }
    for (const auto& child : folder.children) {
        switch (child->type) {
        case NodeType::folder:
            rows.append(FlatTreeRow{child.get(), depth, false, {}});
            walkFolderChildren(*child, depth + 1, rows, bases);
            break;
        case NodeType::subtitle:
            break;
        case NodeType::video: {
            const QStringView base = baseName(child->name);
            const size_t hash = qHash(base);
            QList<DownloadNode*> matches;
            for (const SubtitleInFolder& subtitle : subtitles) {
                if (subtitle.base.hash == hash && subtitle.base.name == base)
                    matches.append(subtitle.node);
            }
            rows.append(FlatTreeRow{child.get(), depth, false, std::move(matches)});
            break;
        }
        case NodeType::other:
            rows.append(FlatTreeRow{child.get(), depth, false, {}});
            break;
        }
    }
}

} // namespace

const SubtitleBaseNames::Entry& SubtitleBaseNames::of(const DownloadNode& subtitle)
{
    ++_used;
    Entry& entry = _byNode[&subtitle];
    // The entry keeps its string alive, so an equal address means the very same string.
    if (entry.fileName.constData() != subtitle.name.constData() || entry.fileName.size() != subtitle.name.size()) {
        entry.fileName = subtitle.name;
        entry.name = CourseUrlParser::subtitleBaseName(subtitle.name);
        entry.hash = qHash(entry.name);
    }
    return entry;
}

void SubtitleBaseNames::trim()
{
    if (_byNode.size() > 2 * _used + 1024)
        _byNode.clear();
    _used = 0;
}

QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses, SubtitleBaseNames& bases, qsizetype expected)
{
    QList<FlatTreeRow> rows;
    rows.reserve(expected);
    for (const auto& root : courses) {
        rows.append(FlatTreeRow{root.get(), 0, true, {}});
        walkFolderChildren(*root, 1, rows, bases);
    }
    bases.trim();
    return rows;
}

QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses)
{
    SubtitleBaseNames bases;
    return flattenTree(courses, bases);
}

// ---------------------------------------------------------------------------------------------

DownloadTreeModel::DownloadTreeModel(QObject* parent) : QAbstractListModel(parent) {}

int DownloadTreeModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant DownloadTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const FlatTreeRow& row = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return accessibleText(row);
    case GapRole:
        return index.row() == 0 ? 0 : DownloadTreeView::_gapBefore(_rows, index.row());
    default:
        return {};
    }
}

QString DownloadTreeModel::accessibleText(const FlatTreeRow& row)
{
    const DownloadNode& node = *row.node;
    if (node.type == NodeType::folder) {
        QString mark = FolderRow::markText(node);
        if (mark.isEmpty())
            mark = node.aggregateStatus() == DownloadStatus::completed ? QStringLiteral("تکمیل شد")
                                                                       : QStringLiteral("از قبل موجود");
        return node.name + QStringLiteral(" — ") + mark;
    }
    QString text = node.name;
    for (const DownloadNode* subtitle : row.subtitles)
        text += u' ' + FileRow::tagText(*subtitle);
    return text + QStringLiteral(" — ") + FileRow::statusText(node).trimmed();
}

// A folder's files summed up for its mark, the same sums as DownloadNode::aggregateStatus and
// aggregateProgress; worked out for a whole course in one walk, each folder kept on the way.
struct DownloadTreeModel::FolderTally
{
    qsizetype files = 0;
    double progress = 0;
    bool error = false;
    bool allExisting = true;
    bool allFinished = true;
    bool downloading = false;
    bool paused = false;

    void addFile(const DownloadNode& f)
    {
        ++files;
        switch (f.status) {
        case DownloadStatus::error: error = true; break;
        case DownloadStatus::existing: break;
        case DownloadStatus::completed: allExisting = false; break;
        case DownloadStatus::downloading: allExisting = allFinished = false; downloading = true; break;
        case DownloadStatus::paused: allExisting = allFinished = false; paused = true; break;
        case DownloadStatus::queued: allExisting = allFinished = false; break;
        }
        if (isFinished(f.status))
            progress += 1.0;
        else if (f.status == DownloadStatus::downloading && f.totalBytes > 0)
            progress += std::clamp(double(f.receivedBytes) / double(f.totalBytes), 0.0, 1.0);
    }
    void add(const FolderTally& t)
    {
        files += t.files;
        progress += t.progress;
        error = error || t.error;
        allExisting = allExisting && t.allExisting;
        allFinished = allFinished && t.allFinished;
        downloading = downloading || t.downloading;
        paused = paused || t.paused;
    }
    DownloadStatus status() const
    {
        if (files == 0)
            return DownloadStatus::queued;
        if (error)
            return DownloadStatus::error;
        if (allExisting)
            return DownloadStatus::existing;
        if (allFinished)
            return DownloadStatus::completed;
        if (downloading)
            return DownloadStatus::downloading;
        if (paused)
            return DownloadStatus::paused;
        return DownloadStatus::queued;
    }

    static const FolderTally& of(const DownloadNode& folder, FolderTallies& tallies)
    {
        if (auto it = tallies.constFind(&folder); it != tallies.cend())
            return *it;
        FolderTally t;
        for (const auto& child : folder.children) {
            if (child->isFile())
                t.addFile(*child);
            else
                t.add(of(*child, tallies));
        }
        return *tallies.insert(&folder, t);
    }
};

DownloadTreeModel::Looks DownloadTreeModel::looks(const FlatTreeRow& row, FolderTallies& tallies)
{
    const DownloadNode& n = *row.node;
    Looks out;
    out.depth = qint16(row.depth);
    out.flags = quint8((row.isRoot ? 1 : 0) | (n.isExpanded ? 2 : 0) | (n.totalBytes >= 1 ? 4 : 0));
    if (n.type == NodeType::folder) {
        const FolderTally& t = FolderTally::of(n, tallies);
        out.status = quint8(t.status());
        // Finer than the percentage shown, so that every change of it counts.
        out.progress = t.files == 0 ? 0 : qint32(t.progress / double(t.files) * 10000);
        return out;
    }
    out.status = quint8(n.status);
    out.progress = qint32(std::clamp(n.progress, 0.0, 1.0) * 10000);
    out.speed = n.speed;
    // The same shape means the same subtitle nodes; only their states can differ. Three bits
    // each, so up to 21 tags are told apart exactly.
    for (const DownloadNode* subtitle : row.subtitles)
        out.subtitles = ((out.subtitles << 3) | (out.subtitles >> 61)) ^ quint64(subtitle->status);
    return out;
}

bool DownloadTreeModel::setRows(QList<FlatTreeRow> rows)
{
    bool sameShape = rows.size() == _rows.size();
    for (qsizetype i = 0; sameShape && i < rows.size(); ++i)
        sameShape = rows.at(i).node == _rows.at(i).node && rows.at(i).subtitles == _rows.at(i).subtitles;

    QList<Looks> looksNow;
    looksNow.reserve(rows.size());
    FolderTallies tallies;
    _indeterminate = false;
    for (const FlatTreeRow& row : rows) {
        looksNow.append(looks(row, tallies));
        const Looks& l = looksNow.constLast();
        _indeterminate = _indeterminate || (row.node->isFile() && l.status == quint8(DownloadStatus::downloading) && !(l.flags & 4));
    }

    if (!sameShape) {
        beginResetModel();
        _rows = std::move(rows);
        _looks = std::move(looksNow);
        endResetModel();
        return true;
    }
    _rows = std::move(rows);
    // One dataChanged per run of changed rows.
    int runStart = -1;
    for (int i = 0; i <= int(_rows.size()); ++i) {
        const bool changed = i < _rows.size() && looksNow.at(i) != _looks.at(i);
        if (changed && runStart < 0)
            runStart = i;
        if (!changed && runStart >= 0) {
            Q_EMIT dataChanged(index(runStart), index(i - 1), {Qt::DisplayRole, Qt::AccessibleTextRole});
            runStart = -1;
        }
    }
    _looks = std::move(looksNow);
    return false;
}

// ---------------------------------------------------------------------------------------------

class DownloadTreeDelegate final : public QStyledItemDelegate
{
public:
    DownloadTreeDelegate(DownloadTreeView* view, DownloadTreeModel* model)
        : QStyledItemDelegate(view), _view(view), _model(model) {}

    std::function<void(const FlatTreeRow&, bool onDeleteButton)> onTap;
    QPersistentModelIndex pressed;
    QPoint hoverPos{-1, -1};

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const FlatTreeRow& row = _model->row(index.row());
        const int height = row.node->type == NodeType::folder ? FolderRow::kHeight : FileRow::kHeight;
        return QSize(200, height + index.data(DownloadTreeModel::GapRole).toInt());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const FlatTreeRow& row = _model->row(index.row());
        const QRect rect = TreeRows::rowRect(option.rect, index.data(DownloadTreeModel::GapRole).toInt());
        RowPaintState state;
        state.direction = option.direction;
        state.hovered = rect.contains(hoverPos);
        state.deleteHovered = state.hovered && TreeRows::deleteButtonRect(rect, option.direction).contains(hoverPos);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (row.node->type == NodeType::folder) {
            state.chevronTurn = _view->chevronTurn(row.node);
            FolderRow(*row.node, row.depth, row.isRoot).paint(*painter, rect, _theme, state);
        } else {
            FileRow(*row.node, row.depth, row.subtitles).paint(*painter, rect, _theme, state);
        }
        painter->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
            return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QRect rect = TreeRows::rowRect(option.rect, index.data(DownloadTreeModel::GapRole).toInt());
        if (event->type() == QEvent::MouseButtonPress) {
            pressed = rect.contains(mouse->position().toPoint()) ? QPersistentModelIndex(index) : QPersistentModelIndex();
            return true;
        }
        const bool sameRow = pressed == index;
        pressed = QPersistentModelIndex();
        if (!sameRow || !rect.contains(mouse->position().toPoint()))
            return true;
        const bool onDelete = TreeRows::deleteButtonRect(rect, option.direction).contains(mouse->position().toPoint());
        if (onTap)
            onTap(_model->row(index.row()), onDelete);
        return true;
    }

private:
    DownloadTreeView* _view;
    DownloadTreeModel* _model;
    AppTheme _theme = AppTheme::dark();
};

// ---------------------------------------------------------------------------------------------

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
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    }
};

constexpr qint64 kTurnMs = 150;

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
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setFocusPolicy(Qt::NoFocus);
    _list->setMouseTracking(true);
    _list->setSpacing(0);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->viewport()->setAutoFillBackground(false);
    _list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    _model = new DownloadTreeModel(this);
    _delegate = new DownloadTreeDelegate(this, _model);
    _list->setModel(_model);
    _list->setItemDelegate(_delegate);
    _list->viewport()->installEventFilter(this);
    _delegate->onTap = [this](const FlatTreeRow& row, bool onDelete) { onRowTapped(row, onDelete); };
    _stack->addWidget(_emptyState);
    _stack->addWidget(_list);

    _turnTimer = new QTimer(this);
    _turnTimer->setInterval(16);
    connect(_turnTimer, &QTimer::timeout, this, &DownloadTreeView::animateChevrons);

    connect(&_store, &DownloadStore::changed, this, &DownloadTreeView::rebuild);
    rebuild();
}

DownloadTreeView::~DownloadTreeView() = default;

bool DownloadTreeView::showsEmptyState() const
{
    return _stack->currentWidget() == _emptyState;
}

int DownloadTreeView::_gapBefore(const QList<FlatTreeRow>& rows, int index)
{
    const FlatTreeRow& row = rows.at(index);
    if (row.isRoot)
        return 8;
    if (row.node->isFile() && rows.at(index - 1).node->isFile())
        return 2;
    return 4;
}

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
    if (_model->setRows(std::move(rows))) {
        _list->doItemsLayout();
        _list->verticalScrollBar()->setValue(scroll);
    }

    if (_model->hasIndeterminateRows() || !_turns.isEmpty())
        _turnTimer->start();
    else
        _turnTimer->stop();
}

void DownloadTreeView::onRowTapped(const FlatTreeRow& row, bool onDeleteButton)
{
    if (onDeleteButton) {
        // The video goes with its subtitles; a folder alone (the store takes its files along).
        QList<NodeRef> refs{row.node->ref()};
        for (DownloadNode* subtitle : row.subtitles)
            refs.append(subtitle->ref());
        QPointer<DownloadTreeView> self(this);
        DeleteItemConfirmDialog::ask(this, [self, refs](bool yes) {
            if (!yes || !self)
                return;
            QList<DownloadNode*> nodes;
            for (const NodeRef& ref : refs) {
                if (DownloadNode* node = ref.get())
                    nodes.append(node);
            }
            if (!nodes.isEmpty())
                self->_store.deleteNodes(nodes);
        });
        return;
    }
    if (row.node->type != NodeType::folder)
        return;
    const double from = chevronTurn(row.node);
    _store.toggleFolderExpanded(row.node);
    _turns.insert(row.node, Turn{from, row.node->isExpanded ? 1.0 : 0.0, nowMs()});
    _turnTimer->start();
}

void DownloadTreeView::animateChevrons()
{
    const qint64 now = nowMs();
    for (auto it = _turns.begin(); it != _turns.end();)
        it = now - it->startMs > kTurnMs + 16 ? _turns.erase(it) : std::next(it);
    // Repaints only what shows: the turning chevrons and running indeterminate bars.
    bool indeterminate = false;
    const QRect visible = _list->viewport()->rect();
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
    if (_turns.isEmpty() && !indeterminate)
        _turnTimer->stop();
}

bool DownloadTreeView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _list->viewport()) {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Leave) {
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
