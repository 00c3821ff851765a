#pragma once

#include <QString>
#include <QStringList>
#include <QTime>

#include <optional>

#include <nlohmann/json_fwd.hpp>

// What the program does when a run ends with every file finished.
enum class RunEndAction { nothing, quit, suspend, shutDown };

// The value name of an action as the queue file stores it ("nothing", "quit", "suspend",
// "shutDown"), and back; nothing for an unknown name.
QString runEndActionName(RunEndAction action);
std::optional<RunEndAction> runEndActionFromName(const QString& name);

// A daily schedule of runs, in local time: a run starts at `start` on each selected day of the
// week and, when `stop` is set, stops at the next `stop` after that start.
struct RunSchedule
{
    // Every day of the week, as a bit per Qt::DayOfWeek (bit 0 Monday … bit 6 Sunday).
    static constexpr quint8 allDays = 0x7f;

    bool enabled = false;
    QTime start{2, 0};
    std::optional<QTime> stop;
    quint8 days = allDays;

    // `dayOfWeek` as Qt counts it: 1 Monday … 7 Sunday.
    bool hasDay(int dayOfWeek) const { return dayOfWeek >= 1 && dayOfWeek <= 7 && (days >> (dayOfWeek - 1)) & 1; }
    void setDay(int dayOfWeek, bool on);

    bool operator==(const RunSchedule&) const = default;
};

// The user's settings of the program, kept in the queue file beside the list. The defaults are
// the program's behaviour without settings: no speed limit, no schedule, nothing after a run.
struct AppSettings
{
    // One limit for all transfers together, in bytes per second; 0 is no limit.
    qint64 maxRate = 0;
    RunSchedule schedule;
    RunEndAction runEndAction = RunEndAction::nothing;
    // How many connections one large file is fetched on at once, within 1..maxConnectionsPerFile.
    // 1 is one request per file, its bytes in order.
    int connectionsPerFile = 1;
    static constexpr int maxConnectionsPerFile = 8;

    bool operator==(const AppSettings&) const = default;

    // The settings' keys of the queue file's top-level object, in the order written: "maxRate",
    // "schedule", "runEndAction", "connectionsPerFile". A key whose value equals the default is left out, so that a
    // program whose settings were never touched writes the file it always wrote.
    void writeJson(nlohmann::ordered_json& top) const;
    // Reads the settings' keys of the queue file's top-level object. An absent or null key is
    // the default; a value that cannot be read is the default too, and its key is appended to
    // `unreadable`. Never makes the rest of the file unreadable.
    static AppSettings fromJson(const nlohmann::ordered_json& top, QStringList& unreadable);
};
