#include "state/completion_watcher.h"

#include "state/desktop_notifier.h"
#include "state/download_store.h"

CompletionWatcher::CompletionWatcher(DownloadStore& store, DesktopNotifier& notifier,
                                     std::function<bool()> userIsLooking, QObject* parent)
    : QObject(parent), _store(store), _notifier(notifier), _userIsLooking(std::move(userIsLooking))
{
    connect(&_store, &DownloadStore::changed, this, &CompletionWatcher::_scan);
    _scan();
}

QString CompletionWatcher::courseTitle()
{
    return QStringLiteral("دانلود دوره تمام شد");
}

QString CompletionWatcher::courseMessage(const QString& courseName)
{
    return QStringLiteral("همه‌ی فایل‌های دوره‌ی «") + courseName + QStringLiteral("» دانلود شدند.");
}

QString CompletionWatcher::allDoneTitle()
{
    return QStringLiteral("همه‌ی دانلودها تمام شد");
}

QString CompletionWatcher::allDoneMessage(int files)
{
    return QString::number(files) + QStringLiteral(" فایل دانلود شد.");
}

void CompletionWatcher::_scan()
{
    QHash<const DownloadNode*, _CourseState> now;
    QList<const DownloadNode*> newlyFinished;
    for (const auto& root : _store.courses()) {
        const QList<DownloadNode*> files = root->allFiles();
        _CourseState state{root->ref(), !files.isEmpty(), 0};
        for (const DownloadNode* file : files) {
            state.finished = state.finished && isFinished(file->status);
            state.completed += file->status == DownloadStatus::completed ? 1 : 0;
        }
        // A course seen unfinished before, finished now because a download completed (not
        // because its unfinished files were deleted). A course seen for the first time, such
        // as one restored or imported with every file on disk, is only recorded.
        const auto before = _courses.constFind(root.get());
        if (before != _courses.cend() && before->root.get() == root.get() && !before->finished && state.finished
            && state.completed > before->completed)
            newlyFinished.append(root.get());
        now.insert(root.get(), state);
    }
    _courses = std::move(now);

    const bool running = _store.isRunning();
    int completedFiles = 0;
    bool allFinished = !_store.visibleFiles().isEmpty();
    for (const DownloadNode* file : _store.visibleFiles()) {
        completedFiles += file->status == DownloadStatus::completed ? 1 : 0;
        allFinished = allFinished && isFinished(file->status);
    }
    for (const DownloadNode* file : _store.allFiles())
        allFinished = allFinished && isFinished(file->status);

    const bool runStarted = running && !_wasRunning;
    const bool runEnded = !running && _wasRunning;
    _wasRunning = running;
    if (runStarted) {
        _completedAtRunStart = completedFiles;
        _courseAnnouncedInRun = false;
    }

    const int downloadedInRun = completedFiles - _completedAtRunStart;
    if (_userIsLooking && _userIsLooking()) {
        if (runEnded && allFinished && downloadedInRun > 0 && onAllDoneInWindow)
            onAllDoneInWindow(downloadedInRun);
        return;
    }

    const bool runDoneNotice = runEnded && allFinished && downloadedInRun > 0
                               && (newlyFinished.size() > 1 || (newlyFinished.isEmpty() && !_courseAnnouncedInRun));
    if (runDoneNotice) {
        // Several courses finishing at the end of a run make one notice, not a burst.
        _notifier.notify(allDoneTitle(), allDoneMessage(downloadedInRun));
        return;
    }
    for (const DownloadNode* course : newlyFinished) {
        _notifier.notify(courseTitle(), courseMessage(course->name));
        _courseAnnouncedInRun = true;
    }
}
