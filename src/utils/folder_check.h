#pragma once

#include <QString>

// Whether files can be written under a folder, asked of the file system itself: a file is
// created there and removed again (permission bits alone say nothing about a read-only mount or
// a user with special rights). A folder that does not exist yet is judged by its nearest
// existing ancestor, where it would be created.
namespace FolderCheck {

// 0 when a file can be created under `folder`; otherwise the errno that creating it gave
// (ENOTDIR when the nearest existing ancestor is not a folder). `asked`, when given, receives
// the path that was tried: the folder itself or its nearest existing ancestor.
int writeError(const QString& folder, QString* asked = nullptr);

} // namespace FolderCheck
