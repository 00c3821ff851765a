#include "utils/file_cleanup.h"

#include <QFile>
#include <QFileInfo>

void deleteDownloadFiles(const std::optional<QString>& savePath)
{
    if (!savePath)
        return;
    for (const QString& path : {*savePath, partialPathFor(*savePath)}) {
        const QFileInfo info(path);
        // A plain file only: never a folder, never recursive.
        if (info.exists() && !info.isDir())
            QFile::remove(path);
    }
}
