#pragma once

// What the parts of DownloadManager share besides their records (transfer.h, scheduler.h).
// Included by the engine's own files only.

#include "engine/download_manager.h"
#include "utils/file_cleanup.h"

namespace engine_paths {

// Every file that a transfer of `savePath` writes: the target and its partial companion. A node
// named like another node's partial file shares a file with it.
inline QStringList writtenPaths(const QString& savePath)
{
    return {savePath, partialPathFor(savePath)};
}

} // namespace engine_paths
