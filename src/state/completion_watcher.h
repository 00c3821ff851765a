#pragma once

#include "models/download_node.h"
#include "state/download_store.h"

#include <QHash>
#include <QObject>

#include <functional>

class DesktopNotifier;

// Tells the desktop when downloads finish: once when the last unfinished file of a course
// completes, and once when a run ends with every file finished (naming the count). Nothing is
// shown while the user is looking at the window; courses that finish meanwhile are not
// announced later. Watches the store's notifications; keeps only what it needs to see a change.
class CompletionWatcher final : public QObject
{
    Q_OBJECT

public:
    // `userIsLooking` answers whether the window is active and in front. `store` and `notifier`
    // must outlive the watcher.
    CompletionWatcher(DownloadStore& store, DesktopNotifier& notifier, std::function<bool()> userIsLooking,
                      QObject* parent = nullptr);

    // Told, when the user is looking at the window, that a run ended with every file finished
    // (with the count downloaded in it): the window says so itself. May be empty.
    std::function<void(int files)> onAllDoneInWindow;

    static QString courseTitle();
    static QString courseMessage(const QString& courseName);
    static QString allDoneTitle();
    static QString allDoneMessage(int files);

private:
    // A course's files summed up.
    struct Sum
    {
        int files = 0;
        int completed = 0;
        // Shown files (no subtitles), and those of them completed, as the counters count them.
        int shown = 0;
        int shownCompleted = 0;
        bool allFinished = true;
    };
    struct CourseState
    {
        NodeRef root;
        bool finished = false;
        int completed = 0;
        Sum sum;
    };

    void _onStoreChanged(const DownloadStore::Change& change);
    // `change` null: every course is summed up again; otherwise only the courses of its nodes.
    void _scan(const DownloadStore::Change* change = nullptr);
    static Sum _sumOf(const DownloadNode& node);

    DownloadStore& _store;
    DesktopNotifier& _notifier;
    std::function<bool()> _userIsLooking;
    QHash<const DownloadNode*, CourseState> _courses;
    bool _wasRunning = false;
    int _completedAtRunStart = 0;
    bool _courseAnnouncedInRun = false;
};
