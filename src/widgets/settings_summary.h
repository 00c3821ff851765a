#pragma once

#include "models/app_settings.h"
#include "utils/time_source.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class DownloadStore;
class QLabel;

// Beside the counters: the speed limit while one is set ("سقف سرعت: 2 MB/s") and the next start
// of the schedule while it is on ("شروع بعدی: فردا 02:00"). Shows nothing with the settings
// untouched.
class SettingsSummary final : public QWidget
{
    Q_OBJECT

public:
    // `store` and `time` must outlive the widget.
    SettingsSummary(DownloadStore& store, TimeSource& time, QWidget* parent = nullptr);

    // The local clock (the system's by default).
    void setClock(std::function<QDateTime()> now);

    QLabel* rateLabel() const { return _rate; }
    QLabel* nextStartLabel() const { return _nextStart; }

    // When `start` comes, as seen at `now`: "امروز 02:00", "فردا 02:00", or the weekday and the
    // time ("شنبه 02:00").
    static QString whenText(const QDateTime& start, const QDateTime& now);

    // Shows the store's settings as of now.
    void refresh();

private:
    // On each notice of the store: redraws only when the settings changed (notices come many
    // times a second during downloads).
    void _onStoreChanged();

    DownloadStore& _store;
    TimeSource& _time;
    std::function<QDateTime()> _now;
    QLabel* _rate = nullptr;
    QLabel* _nextStart = nullptr;
    TimerHandle _timer;
    std::optional<AppSettings> _shown;
};
