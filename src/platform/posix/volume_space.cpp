#include "platform/volume_space.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/statvfs.h>

namespace Platform {

std::optional<qint64> bytesAvailableOnVolume(const QString& existingPath)
{
    // Asked before every file: one statvfs, where QStorageInfo would read the mount table too.
    struct statvfs info {};
    int rc = 0;
    do {
        rc = ::statvfs(QFile::encodeName(existingPath).constData(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::nullopt;
    // The blocks an unprivileged user may still fill, as QStorageInfo::bytesAvailable() counts.
    const unsigned long long blockSize = info.f_frsize ? info.f_frsize : info.f_bsize;
    const unsigned long long available = static_cast<unsigned long long>(info.f_bavail) * blockSize;
    return qint64(std::min<unsigned long long>(available, std::numeric_limits<qint64>::max()));
}

} // namespace Platform
