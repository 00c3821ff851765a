#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace Platform {

// Bytes this user may still write on the file system that holds `existingPath` (a folder or a
// file that exists); nothing when the system cannot tell. One question to the system, nothing
// kept: safe from any thread.
std::optional<qint64> bytesAvailableOnVolume(const QString& existingPath);

} // namespace Platform
