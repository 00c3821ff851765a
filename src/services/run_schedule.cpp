#include "services/run_schedule.h"

#include <algorithm>

namespace {

// How far around a day the offsets of its zone are looked at: a day's clock change lies well
// inside, and no zone changes its clocks twice in that span.
constexpr qint64 kAroundSecs = 30 * 3600;
// A week and a day: every weekday of a schedule comes round in that many days.
constexpr int kSearchDays = 8;

QDate localDate(const QDateTime& moment)
{
    return moment.toTimeZone(moment.timeZone()).date();
}

} // namespace

namespace ScheduleTimes {

QDateTime localMoment(const QDate& date, const QTime& time, const QTimeZone& zone)
{
    // The wall-clock reading written as if it were UTC; moments below are compared as such.
    const QDateTime wall(date, time, Qt::UTC);
    // Each offset in force around that day gives a candidate; a reading that comes twice (the
    // clocks going back) has two, and the earlier is taken.
    std::optional<QDateTime> first;
    for (const qint64 around : {-kAroundSecs, -kAroundSecs / 5, qint64(0), kAroundSecs / 5, kAroundSecs}) {
        const int offset = zone.offsetFromUtc(wall.addSecs(around));
        const QDateTime utc = wall.addSecs(-offset);
        const QDateTime local = utc.toTimeZone(zone);
        if (local.date() == date && local.time() == time && (!first || utc < *first))
            first = utc;
    }
    if (first)
        return first->toTimeZone(zone);

    // The clocks jumped over the reading that day: the moment they jumped.
    QTimeZone::OffsetData transition = zone.nextTransition(wall.addSecs(-2 * kAroundSecs));
    while (transition.atUtc.isValid() && transition.atUtc <= wall.addSecs(2 * kAroundSecs)) {
        const QDateTime at = transition.atUtc.toUTC();
        const int before = zone.offsetFromUtc(at.addSecs(-1));
        const QDateTime wallBefore = at.addSecs(before);
        const QDateTime wallAfter = at.addSecs(transition.offsetFromUtc);
        if (wallBefore <= wall && wall < wallAfter)
            return at.toTimeZone(zone);
        transition = zone.nextTransition(at);
    }
    return wall.addSecs(-zone.offsetFromUtc(wall)).toTimeZone(zone);
}

std::optional<QDateTime> startOn(const RunSchedule& schedule, const QDate& date, const QTimeZone& zone)
{
    if (!schedule.hasDay(date.dayOfWeek()))
        return std::nullopt;
    return localMoment(date, schedule.start, zone);
}

QDateTime windowEnd(const RunSchedule& schedule, const QDateTime& start)
{
    const QTimeZone zone = start.timeZone();
    const QDate date = localDate(start);
    if (schedule.stop) {
        const QDateTime sameDay = localMoment(date, *schedule.stop, zone);
        return sameDay > start ? sameDay : localMoment(date.addDays(1), *schedule.stop, zone);
    }
    return localMoment(date.addDays(1), schedule.start, zone);
}

std::optional<QDateTime> nextStart(const RunSchedule& schedule, const QDateTime& after)
{
    if (!schedule.enabled || schedule.days == 0)
        return std::nullopt;
    const QTimeZone zone = after.timeZone();
    const QDate today = localDate(after);
    for (int day = -1; day <= kSearchDays; ++day) {
        const std::optional<QDateTime> start = startOn(schedule, today.addDays(day), zone);
        if (start && *start > after)
            return start;
    }
    return std::nullopt;
}

std::optional<QDateTime> nextStop(const RunSchedule& schedule, const QDateTime& after)
{
    if (!schedule.enabled || !schedule.stop)
        return std::nullopt;
    const QTimeZone zone = after.timeZone();
    const QDate today = localDate(after);
    std::optional<QDateTime> best;
    for (int day = -2; day <= kSearchDays; ++day) {
        const std::optional<QDateTime> start = startOn(schedule, today.addDays(day), zone);
        if (!start)
            continue;
        const QDateTime end = windowEnd(schedule, *start);
        if (end > after && (!best || end < *best))
            best = end;
    }
    return best;
}

std::optional<QDateTime> lastStartIn(const RunSchedule& schedule, const QDateTime& from, const QDateTime& to)
{
    if (!schedule.enabled || to <= from)
        return std::nullopt;
    const QTimeZone zone = to.timeZone();
    const QDate last = localDate(to);
    const QDate first = std::max(localDate(from).addDays(-1), last.addDays(-kSearchDays));
    for (QDate date = last.addDays(1); date >= first; date = date.addDays(-1)) {
        const std::optional<QDateTime> start = startOn(schedule, date, zone);
        if (start && *start > from && *start <= to)
            return start;
    }
    return std::nullopt;
}

std::optional<QDateTime> lastStopIn(const RunSchedule& schedule, const QDateTime& from, const QDateTime& to)
{
    if (!schedule.enabled || !schedule.stop || to <= from)
        return std::nullopt;
    const QTimeZone zone = to.timeZone();
    const QDate last = localDate(to);
    std::optional<QDateTime> best;
    for (int day = 0; day <= kSearchDays + 1; ++day) {
        const std::optional<QDateTime> start = startOn(schedule, last.addDays(-day), zone);
        if (!start)
            continue;
        const QDateTime end = windowEnd(schedule, *start);
        if (end > from && end <= to && (!best || end > *best))
            best = end;
    }
    return best;
}

} // namespace ScheduleTimes
