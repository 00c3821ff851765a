#pragma once

// What the parts of DownloadManager share: its private records of transfers, units and clears.
// Included by the engine's own files only.

#include "engine/curl_session.h"
#include "engine/download_manager.h"
#include "engine/transfer_rules.h"
#include "utils/file_cleanup.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace engine_paths {

// Every file that a transfer of `savePath` writes: the target and its partial companion. A node
// named like another node's partial file shares a file with it.
inline QStringList writtenPaths(const QString& savePath)
{
    return {savePath, partialPathFor(savePath)};
}

} // namespace engine_paths

struct DownloadManager::CancelToken
{
    bool cancelled = false;
    QString reason;
    std::function<void()> abort;

    void cancel(const QString& why)
    {
        if (cancelled)
            return;
        cancelled = true;
        reason = why;
        if (abort)
            abort();
    }
};

// One file's transfer as this thread sees it. The transfer thread runs it from its start until
// it reports it done; the record stays until then, and its files stay held, even when the
// engine has already given it up.
struct DownloadManager::Transfer
{
    quint64 serial = 0;
    NodeRef node;
    QString id;
    QString target;
    QString partPath;
    std::shared_ptr<CancelToken> token;
    std::function<void()> done;
    // Set to end the transfer on the transfer thread at once, even inside a write.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // Closed by a clear that deletes the transfer's files: the transfer thread then neither
    // opens nor renames them.
    std::shared_ptr<FileGate> gate = std::make_shared<FileGate>();
    qint64 lastActivity = 0;
    // Of a file on several connections: when each connection last received something.
    std::map<quint64, qint64> connectionActivity;
    // As last reported: the speed limit holds the transfer back (of a file on several
    // connections: those of `heldConnections`). Time held does not count towards a stall.
    bool held = false;
    std::vector<quint64> heldConnections;
    TimerHandle watchdog;
    bool atSession = false; // the transfer thread has it and has not yet reported it done
    bool finishing = false; // complete and on disk, waiting for its final name
    // The names offered for it last (with the copy number each stands for, 1: the target), and
    // the copy number to offer next.
    std::vector<std::pair<int, QString>> offeredNames;
    int nextCopy = 2;
    bool ended = false;     // its end is reported (or it went quietly)
};

struct DownloadManager::UnitRun
{
    quint64 serial = 0;
    QString key;
    QList<NodeRef> nodes;
    int pending = 0;
};

// What one clearAndDelete deletes and forgets when its wait is over.
struct DownloadManager::ClearJob
{
    std::vector<std::optional<QString>> paths;
    std::vector<std::pair<QString, std::shared_ptr<CancelToken>>> cancelled;
    std::vector<quint64> stoppedRuns;
    std::function<void()> done;
};
