/*
 * Deletes a download's finished file, its partial file and the record beside that.
 */
#include "utils/file_cleanup.h"

#include "utils/segment_record.h"

#include <QFile>
#include <QFileInfo>

void deleteDownloadFile(const QString& path)
{
    // QFileInfo follows links, so a link to a folder is left alone, as is a link whose target is
    // missing.
    const QFileInfo info(path);
    // A plain file only: never a folder, never recursive.
    if (info.exists() && !info.isDir())
        QFile::remove(path);
}

void deleteDownloadFiles(const std::optional<QString>& savePath)
{
    if (!savePath)
        return;
    deleteDownloadFile(*savePath);
    deletePartialFiles(*savePath);
}

void deletePartialFiles(const QString& savePath)
{
    const QString part = partialPathFor(savePath);
    deleteDownloadFile(part);
    deleteSegmentRecordBeside(part);
}
