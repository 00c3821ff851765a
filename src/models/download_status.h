#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// Kind of a tree node. The queue file stores the value's name.
enum class NodeType { folder, video, subtitle, other };

// State of a file node. The queue file stores the value's name.
enum class DownloadStatus { queued, downloading, paused, completed, existing, error };

// Why a file's last transfer failed, as the row and its tooltip tell it. Display state only: the
// queue file does not keep it, and a file that starts again loses it.
enum class FailureReason {
    none,              // no failure, or one from before the program started
    unreachable,       // the connection was refused
    hostNotFound,      // the server's name does not resolve
    connectionLost,    // the connection broke or the body ended early
    timedOut,          // nothing arrived for too long
    notFound,          // HTTP 404
    serverError,       // HTTP 5xx
    httpError,         // another status the engine does not take
    linkExpired,       // HTTP 403 or 410
    folderNotWritable, // the file's folder cannot be created or written
    diskFull,          // no space left
    notEnoughSpace,    // the disk has less room than the file announced (the file is paused)
    fileError,         // another failure of the file system
    certificate,       // the server's certificate is not trusted
    secureConnection,  // the secure connection could not be set up
    redirectRefused,   // a redirect away from https, or too many of them
    badLink,           // the node has no usable link
    badAnswer,         // an answer that cannot be placed in the file
    unreadableEncoding, // an answer compressed in a way that cannot be undone, or damaged
};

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
