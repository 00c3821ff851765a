// The rows as a list model, and what tells one redraw of a row from the next.

#include "widgets/download_tree_model.h"

#include "models/download_node.h"
#include "widgets/download_tree_view.h"
#include "widgets/tree_row.h"

#include <algorithm>

DownloadTreeModel::DownloadTreeModel(QObject* parent) : QAbstractListModel(parent) {}

int DownloadTreeModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows hang under the invalid root index, and a row has no children.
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
        // The retry time is asked for only on files, and only once the view has set retryIn;
        // otherwise the text is built without it.
        return accessibleText(row, retryIn && row.node->isFile() ? retryIn(*row.node) : std::nullopt);
    case GapRole:
        // Row 0 is answered here because _gapBefore looks at the row before the one it is given.
        return index.row() == 0 ? 0 : DownloadTreeView::_gapBefore(_rows, index.row());
    default:
        return {};
    }
}

QString DownloadTreeModel::accessibleText(const FlatTreeRow& row, std::optional<qint64> retryInMs)
{
    const DownloadNode& node = *row.node;
    if (node.type == NodeType::folder) {
        QString mark = FolderRow::markText(node);
        // A folder with no mark to show still gets a spoken status, chosen by its aggregate
        // status.
        if (mark.isEmpty())
            mark = node.aggregateStatus() == DownloadStatus::completed ? QStringLiteral("تکمیل شد")
                                                                       : QStringLiteral("از قبل موجود");
        return node.name + QStringLiteral(" — ") + mark;
    }
    QString text = node.name;
    for (const DownloadNode* subtitle : row.subtitles)
        text += u' ' + FileRow::tagText(*subtitle);
    return text + QStringLiteral(" — ") + FileRow::statusText(node, retryInMs).trimmed();
}

// A folder's files summed up for its mark, worked out for a whole course in one walk, each
// folder kept on the way.
struct DownloadTreeModel::FolderTally : FileTally
{
    // Returns a reference into the hash, which a later insertion may move. The loop therefore adds
    // each subfolder's tally at once, and this folder's own goes in only after the loop.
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
    // Bit 1 is a root, 2 an open folder, 4 a known size; an open root without a size gives 3.
    // setRows reads bit 4 again to find the indeterminate bars.
    out.flags = quint8((row.isRoot ? 1 : 0) | (n.isExpanded ? 2 : 0) | (n.totalBytes >= 1 ? 4 : 0));
    if (n.type == NodeType::folder) {
        const FolderTally& t = FolderTally::of(n, tallies);
        out.status = quint8(t.status());
        // Finer than the percentage shown, so that every change of it counts.
        out.progress = qint32(t.averageProgress() * 10000);
        return out;
    }
    out.status = quint8(n.status);
    // Steps of one ten-thousandth: 0.45678 becomes 4567, and a move to 0.45679 leaves the row's
    // looks equal, so progress alone causes no repaint there.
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
    // Shape means the same nodes in the same order with the same subtitle lists. Depth is left to
    // the looks.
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
        // Row numbers hold only for one shape. Emptying the hash makes the next updateNodes build
        // it again, while an update of the same shape can keep it.
        _rowOf.clear();
        beginResetModel();
        _rows = std::move(rows);
        _looks = std::move(looksNow);
        endResetModel();
        return true;
    }
    _rows = std::move(rows);
    // One dataChanged per run of changed rows.
    int runStart = -1;
    // Runs one step past the last row so that a run reaching the end is closed too: with four
    // rows, of which 2 and 3 changed, i = 4 emits 2 to 3.
    for (int i = 0; i <= int(_rows.size()); ++i) {
        const bool changed = i < _rows.size() && looksNow.at(i) != _looks.at(i);
        if (changed && runStart < 0)
            runStart = i;
        if (!changed && runStart >= 0) {
            Q_EMIT dataChanged(index(runStart), index(i - 1), {Qt::DisplayRole, Qt::AccessibleTextRole});
            runStart = -1;
        }
    }
    // Replaced only after the loop, which compares against the previous looks.
    _looks = std::move(looksNow);
    return false;
}

void DownloadTreeModel::updateNodes(const QSet<const DownloadNode*>& nodes)
{
    if (_rowOf.isEmpty() && !_rows.isEmpty()) {
        _rowOf.reserve(_rows.size() * 2);
        for (int i = 0; i < int(_rows.size()); ++i) {
            _rowOf.insert(_rows.at(i).node, i);
            for (const DownloadNode* subtitle : _rows.at(i).subtitles)
                _rowOf.insert(subtitle, i);
        }
    }
    // The rows to look at again: each node's own, and those of the folders above it, whose
    // marks sum up their files.
    QList<int> touched;
    for (const DownloadNode* node : nodes) {
        // A file inside a closed folder has no row, but the climb still reaches the folders above
        // it that do.
        for (const DownloadNode* n = node; n; n = n->parent) {
            if (const auto it = _rowOf.constFind(n); it != _rowOf.cend())
                touched.append(*it);
        }
    }
    // Several files can touch the same folder row. Sorting and removing duplicates examines each
    // row once and leaves the ascending order that the batches below rely on.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

    // Lives for this one call: nested folders share their sums, and the next update starts from
    // fresh ones.
    FolderTallies tallies;
    QList<int> changed;
    for (const int i : std::as_const(touched)) {
        const Looks now = looks(_rows.at(i), tallies);
        // Comes before the comparison, so the list of downloads is brought up to date even for a
        // row whose looks are equal.
        _noteDownloading(i);
        if (now == _looks.at(i))
            continue;
        _looks[i] = now;
        changed.append(i);
    }
    // Worked out from the whole list of downloads, since the last one of unknown size may just
    // have ended or learned its size.
    _indeterminate = false;
    for (const DownloadNode* node : std::as_const(_downloading))
        _indeterminate = _indeterminate || (node->isFile() && node->totalBytes < 1);
    // One dataChanged per run of changed rows.
    for (qsizetype start = 0; start < changed.size();) {
        qsizetype end = start;
        // Changed rows 3, 4 and 7 give two signals, 3 to 4 and 7 alone.
        while (end + 1 < changed.size() && changed.at(end + 1) == changed.at(end) + 1)
            ++end;
        Q_EMIT dataChanged(index(changed.at(start)), index(changed.at(end)), {Qt::DisplayRole, Qt::AccessibleTextRole});
        start = end + 1;
    }
}

void DownloadTreeModel::_noteDownloading(int row)
{
    // The list stays in row order: each entry's row is found through _rowOf.
    const DownloadNode* node = _rows.at(row).node;
    const bool downloading = node->status == DownloadStatus::downloading;
    // Needs _rowOf filled, which updateNodes sees to first. The search goes by row and not by
    // status, so it holds while other nodes' changes are still to be noted. With rows 2 and 9
    // listed, row 5 goes in between them.
    const auto at = std::lower_bound(_downloading.begin(), _downloading.end(), row,
                                     [this](const DownloadNode* n, int r) { return _rowOf.value(n) < r; });
    const bool listed = at != _downloading.end() && *at == node;
    if (downloading && !listed)
        _downloading.insert(at, node);
    else if (!downloading && listed)
        _downloading.erase(at);
}
