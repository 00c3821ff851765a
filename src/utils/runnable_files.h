#pragma once

#include <QString>

// Files that the desktop would run rather than show when asked to open them: desktop entries,
// programs (native, Windows, AppImages), scripts and archives that run (Java). A finished
// download of such a type is never handed to the desktop's opener.
namespace RunnableFiles {

// True when the file at `path` is of a runnable type by its name or by its content (either is
// enough), or is marked executable.
bool runsWhenOpened(const QString& path);

// True when a MIME type name is, or inherits, one of the runnable types.
bool isRunnableType(const QString& mimeTypeName);

} // namespace RunnableFiles
