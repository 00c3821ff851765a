#pragma once

#include <QLoggingCategory>

// The log of the store and its controllers: "velmora.store". Only its warnings show unless asked for; the debug lines,
// one at a decision worth a word, show with QT_LOGGING_RULES="velmora.store.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcStore)
