#include "widgets/download_tree_view.h"

#include "models/download_node.h"
#include "services/course_url_parser.h"
#include "utils/formatters.h"
#include "widgets/clear_confirm_dialog.h"
#include "widgets/tree_row.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QVarLengthArray>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QStringView baseName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QStringView(name) : QStringView(name).left(dot);
}

// A view of the cached base name: its characters stay put while the cache grows, and only this
// node's own lookup could replace them.
struct SubtitleInFolder
{
    size_t hash;
    QStringView name;
    DownloadNode* node;
};

// The subtitle lists of a folder's videos, in child order, matched by base name.
QList<QList<DownloadNode*>> matchSubtitles(const DownloadNode& folder, SubtitleBaseNames& bases)
{
    QVarLengthArray<SubtitleInFolder, 64> subtitles;
    for (const auto& child : folder.children) {
        if (child->type == NodeType::subtitle) {
            const SubtitleBaseNames::Entry& base = bases.of(*child);
            subtitles.append(SubtitleInFolder{base.hash, base.name, child.get()});
        }
    }
    QList<QList<DownloadNode*>> lists;
    for (const auto& child : folder.children) {
        if (child->type != NodeType::video)
            continue;
        QList<DownloadNode*> matches;
        if (!subtitles.isEmpty()) {
            const QStringView base = baseName(child->name);
            const size_t hash = qHash(base);
            for (const SubtitleInFolder& subtitle : subtitles) {
                if (subtitle.hash == hash && subtitle.name == base)
                    matches.append(subtitle.node);
            }
        }
        lists.append(std::move(matches));
    }
    return lists;
}

