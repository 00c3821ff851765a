#pragma once

// The scheduling's records: a queue unit while it runs, and what a clear does when its wait is
// over. Included by the engine's own files only.

#include "engine/download_manager.h"
#include "engine/transfer.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
