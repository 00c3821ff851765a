#include "utils/folder_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace FolderCheck {

int writeError(const QString& folder, QString* asked)
{
    if (folder.isEmpty())
        return ENOENT;
    QString dir = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The nearest existing ancestor is where the folder would be created.
    while (!QFileInfo::exists(dir)) {
        const QString up = QFileInfo(dir).absolutePath();
        if (up == dir)
            return ENOENT;
        dir = up;
    }
    if (asked)
        *asked = dir;
    if (!QFileInfo(dir).isDir())
        return ENOTDIR;
    QByteArray name = QFile::encodeName(dir + QStringLiteral("/.velmora-write-check-XXXXXX"));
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

} // namespace FolderCheck
