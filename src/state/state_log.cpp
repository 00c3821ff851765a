/*
 * Defines the category object behind lcStore, with debug and info output off by default.
 */
#include "state/state_log.h"

Q_LOGGING_CATEGORY(lcStore, "velmora.store", QtWarningMsg)
