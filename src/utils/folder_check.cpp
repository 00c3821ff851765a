/*
 * Climbs from the given folder to the nearest path that exists and lets the platform's probe try
 * it.
 */
#include "utils/folder_check.h"

#include "platform/write_probe.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace FolderCheck {

int writeError(const QString& folder, QString* asked)
{
    if (folder.isEmpty())
        return ENOENT;
    QString dir = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The nearest existing ancestor is where the folder would be created.
    while (!QFileInfo::exists(dir)) {
        const QString up = QFileInfo(dir).absolutePath();
        // The root is its own parent; without this test the climb would never end there. `asked`
        // stays unset then.
        if (up == dir)
            return ENOENT;
        dir = up;
    }
    if (asked)
        *asked = dir;
    if (!QFileInfo(dir).isDir())
        return ENOTDIR;
    return Platform::probeFileCreation(dir);
}

} // namespace FolderCheck
