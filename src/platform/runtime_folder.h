#pragma once

#include <QString>

// The operating system's side of a per-user folder that no other user may enter, where the
// single-instance guard keeps its lock and its socket.
namespace Platform {

// The user's name as the session knows it (a number when it has none).
QString userName();

// A real directory (not a link to one) that belongs to this user and that nobody else may
// enter: mode 0700 or stricter.
bool isPrivateFolder(const QString& path);

// `folder` (inside an existing folder) made with mode 0700 when missing, its mode narrowed when
// it is ours but others may enter; the folder when it is then private, else empty. One that
// someone else made is refused.
QString makePrivateFolder(const QString& folder);

} // namespace Platform
