#pragma once

// The engine, a fault-injecting server, a folder to download into and a tree of file nodes,
// shared by the engine's tests. Queue units are whatever the test puts into `units`; a test's
// own harness adds what it watches (the changes, a disk, a certificate) on top of this one.

#include "engine/download_manager.h"
#include "support/fault_http_server.h"
#include "support/manual_time_source.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

struct EngineHarness
{
    // At most `limit` units at once, on the hand-moved clock `time`, or on `clock` (the real one,
    // say) when given.
    explicit EngineHarness(qint64 limit = 2, TimeSource* clock = nullptr)
    {
        manager = std::make_unique<DownloadManager>(
            limit, [this](DownloadNode& n) { if (onChanged) onChanged(n); }, [this] { ++drained; },
            clock ? *clock : time);
        manager->buildQueueUnits = [this] { ++unitBuilds; return units; };
        manager->onExpiredLink = [this](DownloadNode& n) { expired.append(n.id); };
    }

    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    DownloadNode* add(const QString& name, std::optional<QString> url, std::optional<QString> savePath,
                      NodeType type = NodeType::other, DownloadStatus status = DownloadStatus::queued)
    {
        return root.appendChild(std::make_unique<DownloadNode>(
            QString::number(nextId++), name, type,
            DownloadNode::Options{.url = std::move(url), .savePath = std::move(savePath), .status = status}));
    }

    QString part(const DownloadNode* node) const { return *node->savePath + QStringLiteral(".part"); }

    ManualTimeSource time;
    FaultHttpServer server;
    QTemporaryDir dir;
    DownloadNode root{QStringLiteral("r"), QStringLiteral("course"), NodeType::folder};
    QList<QueueUnit> units;
    std::unique_ptr<DownloadManager> manager;
    // Called on every change the engine reports of a node.
    std::function<void(DownloadNode&)> onChanged;
    int nextId = 0;
    int drained = 0;
    int unitBuilds = 0;
    QStringList expired;
};
