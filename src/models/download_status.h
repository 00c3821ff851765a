#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// Kind of a tree node. The queue file stores the value's name.
enum class NodeType { folder, video, subtitle, other };

// State of a file node. The queue file stores the value's name.
enum class DownloadStatus { queued, downloading, paused, completed, existing, error };

// State of the bottom bar's start/stop button.
enum class PrimaryButtonState { start, resume, stop };

QString nodeTypeName(NodeType type);
std::optional<NodeType> nodeTypeFromName(QStringView name);

QString downloadStatusName(DownloadStatus status);
std::optional<DownloadStatus> downloadStatusFromName(QStringView name);

// A file is finished when it needs no further transfer.
inline bool isFinished(DownloadStatus status)
{
    return status == DownloadStatus::completed || status == DownloadStatus::existing;
}
