#include "utils/wall_clock.h"

#include <QTimeZone>

QDateTime SystemWallClock::now() const
{
    // Asked each time: the user may move to another zone while the program runs.
    return QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone::systemTimeZone());
}
