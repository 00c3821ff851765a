#pragma once

#include <QLoggingCategory>

// The log of the queue file, the course links and the clipboard import: "velmora.queue". Only its warnings show unless
// asked for; the debug lines, one at a decision worth a word, show with QT_LOGGING_RULES="velmora.queue.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcQueue)
