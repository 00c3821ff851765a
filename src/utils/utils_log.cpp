/*
 * Defines the logging category, with warnings as its default threshold.
 */
#include "utils/utils_log.h"

Q_LOGGING_CATEGORY(lcUtils, "velmora.utils", QtWarningMsg)
