#pragma once

#include <QString>

namespace Platform {

// Creates a uniquely named empty file in the existing folder `folder` and removes it again: 0 when
// that worked, otherwise the errno that creating it gave.
int probeFileCreation(const QString& folder);

} // namespace Platform
