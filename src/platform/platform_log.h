#pragma once

#include <QLoggingCategory>

// The log of the calls into the operating system: "velmora.platform". Only its warnings show unless asked for; the
// debug lines, one at a decision worth a word, show with QT_LOGGING_RULES="velmora.platform.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
