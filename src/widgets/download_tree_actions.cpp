// The download list's actions on one row: a tap (open or close a folder, the delete button),
// the keys, the context menu, opening a file or its folder, copying links, and the tooltip.

#include "widgets/download_tree_view.h"

#include "models/download_node.h"
#include "utils/formatters.h"
#include "utils/runnable_files.h"
#include "widgets/clear_confirm_dialog.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QTimer>

namespace {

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

} // namespace

void DownloadTreeView::onRowTapped(FlatTreeRow row, bool onDeleteButton)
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
    if (row.node->type == NodeType::folder)
        _toggleFolder(row.node);
}

void DownloadTreeView::_toggleFolder(DownloadNode* folder)
{
    const double from = chevronTurn(folder);
    // Notifies at once: the rows are flattened again before this returns.
    _store.toggleFolderExpanded(folder);
    _turns.insert(folder, Turn{from, folder->isExpanded ? 1.0 : 0.0, _steadyMs()});
    _turnTimer->start();
}

bool DownloadTreeView::_handleKey(QKeyEvent* event)
{
    const std::optional<FlatTreeRow> row = _currentRow();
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

void DownloadTreeView::_openFile(FlatTreeRow row)
{
    const DownloadNode& node = *row.node;
    if (!node.savePath || !QFileInfo(*node.savePath).isFile()) {
        Q_EMIT noticeRequested(QStringLiteral("فایل روی دستگاه پیدا نشد"));
        return;
    }
    // A program, a script or a desktop entry would run, not open: its folder is shown instead.
    if (RunnableFiles::runsWhenOpened(*node.savePath)) {
        if (_urlOpener(QUrl::fromLocalFile(QFileInfo(*node.savePath).absolutePath())))
            Q_EMIT noticeRequested(QStringLiteral("این فایل اجرا می‌شود؛ پوشه‌اش باز شد"));
        else
            Q_EMIT noticeRequested(QStringLiteral("باز کردن پوشه ممکن نشد"));
        return;
    }
    if (!_urlOpener(QUrl::fromLocalFile(*node.savePath)))
        Q_EMIT noticeRequested(QStringLiteral("باز کردن فایل ممکن نشد"));
}

void DownloadTreeView::_openFolder(FlatTreeRow row)
{
    const QString dir = rowDirectory(row);
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        Q_EMIT noticeRequested(QStringLiteral("پوشه روی دستگاه پیدا نشد"));
        return;
    }
    if (!_urlOpener(QUrl::fromLocalFile(dir)))
        Q_EMIT noticeRequested(QStringLiteral("باز کردن پوشه ممکن نشد"));
}

void DownloadTreeView::_copyLinks(FlatTreeRow row)
{
    const QStringList links = rowLinks(row);
    if (links.isEmpty())
        return;
    // One link a line: the import reads it back as it is.
    QGuiApplication::clipboard()->setText(links.join(u'\n'));
    Q_EMIT noticeRequested(links.size() == 1 ? QStringLiteral("لینک کپی شد")
                                             : QString::number(links.size()) + QStringLiteral(" لینک کپی شد"));
}

QString DownloadTreeView::toolTipText(FlatTreeRow row)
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
