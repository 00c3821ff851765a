// Files steered one by one (pause, resume, retry now), the check that a run can write where its
// files go, and the bytes that partial files already hold when the list is loaded.

#include "state/download_store.h"

#include "utils/segment_record.h"

#include "utils/file_cleanup.h"
#include "utils/folder_check.h"
#include "utils/formatters.h"
#include "utils/thread_handoff.h"

#include <QFileInfo>
#include <QPointer>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Above this many partial files the sizes are read off the window's thread.
constexpr qsizetype kPartSizesInline = 200;

} // namespace

QString DownloadStore::folderNotWritableNotice(const QString& folder)
{
    return QStringLiteral("در پوشه‌ی «") + Formatters::displayPath(folder)
           + QStringLiteral("» نمی‌توان نوشت؛ مسیر دانلود دیگری انتخاب کنید");
}

QString DownloadStore::diskSpaceNotice(const QString& folder, qint64 bytesNeeded)
{
    // The size reads left to right inside the right-to-left line, as the rows show sizes.
    const QString needed = bytesNeeded > 0
        ? QStringLiteral(" دست‌کم ") + QChar(0x2066) + Formatters::bytes(bytesNeeded) + QChar(0x2069)
              + QStringLiteral(" فضای آزاد لازم است.")
        : QStringLiteral(" فضای آزاد بیشتری لازم است.");
    return QStringLiteral("فضای دیسک کافی نیست\nبرای ادامه‌ی دانلود در پوشه‌ی «") + Formatters::displayPath(folder)
           + u'»' + needed
           + QStringLiteral(" فایل‌هایی که جا نشدند متوقف شدند؛ پس از آزاد کردن فضا دوباره شروع کنید.");
}

QSet<QString> DownloadStore::_failUnwritable(const QList<DownloadNode*>& files)
{
    QSet<QString> failed;
    // Each folder is asked once; files of one folder share the answer.
    struct Answer
    {
        int error = 0;
        QString asked;
    };
    QHash<QString, Answer> byFolder;
    QString named;
    for (DownloadNode* file : files) {
        if (!file->savePath || isFinished(file->status) || file->status == DownloadStatus::downloading)
            continue;
        const QString folder = QFileInfo(*file->savePath).absolutePath();
        auto it = byFolder.find(folder);
        if (it == byFolder.end()) {
            Answer answer;
            answer.error = FolderCheck::writeError(folder, &answer.asked);
            it = byFolder.insert(folder, answer);
        }
        if (it->error == 0)
            continue;
        failed.insert(file->id);
        if (named.isEmpty()) {
            // The folder that refused: the download folder when it lies at or above it.
            const QString root = _downloadRoot.value_or(QString());
            named = !root.isEmpty() && (root == it->asked || root.startsWith(it->asked + u'/')) ? root : it->asked;
        }
        file->status = DownloadStatus::error;
        file->failure = FailureReason::folderNotWritable;
        file->failureDetail = QString::fromLocal8Bit(std::strerror(it->error));
        file->retryAt = 0;
        file->speed = 0;
        _onNodeChanged(*file);
    }
    if (!named.isEmpty() && onNotice)
        onNotice(folderNotWritableNotice(named));
    return failed;
}

void DownloadStore::pauseFiles(const QList<DownloadNode*>& files)
{
    if (_disposed)
        return;
    for (DownloadNode* file : files) {
        if (!file->isFile() || isFinished(file->status))
            continue;
        _manager->startPolicy().pause(file->id);
        _manager->pauseNode(file);
    }
    notifyListeners();
    _schedulePersist(true);
}

void DownloadStore::resumeFiles(const QList<DownloadNode*>& files)
{
    if (_disposed)
        return;
    QList<DownloadNode*> wanted;
    for (DownloadNode* file : files) {
        if (file->isFile() && !isFinished(file->status) && file->status != DownloadStatus::downloading)
            wanted.append(file);
    }
    if (wanted.isEmpty())
        return;
    QList<QString> ids;
    for (const DownloadNode* file : wanted)
        ids.append(file->id);
    _manager->startPolicy().resume(ids, isRunning());
    const QSet<QString> unwritable = _failUnwritable(wanted);
    _manager->startPolicy().keepOutUnwritable(unwritable);
    // Resolved again for each: a start or a pass may change the tree's files meanwhile.
    QList<NodeRef> refs;
    for (DownloadNode* file : wanted) {
        if (!unwritable.contains(file->id))
            refs.append(file->ref());
    }
    for (const NodeRef& ref : refs) {
        if (DownloadNode* file = ref.get())
            _manager->retryNode(file);
    }
    notifyListeners();
}

void DownloadStore::_readPartSizes()
{
    struct Entry
    {
        NodeRef node;
        QString part;
    };
    std::vector<Entry> entries;
    for (DownloadNode* file : allFiles()) {
        if (file->savePath && !isFinished(file->status) && file->receivedBytes == 0)
            entries.push_back({file->ref(), partialPathFor(*file->savePath)});
    }
    if (entries.empty())
        return;
    const auto apply = [](const std::vector<Entry>& read, const std::vector<qint64>& sizes) {
        bool any = false;
        for (std::size_t i = 0; i < read.size(); ++i) {
            DownloadNode* node = read[i].node.get();
            // A transfer that began meanwhile knows better.
            if (!node || sizes[i] <= 0 || node->status == DownloadStatus::downloading || node->receivedBytes != 0)
                continue;
            node->receivedBytes = sizes[i];
            if (node->totalBytes > 0)
                node->progress = std::min(1.0, double(sizes[i]) / double(node->totalBytes));
            any = true;
        }
        return any;
    };
    const auto sizesOf = [](const std::vector<QString>& parts) {
        std::vector<qint64> sizes;
        sizes.reserve(parts.size());
        for (const QString& part : parts) {
            // A part fetched on several connections has holes: what its record lists counts.
            const QFileInfo info(part);
            sizes.push_back(info.isFile() ? recordedBytesBeside(part).value_or(info.size()) : 0);
        }
        return sizes;
    };
    std::vector<QString> parts;
    parts.reserve(entries.size());
    for (const Entry& e : entries)
        parts.push_back(e.part);
    if (qsizetype(entries.size()) <= kPartSizesInline) {
        apply(entries, sizesOf(parts));
        return;
    }
    // A long list: the file system is asked off the window's thread, the nodes set on it. The
    // watcher goes with the store, and with it the answer. The sizes come back through a slot of
    // their own under a lock of the program's, not in the future's result: a store that is
    // destroyed while the task ends frees nothing the task is still writing.
    struct Answer
    {
        std::mutex lock;
        std::vector<qint64> sizes;
    };
    auto shared = std::make_shared<std::vector<Entry>>(std::move(entries));
    auto answer = std::make_shared<Answer>();
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, shared, answer, apply] {
        watcher->deleteLater();
        std::vector<qint64> sizes;
        {
            const std::lock_guard guard(answer->lock);
            sizes = std::move(answer->sizes);
        }
        if (!_disposed && sizes.size() == shared->size() && apply(*shared, sizes))
            notifyListeners();
    });
    watcher->setFuture(QtConcurrent::run(handedOver([sizesOf, answer, parts = std::move(parts)] {
        std::vector<qint64> sizes = sizesOf(parts);
        const std::lock_guard guard(answer->lock);
        answer->sizes = std::move(sizes);
    })));
}
