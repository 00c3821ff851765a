#include "utils/free_space.h"

#include "platform/volume_space.h"
#include "utils/utils_log.h"

#include <QFileInfo>

#include <limits>

std::optional<qint64> StorageFreeSpaceSource::bytesAvailable(const QString& path) const
{
    if (path.isEmpty())
        return std::nullopt;
    // The nearest folder that exists: a download's own folders may not be made yet.
    QString existing = QFileInfo(path).absoluteFilePath();
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            return std::nullopt;
        existing = parent;
    }
    return Platform::bytesAvailableOnVolume(existing);
}

FreeSpaceVerdict decideFreeSpace(std::optional<qint64> bytesToWrite, std::optional<qint64> bytesFree, qint64 reserve)
{
    FreeSpaceVerdict verdict;
    verdict.bytesFree = bytesFree;
    if (!bytesToWrite || *bytesToWrite < 0)
        return verdict;
    reserve = qMax<qint64>(reserve, 0);
    // An announced size so large that adding the reserve overflows fits no disk.
    const qint64 most = std::numeric_limits<qint64>::max();
    verdict.bytesNeeded = *bytesToWrite > most - reserve ? most : *bytesToWrite + reserve;
    if (bytesFree && *bytesFree < verdict.bytesNeeded)
        verdict.goOn = false;
    return verdict;
}

FreeSpaceVerdict checkFreeSpace(const FreeSpaceSource& source, const QString& path,
                                std::optional<qint64> bytesToWrite, qint64 reserve)
{
    // A size that cannot stop the file needs no look at the disk.
    if (!bytesToWrite || *bytesToWrite < 0)
        return decideFreeSpace(bytesToWrite, std::nullopt, reserve);
    const FreeSpaceVerdict verdict = decideFreeSpace(bytesToWrite, source.bytesAvailable(path), reserve);
    if (!verdict.goOn)
        qCDebug(lcUtils) << "Too little free space for" << path << "- needs" << verdict.bytesNeeded << "has"
                         << *verdict.bytesFree;
    return verdict;
}
