#include "state/save_paths.h"

#include <QDir>

namespace {

// Joins path parts with "/", skipping empty ones.
void appendPart(QString& path, const QString& part)
{
    if (part.isEmpty())
        return;
    if (!path.isEmpty() && !path.endsWith(u'/') && !path.endsWith(QDir::separator()))
        path += u'/';
    path += part;
}

} // namespace

namespace SavePaths {

QString folderOf(const ParsedLink& link, const QString& downloadRoot)
{
    // Every part goes through the one naming rule, which also keeps each part a plain name:
    // no part can lead out of the download folder.
    QString path = downloadRoot;
    appendPart(path, CourseUrlParser::sanitizeForFileSystem(link.courseName));
    for (const QString& segment : link.folderSegments)
        appendPart(path, CourseUrlParser::sanitizeForFileSystem(segment));
    return path;
}

QString in(const QString& folderPath, const QString& fileName)
{
    // A file name of white space only sanitises to nothing; skipping it like an empty folder
    // part would give the file its folder's own path.
    QString name = CourseUrlParser::sanitizeForFileSystem(fileName);
    if (name.isEmpty())
        name = QStringLiteral("_");
    QString path = folderPath;
    appendPart(path, name);
    return QDir::toNativeSeparators(path);
}

} // namespace SavePaths
