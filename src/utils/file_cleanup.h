#pragma once

#include <QString>

#include <optional>

// Removes a download's files: the finished file at `savePath`, then its ".part" companion and
// that part's record of ranges.
// Missing files are skipped and failed deletions ignored; nothing is reported.
void deleteDownloadFiles(const std::optional<QString>& savePath);

// Removes the partial file of `savePath` and the record of its ranges, if any.
void deletePartialFiles(const QString& savePath);

// Removes the one plain file at `path` if there is one (never a folder); a failure is ignored.
void deleteDownloadFile(const QString& path);

// The partial file that a transfer of `savePath` writes into.
inline QString partialPathFor(const QString& savePath) { return savePath + QStringLiteral(".part"); }
