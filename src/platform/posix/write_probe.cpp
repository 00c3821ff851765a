/*
 * Tests a folder by really creating a file in it, so the file system itself gives the answer.
 */
#include "platform/write_probe.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace Platform {

int probeFileCreation(const QString& folder)
{
    // Kept in a variable because mkstemp writes the unique name over the X's, and unlink needs it.
    QByteArray name = QFile::encodeName(folder + QStringLiteral("/.velmora-write-check-XXXXXX"));
    int fd = -1;
    do {
        fd = ::mkstemp(name.data());
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno != 0 ? errno : EACCES;
    ::close(fd);
    ::unlink(name.constData());
    return 0;
}

} // namespace Platform