void walkFolderChildren(const DownloadNode& folder, int depth, QList<FlatTreeRow>& rows, SubtitleBaseNames& bases)
{
    if (!folder.isExpanded)
        return;
    bool anyVideo = false;
    for (const auto& child : folder.children)
        anyVideo = anyVideo || child->type == NodeType::video;
    // Worked out once for all its videos, and again only when the folder's files change. A
    // shared copy: the subfolders' walks below may move the cache's entries.
    QList<QList<DownloadNode*>> videoSubtitles;
    if (anyVideo) {
        const QList<QList<DownloadNode*>>* known = bases.videoSubtitlesOf(folder);
        videoSubtitles = known ? *known : bases.remember(folder, matchSubtitles(folder, bases));
    }
    qsizetype video = 0;
    for (const auto& child : folder.children) {
        switch (child->type) {
        case NodeType::folder:
            rows.append(FlatTreeRow{child.get(), depth, false, {}});
            walkFolderChildren(*child, depth + 1, rows, bases);
            break;
        case NodeType::subtitle:
            break;
        case NodeType::video:
            rows.append(FlatTreeRow{child.get(), depth, false, videoSubtitles.at(video++)});
            break;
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

const QList<QList<DownloadNode*>>* SubtitleBaseNames::videoSubtitlesOf(const DownloadNode& folder)
{
    ++_foldersUsed;
    const auto it = _byFolder.constFind(&folder);
    if (it == _byFolder.cend() || size_t(it->children.size()) != folder.children.size())
        return nullptr;
    // The kept names hold their strings, so an equal address means the very same string.
    for (size_t i = 0; i < folder.children.size(); ++i) {
        const FolderChild& kept = it->children.at(qsizetype(i));
        const DownloadNode& child = *folder.children[i];
        if (kept.node != &child || kept.type != child.type || kept.name.constData() != child.name.constData()
            || kept.name.size() != child.name.size())
            return nullptr;
    }
    return &it->videoSubtitles;
}

const QList<QList<DownloadNode*>>& SubtitleBaseNames::remember(const DownloadNode& folder,
                                                              QList<QList<DownloadNode*>> videoSubtitles)
{
    Folder& kept = _byFolder[&folder];
    kept.children.clear();
    kept.children.reserve(qsizetype(folder.children.size()));
    for (const auto& child : folder.children)
        kept.children.append(FolderChild{child.get(), child->name, child->type});
    kept.videoSubtitles = std::move(videoSubtitles);
    return kept.videoSubtitles;
}

void SubtitleBaseNames::trim()
{
    if (_byNode.size() > 2 * _used + 1024)
        _byNode.clear();
    if (_byFolder.size() > 2 * _foldersUsed + 64)
        _byFolder.clear();
    _used = 0;
    _foldersUsed = 0;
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

// A folder's files summed up for its mark, worked out for a whole course in one walk, each
// folder kept on the way.
struct DownloadTreeModel::FolderTally : FileTally
{
    static const FolderTally& of(const DownloadNode& folder, FolderTallies& tallies)
    {
        if (auto it = tallies.constFind(&folder); it != tallies.cend())
            return *it;
        FileTally t;
        for (const auto& child : folder.children) {
            if (child->isFile())
                t.addFile(*child);
            else
                t.add(of(*child, tallies));
        }
        return *tallies.insert(&folder, FolderTally{t});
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
        out.progress = qint32(t.averageProgress() * 10000);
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
    _downloading.clear();
    for (const FlatTreeRow& row : rows) {
        looksNow.append(looks(row, tallies));
        const Looks& l = looksNow.constLast();
        _indeterminate = _indeterminate || (row.node->isFile() && l.status == quint8(DownloadStatus::downloading) && !(l.flags & 4));
        if (row.node->status == DownloadStatus::downloading)
            _downloading.append(row.node);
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
        if (_view->_showsFocusRing(index)) {
            // The keyboard's place in the list, drawn over the row's rounded background.
            painter->setPen(QPen(_theme.accent, 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(rect).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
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
            // The pressed row becomes the keyboard's row (Delete, the menu), without a ring.
            _view->_keyboardCursor = false;
            _view->_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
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
constexpr qint64 kNoticeMs = 4000;

QString isolated(const QString& text)
{
    return QChar(0x2068) + text + QChar(0x2069);
}

// A folder's place on disk: the folder of one of its files, taken up as many levels as that
// file lies below the folder. Empty while no file below it has a path.
QString folderDirectory(const DownloadNode& folder)
{
    for (const DownloadNode* file : folder.allFiles()) {
        if (!file->savePath)
            continue;
        QString dir = QFileInfo(*file->savePath).absolutePath();
        for (const DownloadNode* p = file->parent; p && p != &folder; p = p->parent)
            dir = QFileInfo(dir).absolutePath();
        return dir;
    }
    return QString();
}

// The folder a row's menu opens: a file's folder, or the folder itself.
QString rowDirectory(const FlatTreeRow& row)
{
    if (row.node->type == NodeType::folder)
        return folderDirectory(*row.node);
    return row.node->savePath ? QFileInfo(*row.node->savePath).absolutePath() : QString();
}

bool canOpenFile(const DownloadNode& node)
{
    return node.isFile() && isFinished(node.status) && node.savePath && QFileInfo(*node.savePath).isFile();
}

bool canOpenFolder(const FlatTreeRow& row)
{
    const QString dir = rowDirectory(row);
    return !dir.isEmpty() && QFileInfo(dir).isDir();
}

// A file's link, or the links of every file below a folder, one a line.
QStringList rowLinks(const FlatTreeRow& row)
{
    QStringList links;
    for (const DownloadNode* file : row.node->isFile() ? QList<DownloadNode*>{row.node} : row.node->allFiles()) {
        if (file->url)
            links.append(*file->url);
    }
    return links;
}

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
    // One current row for the keyboard; the delegate draws no selection of its own.
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setFocusPolicy(Qt::StrongFocus);
    _list->setAccessibleDescription(QStringLiteral("جابه‌جایی با کلیدهای جهت، باز و بسته کردن پوشه با Space یا Enter، "
                                                   "حذف با Delete، منوی ردیف با کلید منو"));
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
    _list->installEventFilter(this);
    _urlOpener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    _clock = [] { return nowMs(); };
    _delegate->onTap = [this](const FlatTreeRow& row, bool onDelete) { onRowTapped(row, onDelete); };
    _stack->addWidget(_emptyState);
    _stack->addWidget(_list);
    connect(_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        _currentNode = index.isValid() ? _model->row(index.row()).node->ref() : NodeRef();
    });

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
    // The old rows may point at nodes that are gone: only the reference taken when the row
    // became current knows.
    const QModelIndex current = _list->currentIndex();
    const NodeRef currentNode = _currentNode;
    if (_model->setRows(std::move(rows))) {
        _list->doItemsLayout();
        // The keyboard's row stays on its node; when that node is gone, on the row that took
        // its place.
        if (current.isValid()) {
            int keep = -1;
            if (const DownloadNode* node = currentNode.get()) {
                for (int i = 0; keep < 0 && i < _model->rowCount(); ++i)
                    keep = _model->row(i).node == node ? i : -1;
            }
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

    const qint64 now = _clock();
    // Only the running downloads keep an estimate; the model found them while taking the rows.
    const QList<const DownloadNode*>& downloading = _model->downloadingNodes();
    for (auto it = _etas.begin(); it != _etas.end();)
        it = downloading.contains(it.key()) ? std::next(it) : _etas.erase(it);
    for (const DownloadNode* node : downloading)
        _etas[node].sample(now, node->receivedBytes);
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
    if (watched == _list) {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (_handleKey(static_cast<QKeyEvent*>(event)))
                return true;
            break;
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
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
                const FlatTreeRow& row = _model->row(index.row());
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
    return _keyboardCursor && _list->hasFocus() && index == _list->currentIndex();
}

const FlatTreeRow* DownloadTreeView::_currentRow() const
{
    const QModelIndex index = _list->currentIndex();
    return index.isValid() && index.row() < _model->rowCount() ? &_model->row(index.row()) : nullptr;
}

bool DownloadTreeView::_handleKey(QKeyEvent* event)
{
    const FlatTreeRow* row = _currentRow();
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        // The list moves the current row; from now on it shows.
        _keyboardCursor = true;
        _list->viewport()->update();
        return false;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->modifiers() & ~Qt::KeypadModifier)
            return false;
        if (row) {
            _keyboardCursor = true;
            if (row->node->type == NodeType::folder)
                onRowTapped(*row, false);
            else if (event->key() != Qt::Key_Space && isFinished(row->node->status))
                _openFile(*row);
        }
        return true;
    case Qt::Key_Delete:
        if (row && !event->modifiers())
            onRowTapped(*row, true);
        return true;
    default:
        break;
    }
    if (event->matches(QKeySequence::Copy)) {
        if (row)
            _copyLinks(*row);
        return true;
    }
    return false;
}

void DownloadTreeView::_showContextMenu(int index, const QPoint& globalPos)
{
    if (_menu)
        _menu->close();
    const FlatTreeRow row = _model->row(index);
    const NodeRef node = row.node->ref();
    QList<NodeRef> subtitles;
    for (const DownloadNode* subtitle : row.subtitles)
        subtitles.append(subtitle->ref());
    const bool folder = row.node->type == NodeType::folder;

    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(QStringLiteral("کارهای ردیف ") + row.node->name);
    // The row is looked up again when an action runs: the tree may have changed meanwhile.
    const auto withRow = [this, node, subtitles](auto action) {
        return [this, node, subtitles, action] {
            DownloadNode* n = node.get();
            if (!n)
                return;
            FlatTreeRow again{n, 0, n->parent == nullptr, {}};
            for (const NodeRef& ref : subtitles) {
                if (DownloadNode* s = ref.get())
                    again.subtitles.append(s);
            }
            action(again);
        };
    };
    // The keys that do the same from the list, named as the keys read ("\t" puts them in the
    // menu's shortcut column; QAction's own shortcut would be shown in translated key names).
    const auto add = [this, menu](const QString& label, const QKeySequence& keys, auto action) {
        QAction* added = menu->addAction(keys.isEmpty() ? label
                                                        : label + u'\t' + keys.toString(QKeySequence::PortableText));
        connect(added, &QAction::triggered, this, action);
        return added;
    };
    QAction* open = add(openLabel(), QKeySequence(Qt::Key_Enter), withRow([this](const FlatTreeRow& r) { _openFile(r); }));
    open->setEnabled(canOpenFile(*row.node));
    QAction* openFolder = add(openFolderLabel(folder), {}, withRow([this](const FlatTreeRow& r) { _openFolder(r); }));
    openFolder->setEnabled(canOpenFolder(row));
    QAction* copy = add(copyLinkLabel(folder), QKeySequence(Qt::CTRL | Qt::Key_C),
                        withRow([this](const FlatTreeRow& r) { _copyLinks(r); }));
    copy->setEnabled(!rowLinks(row).isEmpty());
    menu->addSeparator();
    add(deleteLabel(), QKeySequence(Qt::Key_Delete), withRow([this](const FlatTreeRow& r) { onRowTapped(r, true); }));
    const AppTheme theme = AppTheme::dark();
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 10px; padding: 6px; }"
                                       "QMenu::item { color: %3; padding: 7px 14px; border-radius: 6px; }"
                                       "QMenu::item:selected { background: %2; }"
                                       "QMenu::item:disabled { color: %4; }"
                                       "QMenu::separator { height: 1px; background: %2; margin: 4px 6px; }")
                            .arg(theme.raisedSurface.name(), theme.border.name(), theme.text.name(),
                                 theme.disabledText.name()));
    menu->setFont(theme.font(13));
    _menu = menu;
    menu->popup(globalPos);
}

void DownloadTreeView::_openFile(const FlatTreeRow& row)
{
    const DownloadNode& node = *row.node;
    if (!node.savePath || !QFileInfo(*node.savePath).isFile()) {
        Q_EMIT noticeRequested(QStringLiteral("فایل روی دستگاه پیدا نشد"));
        return;
    }
    if (!_urlOpener(QUrl::fromLocalFile(*node.savePath)))
        Q_EMIT noticeRequested(QStringLiteral("باز کردن فایل ممکن نشد"));
}

void DownloadTreeView::_openFolder(const FlatTreeRow& row)
{
    const QString dir = rowDirectory(row);
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        Q_EMIT noticeRequested(QStringLiteral("پوشه روی دستگاه پیدا نشد"));
        return;
    }
    if (!_urlOpener(QUrl::fromLocalFile(dir)))
        Q_EMIT noticeRequested(QStringLiteral("باز کردن پوشه ممکن نشد"));
}

void DownloadTreeView::_copyLinks(const FlatTreeRow& row)
{
    const QStringList links = rowLinks(row);
    if (links.isEmpty())
        return;
    // One link a line: the import reads it back as it is.
    QGuiApplication::clipboard()->setText(links.join(u'\n'));
    Q_EMIT noticeRequested(links.size() == 1 ? QStringLiteral("لینک کپی شد")
                                             : QString::number(links.size()) + QStringLiteral(" لینک کپی شد"));
}

QString DownloadTreeView::toolTipText(const FlatTreeRow& row)
{
    const DownloadNode& node = *row.node;
    QStringList lines;
    const QString path = node.isFile() ? node.savePath.value_or(QString()) : folderDirectory(node);
    if (!path.isEmpty())
        lines.append(QStringLiteral("مسیر: ") + isolated(QDir::toNativeSeparators(path)));
    qint64 received = 0;
    qint64 total = 0;
    bool sizeKnown = true;
    for (const DownloadNode* file : node.isFile() ? QList<DownloadNode*>{row.node} : node.allFiles()) {
        received += file->receivedBytes;
        total += file->totalBytes;
        sizeKnown = sizeKnown && file->totalBytes > 0;
    }
    QString bytes = QStringLiteral("دریافت‌شده: ") + isolated(Formatters::bytes(received));
    bytes += sizeKnown ? QStringLiteral(" از ") + isolated(Formatters::bytes(total)) : QStringLiteral(" (حجم کل نامشخص)");
    lines.append(bytes);
    if (node.status == DownloadStatus::downloading && node.isFile()) {
        const auto it = _etas.find(&node);
        if (it != _etas.end()) {
            // Pointing at a stalled download moves the average too.
            it->sample(_clock(), node.receivedBytes);
            if (const std::optional<qint64> left = it->secondsLeft(node.receivedBytes, node.totalBytes))
                lines.append(QStringLiteral("زمان باقی‌مانده: ") + Formatters::timeLeft(left));
        }
    }
    return lines.join(u'\n');
}
