#pragma once

#include <QByteArray>

// Makes the renames and creations inside `folder` (an encoded path) survive a power cut: a file
// renamed into a folder is only durable once the folder itself is synced. Best effort: not every
// file system can sync a folder, and a folder that cannot be opened is passed over. True when the
// folder was synced.
bool syncFolder(const QByteArray& folder);
