#pragma once

#include "models/app_settings.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <optional>

// The moments of a daily schedule. A start belongs to the local date it falls on; each selected
// date has exactly one start, also on the days the clocks change: a start time the clocks jump
// over happens at the jump, and a start time that comes twice happens the first time. Its window
// lasts until the next stop time after it, or, without a stop time, until the start time of the
// next day.
namespace ScheduleTimes {

// The first moment at which the clocks of `zone` show `time` on `date`; when they jump over it
// that day, the moment of the jump.
QDateTime localMoment(const QDate& date, const QTime& time, const QTimeZone& zone);

// The start on `date` (in `zone`), or nothing when the schedule does not run on that weekday.
std::optional<QDateTime> startOn(const RunSchedule& schedule, const QDate& date, const QTimeZone& zone);

// When the window opened by `start` (a start of `schedule`) closes.
QDateTime windowEnd(const RunSchedule& schedule, const QDateTime& start);

// The first start after `after`; nothing when the schedule is off.
std::optional<QDateTime> nextStart(const RunSchedule& schedule, const QDateTime& after);
// The first stop (the end of a window that has a stop time) after `after`.
std::optional<QDateTime> nextStop(const RunSchedule& schedule, const QDateTime& after);

// The latest start in (from, to]; nothing when none fell there or the schedule is off.
std::optional<QDateTime> lastStartIn(const RunSchedule& schedule, const QDateTime& from, const QDateTime& to);
// The latest stop in (from, to].
std::optional<QDateTime> lastStopIn(const RunSchedule& schedule, const QDateTime& from, const QDateTime& to);

} // namespace ScheduleTimes
