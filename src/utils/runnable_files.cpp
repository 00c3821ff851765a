#include "utils/runnable_files.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>

namespace {

// Every type below, and every type that inherits one of them, runs when opened. Scripts of the
// common languages inherit "application/x-executable" in the shared MIME database.
const char* const runnableTypes[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-desktop",
    "application/x-shellscript",
    "application/x-csh",
    "application/x-perl",
    "application/x-ruby",
    "text/x-python",
    "text/x-python3",
    "application/x-java-archive",
    "application/x-java",
    "application/x-java-jnlp-file",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-ms-dos-executable",
    "application/x-ms-ne-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-bat",
    "text/vbscript",
    "application/x-mswinurl",
    "text/x-ms-regedit",
};

// Names that Windows runs when they are opened, of types the shared MIME database does not know.
const char* const windowsRunnableSuffixes[] = {
    "bat", "cmd", "com", "scr", "pif", "cpl", "msc", "msp", "hta", "lnk", "ps1", "psm1",
    "vbe", "jse", "wsf", "wsh", "appref-ms", "application", "url", "reg",
};

bool runnable(const QMimeType& type)
{
    if (!type.isValid())
        return false;
    for (const char* name : runnableTypes) {
        if (type.inherits(QLatin1String(name)))
            return true;
    }
    return false;
}

} // namespace

namespace RunnableFiles {

bool isRunnableType(const QString& mimeTypeName)
{
    return runnable(QMimeDatabase().mimeTypeForName(mimeTypeName));
}

bool runsWhenOpened(const QString& path)
{
    const QFileInfo info(path);
    // An executable mark makes file managers offer to run the file, whatever its type.
    if (info.isFile() && info.isExecutable())
        return true;
    for (const char* suffix : windowsRunnableSuffixes) {
        if (info.fileName().endsWith(QLatin1Char('.') + QLatin1String(suffix), Qt::CaseInsensitive))
            return true;
    }
    const QMimeDatabase types;
    return runnable(types.mimeTypeForFile(info, QMimeDatabase::MatchExtension)) ||
           runnable(types.mimeTypeForFile(info, QMimeDatabase::MatchContent)) ||
           runnable(types.mimeTypeForFile(info, QMimeDatabase::MatchDefault));
}

} // namespace RunnableFiles
