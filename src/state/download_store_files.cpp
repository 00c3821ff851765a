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

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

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
        _manager->failFile(file, FailureReason::folderNotWritable, QString::fromLocal8Bit(std::strerror(it->error)));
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
    // Measured on the engine's disk worker, written into the nodes by the engine.
    _manager->takeInPartSizes(allFiles(), [this](bool changed) {
        if (!_disposed && changed)
            notifyListeners();
    });
}
