#include "utils/free_space.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/statvfs.h>
#endif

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
#ifdef Q_OS_UNIX
    // Asked before every file: one statvfs, where QStorageInfo would read the mount table too.
    struct statvfs info {};
    int rc = 0;
    do {
        rc = ::statvfs(QFile::encodeName(existing).constData(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::nullopt;
    // The blocks an unprivileged user may still fill, as QStorageInfo::bytesAvailable() counts.
    const unsigned long long blockSize = info.f_frsize ? info.f_frsize : info.f_bsize;
    const unsigned long long available = static_cast<unsigned long long>(info.f_bavail) * blockSize;
    return qint64(std::min<unsigned long long>(available, std::numeric_limits<qint64>::max()));
#else
    const QStorageInfo storage(existing);
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    if (available < 0)
        return std::nullopt;
    return available;
#endif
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
    return decideFreeSpace(bytesToWrite, source.bytesAvailable(path), reserve);
}
