/*
 * Compares the course list at each store notification with what the previous scan recorded, and
 * turns the differences into notices. A scan sums up the files of the courses, picks those that
 * went from unfinished to finished, then detects whether a run started or ended since the last
 * scan. That record is updated before any notice is decided, so a transition is seen by one scan
 * only. The outcome is a message through the notifier, a call to the window's own callback, or
 * silence.
 */
#include "state/completion_watcher.h"

#include "platform/desktop_notifier.h"
#include "state/download_store.h"

CompletionWatcher::CompletionWatcher(DownloadStore& store, DesktopNotifier& notifier,
                                     std::function<bool()> userIsLooking, QObject* parent)
    : QObject(parent), _store(store), _notifier(notifier), _userIsLooking(std::move(userIsLooking))
{
    connect(&_store, &DownloadStore::changed, this, &CompletionWatcher::_onStoreChanged);
    // Records the starting state: with no earlier record, no course can count as newly finished
    // here.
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

void CompletionWatcher::_onStoreChanged(const DownloadStore::Change& change)
{
    // After a shape change the change names no nodes, so every course is summed again.
    _scan(change.shape ? nullptr : &change);
}

CompletionWatcher::Sum CompletionWatcher::_sumOf(const DownloadNode& node)
{
    // A folder without files keeps allFinished true, which is why the scan also asks for files >
    // 0.
    Sum sum;
    if (node.isFile()) {
        const bool completed = node.status == DownloadStatus::completed;
        sum.files = 1;
        sum.completed = completed ? 1 : 0;
        sum.allFinished = isFinished(node.status);
        if (node.type != NodeType::subtitle) {
            sum.shown = 1;
            sum.shownCompleted = sum.completed;
        }
        return sum;
    }
    for (const auto& child : node.children) {
        const Sum s = _sumOf(*child);
        sum.files += s.files;
        sum.completed += s.completed;
        sum.shown += s.shown;
        sum.shownCompleted += s.shownCompleted;
        sum.allFinished = sum.allFinished && s.allFinished;
    }
    return sum;
}

void CompletionWatcher::_scan(const DownloadStore::Change* change)
{
    // Each course's files summed up, and those of the whole list. It runs on every
    // notification: when only some nodes changed, the other courses keep their sums from the
    // last one.
    const DownloadStore::Courses& courses = _store.courses();
    // Changed nodes are traced up to their roots, so several files of one course cost one new sum.
    QSet<const DownloadNode*> touched;
    if (change) {
        for (const DownloadNode* node : change->nodes) {
            const DownloadNode* root = node;
            while (root->parent)
                root = root->parent;
            touched.insert(root);
        }
    }
    QHash<const DownloadNode*, Sum> sums;
    sums.reserve(qsizetype(courses.size()));
    int completedFiles = 0; // shown files only, as the counters count them
    bool anyShown = false;
    bool allFinished = true;
    for (const auto& root : courses) {
        const auto before = _courses.constFind(root.get());
        // An equal address is not enough, since a new root may reuse that of a deleted one; the
        // stored reference must lead to this root too.
        const bool known = change && !touched.contains(root.get()) && before != _courses.cend()
                           && before->root.get() == root.get();
        const Sum s = known ? before->sum : _sumOf(*root);
        sums.insert(root.get(), s);
        completedFiles += s.shownCompleted;
        anyShown = anyShown || s.shown > 0;
        allFinished = allFinished && s.allFinished;
    }
    // An empty list, or one with subtitles only, does not count as all finished.
    allFinished = allFinished && anyShown;

    QHash<const DownloadNode*, CourseState> now;
    now.reserve(qsizetype(courses.size()));
    QList<const DownloadNode*> newlyFinished;
    for (const auto& root : courses) {
        const Sum s = sums.value(root.get());
        const CourseState state{root->ref(), s.files > 0 && s.allFinished, s.completed, s};
        // A course seen unfinished before, finished now because a download completed (not
        // because its unfinished files were deleted). A course seen for the first time, such
        // as one restored or imported with every file on disk, is only recorded.
        const auto before = _courses.constFind(root.get());
        // With 2 of 3 files completed, completing the third gives 3 > 2 and counts; deleting it
        // leaves 2 and does not.
        if (before != _courses.cend() && before->root.get() == root.get() && !before->finished && state.finished
            && state.completed > before->completed)
            newlyFinished.append(root.get());
        now.insert(root.get(), state);
    }
    // Stored before the returns below, so a course that finishes while the user looks is not found
    // again later.
    _courses = std::move(now);

    const bool running = _store.isRunning();
    const bool runStarted = running && !_wasRunning;
    const bool runEnded = !running && _wasRunning;
    _wasRunning = running;
    if (runStarted) {
        // With 5 files completed at the start and 8 at the end, the run is credited with 3.
        _completedAtRunStart = completedFiles;
        _courseAnnouncedInRun = false;
    }

    const int downloadedInRun = completedFiles - _completedAtRunStart;
    // Without a callback the user counts as not looking.
    if (_userIsLooking && _userIsLooking()) {
        if (runEnded && allFinished && downloadedInRun > 0 && onAllDoneInWindow)
            onAllDoneInWindow(downloadedInRun);
        return;
    }

    // Exactly one course finishing at the end gets its own notice instead. With none finishing
    // now, the general notice comes only if this run announced no course, as when they finished
    // while the user was looking.
    const bool runDoneNotice = runEnded && allFinished && downloadedInRun > 0
                               && (newlyFinished.size() > 1 || (newlyFinished.isEmpty() && !_courseAnnouncedInRun));
    if (runDoneNotice) {
        // Several courses finishing at the end of a run make one notice, not a burst.
        _notifier.notify(allDoneTitle(), allDoneMessage(downloadedInRun));
        return;
    }
    for (const DownloadNode* course : newlyFinished) {
        _notifier.notify(courseTitle(), courseMessage(course->name));
        // Keeps the end of the run from repeating this news.
        _courseAnnouncedInRun = true;
    }
}
