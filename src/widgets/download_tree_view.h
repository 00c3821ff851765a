#pragma once

#include "state/download_store.h"
#include "utils/transfer_eta.h"
#include "widgets/download_tree_model.h"

#include <QHash>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class DownloadNode;
class DownloadTreeDelegate;
class QListView;
class QKeyEvent;

class QStackedLayout;
class QTimer;

// The download list of the home screen: one scrolling list of folder and file rows, or the
// empty-state message while the store holds no file. Redraws on every store notification: all
// rows when the tree's shape may have changed, otherwise only the rows of the changed nodes.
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
    QString toolTipText(FlatTreeRow row);

    // Labels of the context menu.
    static QString openLabel() { return QStringLiteral("باز کردن"); }
    static QString openFolderLabel(bool folder)
    {
        return folder ? QStringLiteral("باز کردن پوشه") : QStringLiteral("باز کردن پوشه‌ی فایل");
    }
    static QString copyLinkLabel(bool folder) { return folder ? QStringLiteral("کپی لینک‌ها") : QStringLiteral("کپی لینک"); }
    static QString pauseLabel() { return QStringLiteral("توقف این فایل"); }
    static QString resumeLabel() { return QStringLiteral("ادامه‌ی این فایل"); }
    static QString retryLabel() { return QStringLiteral("تلاش دوباره"); }
    static QString retryFailedLabel() { return QStringLiteral("تلاش دوباره برای ناموفق‌ها"); }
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
    void _onStoreChanged(const DownloadStore::Change& change);
    // What follows the rows on every notification: the estimates, the animation and retry timers.
    void _afterRows();
    // The row actions take their row by value, never a reference into the model: a store
    // operation they run notifies at once, and the redraw replaces the model's rows.
    void onRowTapped(FlatTreeRow row, bool onDeleteButton);
    void _toggleFolder(DownloadNode* folder);
    void animateChevrons();
    // Milliseconds on the steady clock that times the chevrons' turns.
    static qint64 _steadyMs();

    // Keyboard, pointer and menu actions on one row.
    bool _handleKey(QKeyEvent* event);
    void _showContextMenu(int row, const QPoint& globalPos);
    void _openFile(FlatTreeRow row);
    void _openFolder(FlatTreeRow row);
    void _copyLinks(FlatTreeRow row);
    // A copy of the keyboard's row, if there is one.
    std::optional<FlatTreeRow> _currentRow() const;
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
    // Repaints once a second while a failed row counts down to its retry.
    QTimer* _retryTimer = nullptr;
    std::function<bool(const QUrl&)> _urlOpener;
    std::function<qint64()> _clock;
    QHash<const DownloadNode*, TransferEta> _etas;
    // Shown files that failed and wait for their retry (counted down while a run goes); looked
    // for while a run goes, kept up from the changed nodes until the tree's shape changes.
    std::optional<QSet<const DownloadNode*>> _retrying;
    QPointer<QMenu> _menu;
    NodeRef _currentNode;
    // The current row's ring shows only while the keyboard moves through the list.
    bool _keyboardCursor = false;
};
