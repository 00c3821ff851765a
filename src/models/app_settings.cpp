/*
 * Turns the settings into keys of the queue file's top-level JSON object and back. Writing
 * compares each setting with a default-constructed AppSettings and emits only the differences.
 * Reading starts from the defaults and replaces a setting only after its whole value has passed
 * the type and range checks. The read helpers report a bad value as std::nullopt, and fromJson
 * alone turns that into an entry in `unreadable`. Both directions share the same day names, action
 * names and time format, so changing one of these also makes values already stored under the old
 * text unreadable.
 */
#include "models/app_settings.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

const QString kTimeFormat = QStringLiteral("HH:mm");

// Days by Qt::DayOfWeek - 1.
const std::array<const char*, 7> kDayNames{"monday", "tuesday", "wednesday", "thursday",
                                           "friday", "saturday", "sunday"};

// The value must be a string: get_ref throws on any other type, so callers test is_string() first.
QString qtText(const Json& value)
{
    const auto& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Seconds are dropped, so a time of 02:00:30 would come back as 02:00.
std::string timeText(const QTime& time)
{
    return time.toString(kTimeFormat).toStdString();
}

// "HH:mm", 00:00 to 23:59; nothing for any other value.
std::optional<QTime> readTime(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    // The length test demands two-digit hours and minutes: "2:00" has four characters and is
    // refused before Qt parses it.
    const QString text = qtText(value);
    if (text.size() != 5)
        return std::nullopt;
    const QTime time = QTime::fromString(text, kTimeFormat);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

// Writes all four keys, even those at their defaults. A null "stop" stands for no stop time, which
// readSchedule reads back as unset.
Json scheduleJson(const RunSchedule& schedule)
{
    Json days = Json::array();
    for (int day = 1; day <= 7; ++day) {
        if (schedule.hasDay(day))
            days.push_back(kDayNames[std::size_t(day - 1)]);
    }
    Json out = Json::object();
    out["enabled"] = schedule.enabled;
    out["start"] = timeText(schedule.start);
    out["stop"] = schedule.stop ? Json(timeText(*schedule.stop)) : Json(nullptr);
    out["days"] = std::move(days);
    return out;
}

// An absent or null key keeps the RunSchedule default, while the first bad value gives up the
// whole schedule. Unknown keys are ignored.
std::optional<RunSchedule> readSchedule(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    RunSchedule schedule;
    if (const auto it = value.find("enabled"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean())
            return std::nullopt;
        schedule.enabled = it->get<bool>();
    }
    if (const auto it = value.find("start"); it != value.end() && !it->is_null()) {
        const std::optional<QTime> start = readTime(*it);
        if (!start)
            return std::nullopt;
        schedule.start = *start;
    }
    if (const auto it = value.find("stop"); it != value.end() && !it->is_null()) {
        // Null was ruled out above, so an empty result here can only mean an unreadable time, not
        // a missing one.
        schedule.stop = readTime(*it);
        if (!schedule.stop)
            return std::nullopt;
    }
    if (const auto it = value.find("days"); it != value.end() && !it->is_null()) {
        if (!it->is_array())
            return std::nullopt;
        // Collected from zero, not in `schedule.days`, which starts with every day set and would
        // never lose one. ["monday", "wednesday"] sets bits 0 and 2, giving 5; a repeated name
        // sets the same bit again.
        quint8 days = 0;
        for (const Json& name : *it) {
            if (!name.is_string())
                return std::nullopt;
            const std::string& text = name.get_ref<const std::string&>();
            bool known = false;
            for (std::size_t i = 0; i < kDayNames.size(); ++i) {
                if (text == kDayNames[i]) {
                    days |= quint8(1u << i);
                    known = true;
                }
            }
            // Names must match exactly, so "Monday" with a capital is refused.
            if (!known)
                return std::nullopt;
        }
        // A schedule needs a day to run on.
        if (days == 0)
            return std::nullopt;
        schedule.days = days;
    }
    return schedule;
}

} // namespace

QString runEndActionName(RunEndAction action)
{
    switch (action) {
    case RunEndAction::nothing:
        return QStringLiteral("nothing");
    case RunEndAction::quit:
        return QStringLiteral("quit");
    case RunEndAction::suspend:
        return QStringLiteral("suspend");
    case RunEndAction::shutDown:
        return QStringLiteral("shutDown");
    }
    return QStringLiteral("nothing");
}

// Searches by the names runEndActionName gives, so the two cannot disagree. A new action must be
// added to this list as well as to that switch, or its stored name is not recognised.
std::optional<RunEndAction> runEndActionFromName(const QString& name)
{
    for (RunEndAction action : {RunEndAction::nothing, RunEndAction::quit, RunEndAction::suspend,
                                RunEndAction::shutDown}) {
        if (runEndActionName(action) == name)
            return action;
    }
    return std::nullopt;
}

// A day outside 1..7 is ignored, which also keeps the shift count from going negative.
void RunSchedule::setDay(int dayOfWeek, bool on)
{
    if (dayOfWeek < 1 || dayOfWeek > 7)
        return;
    // Sunday (7) gives 1 << 6 = 0x40; clearing it from 0x7f leaves 0x3f.
    const quint8 bit = quint8(1u << (dayOfWeek - 1));
    days = on ? quint8(days | bit) : quint8(days & ~bit);
}

// Keys are only set, never removed: a setting at its default leaves `top` as it was. The order of
// the tests is the order of newly added keys, because ordered_json keeps insertion order.
void AppSettings::writeJson(Json& top) const
{
    const AppSettings defaults;
    if (maxRate != defaults.maxRate)
        top["maxRate"] = maxRate;
    if (schedule != defaults.schedule)
        top["schedule"] = scheduleJson(schedule);
    if (runEndAction != defaults.runEndAction)
        top["runEndAction"] = runEndActionName(runEndAction).toStdString();
    if (connectionsPerFile != defaults.connectionsPerFile)
        top["connectionsPerFile"] = connectionsPerFile;
}

// Appends to `unreadable` without clearing it. A `top` that is not an object gives the defaults
// and reports nothing.
AppSettings AppSettings::fromJson(const Json& top, QStringList& unreadable)
{
    AppSettings settings;
    if (!top.is_object())
        return settings;

    // An unsigned number above the qint64 maximum fails the first test but still counts as an
    // integer in the second. There it converts to a negative value and is refused too.
    if (const auto it = top.find("maxRate"); it != top.end() && !it->is_null()) {
        // Whole bytes per second, 0 or more; a fraction (even 1.0) or a negative number is not a rate.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max()))
            settings.maxRate = qint64(it->get<std::uint64_t>());
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            settings.maxRate = it->get<std::int64_t>();
        else
            unreadable.append(QStringLiteral("maxRate"));
    }

    if (const auto it = top.find("schedule"); it != top.end() && !it->is_null()) {
        // All or nothing: a schedule read in part could start runs at a time the user never chose.
        if (const std::optional<RunSchedule> schedule = readSchedule(*it))
            settings.schedule = *schedule;
        else
            unreadable.append(QStringLiteral("schedule"));
    }

    if (const auto it = top.find("runEndAction"); it != top.end() && !it->is_null()) {
        // The type test comes first because qtText throws on a non-string. A wrong type and an
        // unknown name both end as an empty action.
        const std::optional<RunEndAction> action =
            it->is_string() ? runEndActionFromName(qtText(*it)) : std::nullopt;
        if (action)
            settings.runEndAction = *action;
        else
            unreadable.append(QStringLiteral("runEndAction"));
    }

    // The range is checked at 64 bits before narrowing to int, so 4294967297 is refused rather
    // than turning into 1.
    if (const auto it = top.find("connectionsPerFile"); it != top.end() && !it->is_null()) {
        // A whole number within 1..8; anything else (a fraction, a string, 0, 9) is not a count.
        if (it->is_number_integer() && it->get<std::int64_t>() >= 1 &&
            it->get<std::int64_t>() <= maxConnectionsPerFile)
            settings.connectionsPerFile = int(it->get<std::int64_t>());
        else
            unreadable.append(QStringLiteral("connectionsPerFile"));
    }
    return settings;
}
