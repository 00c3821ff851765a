#pragma once

#include <functional>
#include <optional>

#include "widgets/download_tree_flatten.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>

class DownloadNode;

// The flattened tree as a list model. Besides the rows' visible text it answers the row's
// FlatTreeRow and the empty space to leave above it.
class DownloadTreeModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { RowRole = Qt::UserRole + 1, GapRole };

    explicit DownloadTreeModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Valid only until the next setRows, which every store notification brings: an action
    // that calls the store takes a copy first.
    const FlatTreeRow& row(int index) const { return _rows.at(index); }
    const QList<FlatTreeRow>& rows() const { return _rows; }

    // Takes a fresh flattening: the same shape updates only the rows whose looks changed (in
    // contiguous batches); another shape resets the model. Returns true on a reset.
    bool setRows(QList<FlatTreeRow> rows);
    // With the rows' shape unchanged, only fields of `nodes` changed: updates the rows that show
    // them (a subtitle's on its video's row) and their folders' rows.
    void updateNodes(const QSet<const DownloadNode*>& nodes);
    // Whether a row shows a download of unknown size (its bar runs back and forth).
    bool hasIndeterminateRows() const { return _indeterminate; }
    // The rows' nodes that are downloading, in row order.
    const QList<const DownloadNode*>& downloadingNodes() const { return _downloading; }

    // What a screen reader hears for a row: its visible texts.
    static QString accessibleText(const FlatTreeRow& row, std::optional<qint64> retryInMs = std::nullopt);
    // When a failed file's retry comes (ms from now), for its accessible text; set by the view.
    std::function<std::optional<qint64>(const DownloadNode&)> retryIn;

private:
    // Everything a row draws, to compare one redraw with the next.
    struct Looks
    {
        qint64 speed = 0;
        quint64 subtitles = 0;
        qint32 progress = 0;
        qint16 depth = 0;
        quint8 status = 0;
        quint8 flags = 0;
        bool operator==(const Looks&) const = default;
    };
    struct FolderTally;
    using FolderTallies = QHash<const DownloadNode*, FolderTally>;
    static Looks looks(const FlatTreeRow& row, FolderTallies& tallies);

    void _noteDownloading(int row);

    QList<FlatTreeRow> _rows;
    QList<Looks> _looks;
    // The row of each shown node (and of each subtitle: its video's), worked out on the first
    // update after a reset.
    QHash<const DownloadNode*, int> _rowOf;
    QList<const DownloadNode*> _downloading;
    bool _indeterminate = false;
};
