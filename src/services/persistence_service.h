#pragma once

#include "models/app_settings.h"
#include "models/download_node.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

// The content of the queue file as loaded.
struct PersistedState
{
    std::vector<std::unique_ptr<DownloadNode>> courses;
    std::optional<QString> downloadRoot;
    std::optional<qint64> maxConcurrent;
    // The user's settings; the defaults when the file has none.
    AppSettings settings;
    // The settings' keys whose values could not be read (and were taken as their defaults).
    QStringList unreadableSettings;
};

// Keeps the download list, the download folder and the concurrency limit in the queue file
// "velmora_queue.json" of the application-data folder. Loading and saving never fail: a file
// that cannot be read yields nothing (and is moved aside, see load), and a save that cannot be
// written is dropped silently, leaving the previous file as it was.
//
// Reading, serialising and writing run on one worker thread in request order, so two saves
// never interleave and a load sees every save requested before it.
class PersistenceService
{
public:
    // A detached, flat copy of a tree taken on the caller's thread: the nodes in pre-order, each
    // with the number of its direct children. The strings are implicitly shared with the tree,
    // so taking it costs little and later changes to the tree do not affect it.
    struct Snapshot
    {
        struct Record
        {
            QString id;
            QString name;
            NodeType type = NodeType::other;
            std::optional<QString> url;
            std::optional<QString> savePath;
            DownloadStatus status = DownloadStatus::queued;
            bool isExpanded = false;
            qsizetype childCount = 0;
            std::optional<QString> validator;
        };
        std::vector<Record> records;
        qsizetype rootCount = 0;
        std::optional<QString> downloadRoot;
        qint64 maxConcurrent = 0;
        AppSettings settings;
    };

    // A load under way; see load and takeLoaded.
    struct PendingLoad;

    PersistenceService() = delete;

    // Reads the queue file on the worker and calls `done` on the caller's thread with the state,
    // or with nothing when the file is missing, blank or unreadable. An unreadable file is first
    // renamed "velmora_queue.unreadable-<UTC time as yyyy-MM-ddTHHmmss>Z.json" beside it, so
    // that the next save cannot replace it; the newest three such copies are kept, and one line
    // on standard error says where it went. `done` is never called once `context` is
    // destroyed, nor once the state was taken with takeLoaded. Call it from `context`'s thread.
    static std::shared_ptr<PendingLoad> load(QObject* context,
                                             std::function<void(std::optional<PersistedState>)> done);

    // Waits at most `timeoutMs` for the load to end, without an event loop (at exit). When it
    // has ended and its state was not delivered yet: true, the state in `state`, and the load's
    // `done` is never called. Otherwise false and nothing changes.
    static bool takeLoaded(PendingLoad& load, int timeoutMs, std::optional<PersistedState>& state);
    // Gives up on the load: it stops reading as soon as it can, leaves the file as it is, and
    // delivers nothing.
    static void abandon(PendingLoad& load);

    // Asks for the state to be written; returns at once. The tree is copied before returning.
    static void save(const std::vector<std::unique_ptr<DownloadNode>>& courses,
                     const std::optional<QString>& downloadRoot, qint64 maxConcurrent,
                     const AppSettings& settings = {});

    // Blocks until every save and load requested so far has finished.
    static void waitForPendingSaves();

    // Number of saves after which the file held the state asked for (written, or found there
    // already: a save of the state the file holds, unchanged since it was written or read, is
    // not written again), and of those that were dropped because writing failed, since the
    // process started.
    static quint64 writtenSaveCount();
    static quint64 failedSaveCount();

    // The synchronous steps behind load and save, for any path. loadFile only reads.
    static std::optional<PersistedState> loadFile(const QString& path);
    static Snapshot takeSnapshot(const std::vector<std::unique_ptr<DownloadNode>>& courses,
                                 const std::optional<QString>& downloadRoot, qint64 maxConcurrent,
                                 const AppSettings& settings = {});
    // The compact JSON text of a snapshot; empty when it cannot be built.
    static QByteArray serialize(const Snapshot& snapshot);
    // Replaces the file at `path` with the snapshot's text; on failure the old file stays.
    static bool writeFile(const QString& path, const Snapshot& snapshot);

private:
    // The queue file's path, resolved (and its folder created) on first use and then kept;
    // nothing when the folder cannot be resolved, in which case the next call tries again.
    static std::optional<QString> _getFile();
};
