#include "state/completion_watcher.h"

#include "platform/desktop_notifier.h"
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
    // One walk over the store's list of files (kept by the store between notifications): each
    // course's files summed up, and those of the whole list. It runs on every notification, so
    // it allocates nothing per file and looks up a file's course only where the folder changes.
    struct Sum
    {
        int files = 0;
        int completed = 0;
        bool allFinished = true;
    };
    const DownloadStore::Courses& courses = _store.courses();
    QHash<const DownloadNode*, Sum> sums;
    sums.reserve(qsizetype(courses.size()));
    for (const auto& root : courses)
        sums.insert(root.get(), Sum{});

    int completedFiles = 0; // shown files only, as the counters count them
    bool anyShown = false;
    bool allFinished = true;
    const DownloadNode* folder = nullptr;
    Sum* sum = nullptr;
    for (const DownloadNode* file : _store.allFiles()) {
        if (!sum || file->parent != folder) {
            folder = file->parent;
            const DownloadNode* root = file;
            while (root->parent)
                root = root->parent;
            const auto it = sums.find(root);
            sum = it != sums.end() ? &*it : nullptr;
            if (!sum)
                continue;
        }
        const bool finished = isFinished(file->status);
        const bool completed = file->status == DownloadStatus::completed;
        ++sum->files;
        sum->completed += completed ? 1 : 0;
        sum->allFinished = sum->allFinished && finished;
        allFinished = allFinished && finished;
        if (file->type != NodeType::subtitle) {
            anyShown = true;
            completedFiles += completed ? 1 : 0;
        }
    }
    allFinished = allFinished && anyShown;

    QHash<const DownloadNode*, _CourseState> now;
    now.reserve(qsizetype(courses.size()));
    QList<const DownloadNode*> newlyFinished;
    for (const auto& root : courses) {
        const Sum s = sums.value(root.get());
        const _CourseState state{root->ref(), s.files > 0 && s.allFinished, s.completed};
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
