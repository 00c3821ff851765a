/*
 * Shows up to two labelled values, the speed limit and the next scheduled start, and hides
 * whichever does not apply. refresh() does the drawing from the store and the clock; it is called
 * by the constructor, by setClock(), on a store change that alters the settings, and by its own
 * timer. The timer is kept only while a next start exists, because the wording depends on the
 * current day.
 */
#include "widgets/settings_summary.h"

#include "services/run_schedule.h"
#include "state/download_store.h"
#include "theme/app_theme.h"
#include "utils/wall_clock.h"
#include "widgets/settings_dialog.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {

// The text the clock is read again after, so that "امروز" turns into the weekday in time.
constexpr qint64 kRefreshMs = 30'000;

QString weekdayName(int dayOfWeek)
{
    // Monday comes first, as QDate::dayOfWeek() counts from 1; an invalid date gives 0 and so an
    // empty name.
    static const char16_t* const names[] = {u"دوشنبه", u"سه‌شنبه", u"چهارشنبه", u"پنجشنبه",
                                            u"جمعه",   u"شنبه",    u"یکشنبه"};
    return dayOfWeek >= 1 && dayOfWeek <= 7 ? QString::fromUtf16(names[dayOfWeek - 1]) : QString();
}

void setItem(QLabel* label, const QString& caption, const QString& value)
{
    const AppTheme theme = AppTheme::dark();
    // The label is rich text, so the value is escaped; the caption is inserted as it is and must
    // hold no markup. The accessible name repeats both as plain text.
    label->setText(QStringLiteral("<span style='color:%1'>%2: </span><b style='color:%3'>%4</b>")
                       .arg(theme.secondaryText.name(), caption, theme.accent.name(),
                            // Kept in its own order: "2 MB/s" would read "MB/s 2" inside Persian.
                            QChar(0x2068) + value.toHtmlEscaped() + QChar(0x2069)));
    label->setAccessibleName(caption + QStringLiteral(": ") + value);
}

} // namespace

SettingsSummary::SettingsSummary(DownloadStore& store, TimeSource& time, QWidget* parent)
    : QWidget(parent), _store(store), _time(time),
      _now([] { return SystemWallClock().now(); })
{
    const AppTheme theme = AppTheme::dark();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(24);
    for (QLabel** label : {&_rate, &_nextStart}) {
        *label = new QLabel(this);
        (*label)->setFont(theme.font(13));
        (*label)->setTextFormat(Qt::RichText);
        (*label)->hide();
        row->addWidget(*label);
    }
    connect(&_store, &DownloadStore::changed, this, &SettingsSummary::_onStoreChanged);
    refresh();
}

void SettingsSummary::setClock(std::function<QDateTime()> now)
{
    _now = std::move(now);
    refresh();
}

QString SettingsSummary::whenText(const QDateTime& start, const QDateTime& now)
{
    // Both dates must be in the zone of `now`, or a start near midnight could be named after the
    // wrong day.
    const QDateTime local = start.toTimeZone(now.timeZone());
    const QDate today = now.date();
    const QString time = local.time().toString(QStringLiteral("HH:mm"));
    if (local.date() == today)
        return QStringLiteral("امروز ") + time;
    if (local.date() == today.addDays(1))
        return QStringLiteral("فردا ") + time;
    return weekdayName(local.date().dayOfWeek()) + u' ' + time;
}

void SettingsSummary::_onStoreChanged()
{
    if (_shown != _store.settings())
        refresh();
}

void SettingsSummary::refresh()
{
    const AppSettings& settings = _store.settings();
    _shown = settings;
    const bool limited = settings.maxRate > 0;
    if (limited)
        setItem(_rate, QStringLiteral("سقف سرعت"), SettingsDialog::rateText(settings.maxRate));
    _rate->setVisible(limited);

    // One reading serves both the search and the wording, so the two cannot fall on different
    // days.
    const QDateTime now = _now();
    const std::optional<QDateTime> next = ScheduleTimes::nextStart(settings.schedule, now);
    if (next)
        setItem(_nextStart, QStringLiteral("شروع بعدی"), whenText(*next, now));
    _nextStart->setVisible(next.has_value());

    // The next start moves on as time passes; read the clock again now and then.
    if (next && !_timer.isPending())
        _timer = _time.after(kRefreshMs, this, [this] {
            // Moved out of the member first, because the isPending() check in refresh() decides
            // whether the next wait is started.
            TimerHandle fired = std::move(_timer);
            refresh();
        });
    else if (!next)
        _timer.cancel();
}
