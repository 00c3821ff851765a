#pragma once

#include <QLoggingCategory>

// The log of the downloads and the settings as values: "velmora.models". Only its warnings show unless asked for; the
// debug lines, one at a decision worth a word, show with QT_LOGGING_RULES="velmora.models.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcModels)
