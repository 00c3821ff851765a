/*
 * Opens the folder read-only and syncs its descriptor, repeating the sync when a signal interrupts
 * it.
 */
#include "platform/folder_sync.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

bool syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR)
        rc = ::fsync(fd);
    ::close(fd);
    return rc == 0;
}
