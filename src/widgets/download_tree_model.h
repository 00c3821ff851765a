#pragma once

#include "widgets/download_tree_flatten.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>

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
    // Whether a row shows a download of unknown size (its bar runs back and forth).
    bool hasIndeterminateRows() const { return _indeterminate; }
    // The rows' nodes that are downloading, in row order.
    const QList<const DownloadNode*>& downloadingNodes() const { return _downloading; }

    // What a screen reader hears for a row: its visible texts.
    static QString accessibleText(const FlatTreeRow& row);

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

    QList<FlatTreeRow> _rows;
    QList<Looks> _looks;
    QList<const DownloadNode*> _downloading;
    bool _indeterminate = false;
};
