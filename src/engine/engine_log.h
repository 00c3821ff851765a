#pragma once

#include <QLoggingCategory>

// The log of the transfers: "velmora.engine". Only its warnings show unless asked for; the debug lines, one at a
// decision worth a word, show with QT_LOGGING_RULES="velmora.engine.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcEngine)
