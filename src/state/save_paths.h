#pragma once

#include "services/course_url_parser.h"

#include <QString>

// Where a link's file goes below a download folder: the course, then its folders, then the file,
// every part through the one naming rule.
namespace SavePaths {

// The folder of a link's file below `downloadRoot`.
QString folderOf(const ParsedLink& link, const QString& downloadRoot);
// A file's save path in the folder `folderPath` (from folderOf).
QString in(const QString& folderPath, const QString& fileName);
// The save path of a link's file below `downloadRoot`.
inline QString of(const ParsedLink& link, const QString& downloadRoot)
{
    return in(folderOf(link, downloadRoot), link.fileName);
}

} // namespace SavePaths
