#pragma once

// The tests' one way into the engine's internals (DownloadManager names it its friend).

#include "engine/curl_session.h"
#include "engine/download_manager.h"
#include "engine/part_file.h"
#include "engine/transfer_failure.h"

#include <QList>

#include <functional>
#include <utility>

class DownloadManagerTestAccess
{
public:
    // How the transfer thread makes a finished part durable (tests hold a sync open with it).
    static void setSyncData(DownloadManager& m, PartFile::SyncData sync) { m._session().setSyncData(std::move(sync)); }
    static std::function<bool(int)> sessionEnd(DownloadManager& m) { return m._session().endWaiter(); }
    static qsizetype cancelTokens(const DownloadManager& m) { return qsizetype(m._cancelTokens.size()); }
    static qsizetype speedTrackers(const DownloadManager& m) { return qsizetype(m._speedTrackers.size()); }
    static qsizetype activeUnits(const DownloadManager& m) { return m._activeUnits.size(); }
    // Feeds (bytes, time) samples to a fresh tracker that started at `start` bytes at time 0.
    static QList<qint64> speeds(qint64 start, const QList<std::pair<qint64, qint64>>& samples)
    {
        DownloadManager::SpeedTracker tracker(start, 0);
        QList<qint64> out;
        for (const auto& [bytes, time] : samples)
            out.append(tracker.update(bytes, time));
        return out;
    }
    // (retry, expired) for a failed reply.
    static std::pair<bool, bool> judgeReply(TransferFailure::Kind kind, int httpStatus)
    {
        const TransferFailure failure{.kind = kind, .httpStatus = httpStatus};
        return {failure.isRetried(), failure.isExpiredLink()};
    }
};
