/*
 * Holds the one definition behind the category that the header declares.
 */
#include "services/services_log.h"

Q_LOGGING_CATEGORY(lcQueue, "velmora.queue", QtWarningMsg)
