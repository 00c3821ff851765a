#pragma once

#include <QLoggingCategory>

// The log of the small tools: free space, files on disk, time: "velmora.utils". Only its warnings show unless asked
// for; the debug lines, one at a decision worth a word, show with QT_LOGGING_RULES="velmora.utils.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcUtils)
