/*
 * Names the user, and makes or checks a folder that only this user may enter. Making one ends with
 * the same check that callers can run alone.
 */
#include "platform/runtime_folder.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

QString userName()
{
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty())
        name = QString::number(::getuid());
    return name;
}

bool isPrivateFolder(const QString& path)
{
    struct stat info = {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString makePrivateFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // An entry that already exists passes here; the lstat below decides whether it is a directory
    // of ours.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    // Mode 0750 leaves 050 under the mask and is narrowed; 0500 leaves 0 and stays as it is.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return {};
    return isPrivateFolder(folder) ? folder : QString();
}

} // namespace Platform
