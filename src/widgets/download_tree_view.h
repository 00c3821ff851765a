#pragma once

#include "state/download_store.h"
#include "utils/transfer_eta.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class DownloadNode;
class DownloadTreeDelegate;
class QListView;
class QKeyEvent;

class QStackedLayout;
class QTimer;

// One entry of the flattened tree: the node a row shows, its depth (0 for a course root) and,
// for a video, the subtitle files attached to it. The nodes belong to the store.
struct FlatTreeRow
{
    DownloadNode* node = nullptr;
    int depth = 0;
    bool isRoot = false;
    QList<DownloadNode*> subtitles;
};

// The rows of the tree in display order: each course root, each folder and file inside an open
// folder; subtitles get no row of their own but ride on the video with their base name.
QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses);

// Base names of subtitle files, kept from one flattening to the next. An entry holds the name it
// was worked out from and counts only while the node still has that very string; a node created
// later at the same address therefore never reads a stale entry.
class SubtitleBaseNames
{
public:
    struct Entry
    {
        QString fileName;
        QString name;
        size_t hash = 0;
    };
    const Entry& of(const DownloadNode& subtitle);
    // The subtitle lists of a folder's videos, in child order, as remembered for it; null unless
    // its children are still the same nodes, in the same order, with the very same name strings.
    // Unchanged folders thus hand out the same lists, which the model compares by address.
    const QList<QList<DownloadNode*>>* videoSubtitlesOf(const DownloadNode& folder);
    const QList<QList<DownloadNode*>>& remember(const DownloadNode& folder,
                                                QList<QList<DownloadNode*>> videoSubtitles);
    // After a flattening: forgets everything once entries of departed nodes have piled up.
    void trim();

private:
    struct FolderChild
    {
        const DownloadNode* node = nullptr;
        QString name;
        NodeType type{};
    };
    struct Folder
    {
        QList<FolderChild> children;
        QList<QList<DownloadNode*>> videoSubtitles;
    };
    QHash<const DownloadNode*, Entry> _byNode;
    QHash<const DownloadNode*, Folder> _byFolder;
    qsizetype _used = 0;
    qsizetype _foldersUsed = 0;
};

// The same, with the base names kept in `bases` and room for `expected` rows.
QList<FlatTreeRow> flattenTree(const DownloadStore::Courses& courses, SubtitleBaseNames& bases,
                               qsizetype expected = 0);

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

// The download list of the home screen: one scrolling list of folder and file rows, or the
// empty-state message while the store holds no file. Redraws on every store notification.
class DownloadTreeView final : public QWidget
{
    Q_OBJECT

public:
    explicit DownloadTreeView(DownloadStore& store, QWidget* parent = nullptr);
    ~DownloadTreeView() override;

    QListView* listView() const { return _list; }
    DownloadTreeModel* model() const { return _model; }
    bool showsEmptyState() const;

    // The chevron's turn of a folder row, 0 (closed) to 1 (open), following its animation.
    double chevronTurn(const DownloadNode* folder) const;

    // Opens a file or folder with the desktop's default application; true on success.
    // QDesktopServices unless replaced.
    void setUrlOpener(std::function<bool(const QUrl&)> opener) { _urlOpener = std::move(opener); }
    // Milliseconds on a steady clock, for the time left of running downloads.
    void setClock(std::function<qint64()> clock) { _clock = std::move(clock); }

    // The context menu on screen, or null.
    QMenu* contextMenu() const { return _menu; }
    // A row's tooltip: save path, bytes received of the total and, once the speed has settled,
    // the time left of a running download.
    QString toolTipText(const FlatTreeRow& row);

    // Labels of the context menu.
    static QString openLabel() { return QStringLiteral("باز کردن"); }
    static QString openFolderLabel(bool folder)
    {
        return folder ? QStringLiteral("باز کردن پوشه") : QStringLiteral("باز کردن پوشه‌ی فایل");
    }
    static QString copyLinkLabel(bool folder) { return folder ? QStringLiteral("کپی لینک‌ها") : QStringLiteral("کپی لینک"); }
    static QString deleteLabel() { return QStringLiteral("حذف"); }

Q_SIGNALS:
    // A short notice for the screen to show (opening a file failed, a link was copied).
    void noticeRequested(const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DownloadTreeModel;
    friend class DownloadTreeDelegate;
    // Empty space in pixels above row `index` (1 or more) of `rows`.
    static int _gapBefore(const QList<FlatTreeRow>& rows, int index);

    void rebuild();
    void onRowTapped(const FlatTreeRow& row, bool onDeleteButton);
    void animateChevrons();

    // Keyboard, pointer and menu actions on one row.
    bool _handleKey(QKeyEvent* event);
    void _showContextMenu(int row, const QPoint& globalPos);
    void _openFile(const FlatTreeRow& row);
    void _openFolder(const FlatTreeRow& row);
    void _copyLinks(const FlatTreeRow& row);
    const FlatTreeRow* _currentRow() const;
    bool _showsFocusRing(const QModelIndex& index) const;

    struct Turn
    {
        double from = 0;
        double to = 0;
        qint64 startMs = 0;
    };

    DownloadStore& _store;
    QStackedLayout* _stack = nullptr;
    QWidget* _emptyState = nullptr;
    QListView* _list = nullptr;
    DownloadTreeModel* _model = nullptr;
    DownloadTreeDelegate* _delegate = nullptr;
    QHash<const DownloadNode*, Turn> _turns;
    SubtitleBaseNames _subtitleBases;
    QTimer* _turnTimer = nullptr;
    std::function<bool(const QUrl&)> _urlOpener;
    std::function<qint64()> _clock;
    QHash<const DownloadNode*, TransferEta> _etas;
    QPointer<QMenu> _menu;
    NodeRef _currentNode;
    // The current row's ring shows only while the keyboard moves through the list.
    bool _keyboardCursor = false;
};
