/*
 * Builds a form from the given settings and turns its fields back into an AppSettings when the
 * user saves. The constructor creates the widgets, loads the values and then connects the handlers
 * that keep the fields in step; the weekday guard alone is connected earlier, as each button is
 * made. _showRate() and settings() are the two directions of the rate mapping and must agree on
 * the combo's rows: no limit, the presets, then custom. present() reuses a visible dialog or opens
 * a new one, and writes to the store only on a yes.
 */
#include "widgets/settings_dialog.h"

#include "state/download_store.h"
#include "theme/app_theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>

#include <array>
#include <cmath>

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;

// The weekdays in the order of the Persian week, Saturday first, with their initials.
struct Weekday
{
    int dayOfWeek;
    const char16_t* initial;
    const char16_t* name;
};
const std::array<Weekday, 7> kWeek{{
    {Qt::Saturday, u"ش", u"شنبه"},
    {Qt::Sunday, u"ی", u"یکشنبه"},
    {Qt::Monday, u"د", u"دوشنبه"},
    {Qt::Tuesday, u"س", u"سه‌شنبه"},
    {Qt::Wednesday, u"چ", u"چهارشنبه"},
    {Qt::Thursday, u"پ", u"پنجشنبه"},
    {Qt::Friday, u"ج", u"جمعه"},
}};

// The choices after a run, in the order of RunEndAction.
const std::array<const char16_t*, 4> kRunEndTexts{
    u"کاری انجام نشود",
    u"بستن ولمورا",
    u"رفتن به حالت خواب",
    u"خاموش کردن رایانه",
};

// A Latin text (a limit such as "2 MB/s") kept in its own order inside Persian text.
QString leftToRight(const QString& text)
{
    // U+2066 opens a left-to-right isolate and U+2069 closes it, so the surrounding right-to-left
    // text cannot move the unit before the number.
    return QChar(0x2066) + text + QChar(0x2069);
}

QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    const AppTheme theme = AppTheme::dark();
    auto* label = new QLabel(text, parent);
    label->setFont(theme.font(14, QFont::Bold));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    return label;
}

QLabel* fieldLabel(const QString& text, QWidget* parent)
{
    const AppTheme theme = AppTheme::dark();
    auto* label = new QLabel(text, parent);
    label->setFont(theme.font(13));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme.secondaryText.name()));
    return label;
}

QString formStyle(const AppTheme& theme)
{
    // The placeholders are numbered and reused, so the order of the colours in arg() must match:
    // %1 surface, %2 text, %3 border, %4 accent, %5 disabled text, %6 text on accent, %7 secondary
    // text.
    return QStringLiteral(R"(
QComboBox, QSpinBox, QTimeEdit {
  background-color: %1; color: %2; border: 1px solid %3; border-radius: 8px;
  padding: 4px 10px; min-height: 24px; font-size: 13px;
}
QComboBox:focus, QSpinBox:focus, QTimeEdit:focus { border-color: %4; }
QComboBox:disabled, QSpinBox:disabled, QTimeEdit:disabled { color: %5; }
QComboBox QAbstractItemView {
  background-color: %1; color: %2; border: 1px solid %3; selection-background-color: %4;
  selection-color: %6;
}
QCheckBox { color: %2; font-size: 13px; spacing: 8px; }
QCheckBox:disabled { color: %5; }
QPushButton[velmoraDay="true"] {
  background-color: transparent; color: %7; border: 1px solid %3; border-radius: 16px;
  min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; padding: 0;
  font-size: 13px; font-weight: 600;
}
QPushButton[velmoraDay="true"]:checked { background-color: %4; color: %6; border-color: %4; }
QPushButton[velmoraDay="true"]:disabled { color: %5; border-color: %3; }
QPushButton[velmoraDay="true"]:checked:disabled { background-color: %3; color: %7; }
QPushButton[velmoraDay="true"]:focus { border: 2px solid %2; }
)")
        .arg(theme.surface.name(), theme.text.name(), theme.border.name(), theme.accent.name(),
             theme.disabledText.name(), theme.onAccent.name(), theme.secondaryText.name());
}

} // namespace

const QList<qint64>& SettingsDialog::rateChoices()
{
    // The position matters: choice i sits in row i + 1 of the combo, because row 0 is the entry
    // without a limit.
    static const QList<qint64> choices{256 * kKiB, 512 * kKiB, 1 * kMiB, 2 * kMiB, 5 * kMiB, 10 * kMiB};
    return choices;
}

QString SettingsDialog::rateText(qint64 bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return QStringLiteral("بدون محدودیت");
    // Megabytes are tried first because a whole MiB is also a whole KiB: 2097152 gives "2 MB/s"
    // and 1572864 gives "1536 KB/s". A rate that is neither gets one decimal, so 1500 reads "1.5
    // KB/s".
    if (bytesPerSecond % kMiB == 0)
        return QStringLiteral("%1 MB/s").arg(bytesPerSecond / kMiB);
    if (bytesPerSecond % kKiB == 0)
        return QStringLiteral("%1 KB/s").arg(bytesPerSecond / kKiB);
    return QStringLiteral("%1 KB/s").arg(double(bytesPerSecond) / double(kKiB), 0, 'f', 1);
}

SettingsDialog::SettingsDialog(QWidget* context, const AppSettings& settings) : AlertDialog(context)
{
    const AppTheme theme = AppTheme::dark();
    setTitle(QStringLiteral("تنظیمات"));

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("velmoraSettings"));
    content->setStyleSheet(formStyle(theme));
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    // Tight enough that the dialog fits the smallest window (480 px high).
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    int row = 0;

    // Speed limit.
    grid->addWidget(sectionTitle(QStringLiteral("سرعت دانلود"), content), row++, 0, 1, 2);
    _rateChoice = new QComboBox(content);
    _rateChoice->setAccessibleName(QStringLiteral("سقف سرعت"));
    _rateChoice->addItem(QStringLiteral("بدون محدودیت"));
    for (qint64 choice : rateChoices())
        _rateChoice->addItem(leftToRight(rateText(choice)));
    // The custom entry must stay last: _updateEnabled() and settings() recognise it by count() -
    // 1, and _showRate() by the number of presets plus one. With six presets both give row 7.
    _rateChoice->addItem(QStringLiteral("مقدار دلخواه"));
    _rateValue = new QSpinBox(content);
    _rateValue->setAccessibleName(QStringLiteral("مقدار سقف سرعت"));
    _rateValue->setRange(1, 999999);
    _rateValue->setLayoutDirection(Qt::LeftToRight);
    // Digits as everywhere else in the program.
    _rateValue->setLocale(QLocale::c());
    _rateUnit = new QComboBox(content);
    _rateUnit->setAccessibleName(QStringLiteral("یکای سقف سرعت"));
    _rateUnit->addItems({QStringLiteral("KB/s"), QStringLiteral("MB/s")});
    _rateUnit->setLayoutDirection(Qt::LeftToRight);
    auto* rateRow = new QHBoxLayout;
    rateRow->setSpacing(8);
    rateRow->addWidget(_rateChoice);
    rateRow->addWidget(_rateValue);
    rateRow->addWidget(_rateUnit);
    rateRow->addStretch(1);
    grid->addWidget(fieldLabel(QStringLiteral("سقف سرعت"), content), row, 0);
    grid->addLayout(rateRow, row++, 1);
    const QString connectionsText = QStringLiteral("تعداد اتصال برای هر فایل");
    _connections = new QSpinBox(content);
    _connections->setAccessibleName(connectionsText);
    _connections->setRange(1, AppSettings::maxConnectionsPerFile);
    _connections->setLayoutDirection(Qt::LeftToRight);
    _connections->setLocale(QLocale::c());
    _connections->setMinimumWidth(72);
    auto* connectionsLabel = fieldLabel(connectionsText, content);
    connectionsLabel->setBuddy(_connections);
    grid->addWidget(connectionsLabel, row, 0);
    {
        auto* box = new QHBoxLayout;
        box->addWidget(_connections);
        box->addStretch(1);
        grid->addLayout(box, row++, 1);
    }

    // Schedule.
    grid->addWidget(sectionTitle(QStringLiteral("زمان‌بندی"), content), row++, 0, 1, 2);
    _scheduleEnabled = new QCheckBox(QStringLiteral("شروع خودکار در ساعت"), content);
    _startTime = new QTimeEdit(content);
    _startTime->setAccessibleName(QStringLiteral("ساعت شروع"));
    _stopEnabled = new QCheckBox(QStringLiteral("توقف خودکار در ساعت"), content);
    _stopTime = new QTimeEdit(content);
    _stopTime->setAccessibleName(QStringLiteral("ساعت توقف"));
    for (QTimeEdit* edit : {_startTime, _stopTime}) {
        // Qt lays a time's sections out in reverse while the application is right to left; the
        // reversed format shows the hour first, as clocks read ("02:00").
        edit->setDisplayFormat(QGuiApplication::isRightToLeft() ? QStringLiteral("mm:HH")
                                                                : QStringLiteral("HH:mm"));
        edit->setLayoutDirection(Qt::LeftToRight);
        edit->setLocale(QLocale::c());
        edit->setMinimumWidth(96);
    }
    auto leftAligned = [](QWidget* w) {
        auto* box = new QHBoxLayout;
        box->addWidget(w);
        box->addStretch(1);
        return box;
    };
    grid->addWidget(_scheduleEnabled, row, 0);
    grid->addLayout(leftAligned(_startTime), row++, 1);
    grid->addWidget(_stopEnabled, row, 0);
    grid->addLayout(leftAligned(_stopTime), row++, 1);
    auto* days = new QHBoxLayout;
    days->setSpacing(6);
    // Sized up front because the buttons are not made in slot order: Saturday comes first, and
    // Qt::Saturday is 6, so it goes to slot 5.
    _dayButtons.resize(7);
    for (const Weekday& day : kWeek) {
        auto* button = new QPushButton(QString::fromUtf16(day.initial), content);
        button->setProperty("velmoraDay", true);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(QString::fromUtf16(day.name));
        button->setAccessibleName(QString::fromUtf16(day.name));
        _dayButtons[day.dayOfWeek - 1] = button;
        days->addWidget(button);
        // A schedule needs at least one day: the last one cannot be taken away.
        connect(button, &QPushButton::toggled, this, [this, button](bool on) {
            if (on)
                return;
            for (const QPushButton* other : _dayButtons) {
                if (other->isChecked())
                    return;
            }
            // This emits toggled again, now with true, and that nested call returns at the top, so
            // it does not loop.
            button->setChecked(true);
        });
    }
    days->addStretch(1);
    grid->addWidget(fieldLabel(QStringLiteral("روزهای هفته"), content), row, 0);
    grid->addLayout(days, row++, 1);

    // After a run.
    grid->addWidget(sectionTitle(QStringLiteral("پس از پایان دانلودها"), content), row++, 0, 1, 2);
    _runEndChoice = new QComboBox(content);
    _runEndChoice->setAccessibleName(QStringLiteral("پس از پایان دانلودها"));
    // The row number is cast to and from RunEndAction, so the texts must keep the enum's order.
    for (const char16_t* text : kRunEndTexts)
        _runEndChoice->addItem(QString::fromUtf16(text));
    grid->addWidget(fieldLabel(QStringLiteral("کار بعدی"), content), row, 0);
    grid->addLayout(leftAligned(_runEndChoice), row++, 1);
    auto* hint = fieldLabel(QStringLiteral("فقط وقتی همه‌ی فایل‌ها کامل شده باشند. پیش از خواب یا "
                                           "خاموش شدن، 60 ثانیه فرصت لغو دارید."),
                            content);
    hint->setFont(theme.font(12));
    hint->setWordWrap(true);
    grid->addWidget(hint, row++, 0, 1, 2);

    setContent(content);
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Text, false);
    _save = addButton(QStringLiteral("ذخیره"), AppTheme::ButtonKind::Filled, true);

    // Show the settings.
    _showRate(settings.maxRate);
    _connections->setValue(std::clamp(settings.connectionsPerFile, 1, AppSettings::maxConnectionsPerFile));
    _scheduleEnabled->setChecked(settings.schedule.enabled);
    _startTime->setTime(settings.schedule.start);
    _stopEnabled->setChecked(settings.schedule.stop.has_value());
    // Without a stop time the field still holds 07:00, which is what the user starts from on
    // ticking the box.
    _stopTime->setTime(settings.schedule.stop.value_or(QTime(7, 0)));
    // The buttons start unchecked, so loading can only switch days on and the last-day guard does
    // not step in.
    for (int day = 1; day <= 7; ++day)
        _dayButtons[day - 1]->setChecked(settings.schedule.hasDay(day));
    _runEndChoice->setCurrentIndex(int(settings.runEndAction));

    // Picking a preset copies it into the value and unit fields, so a later switch to the custom
    // entry starts from that preset. Row 0 and the custom row leave the fields as they are.
    connect(_rateChoice, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index > 0 && index <= rateChoices().size())
            _showRate(rateChoices().at(index - 1));
        _updateEnabled();
    });
    connect(_scheduleEnabled, &QCheckBox::toggled, this, &SettingsDialog::_updateEnabled);
    connect(_stopEnabled, &QCheckBox::toggled, this, &SettingsDialog::_updateEnabled);
    _updateEnabled();
}

void SettingsDialog::_showRate(qint64 bytesPerSecond)
{
    // Keeps setCurrentIndex() from calling the currentIndexChanged handler, which itself calls
    // this method. The enabled states are therefore not updated here; the callers run
    // _updateEnabled() afterwards.
    const QSignalBlocker block(_rateChoice);
    if (bytesPerSecond <= 0) {
        _rateChoice->setCurrentIndex(0);
        return;
    }
    // indexOf() gives -1 for a rate that is not a preset. 2 MiB is found at 3 and selects row 4; 3
    // MiB is not found and selects the custom row 7.
    const qsizetype preset = rateChoices().indexOf(bytesPerSecond);
    _rateChoice->setCurrentIndex(preset >= 0 ? int(preset) + 1 : int(rateChoices().size()) + 1);
    // The fields are filled for presets too. 3 MiB becomes 3 and MB/s, while 1.5 MiB is not a
    // whole number of MiB and becomes 1536 and KB/s.
    if (bytesPerSecond % kMiB == 0) {
        _rateValue->setValue(int(std::min<qint64>(bytesPerSecond / kMiB, _rateValue->maximum())));
        _rateUnit->setCurrentIndex(1);
    } else {
        // Rounded to a whole KiB but kept at 1 or more: 1500 bytes shows 1, and 100 bytes, which
        // would round to 0, also shows 1.
        _rateValue->setValue(int(std::clamp<qint64>(std::llround(double(bytesPerSecond) / double(kKiB)), 1,
                                                    _rateValue->maximum())));
        _rateUnit->setCurrentIndex(0);
    }
}

void SettingsDialog::_updateEnabled()
{
    const bool custom = _rateChoice->currentIndex() == _rateChoice->count() - 1;
    _rateValue->setEnabled(custom);
    _rateUnit->setEnabled(custom);
    const bool scheduled = _scheduleEnabled->isChecked();
    _startTime->setEnabled(scheduled);
    _stopEnabled->setEnabled(scheduled);
    // The stop time needs both boxes. Unticking the schedule disables the stop box without
    // clearing it, so the choice is back when the schedule is ticked again.
    _stopTime->setEnabled(scheduled && _stopEnabled->isChecked());
    for (QPushButton* day : _dayButtons)
        day->setEnabled(scheduled);
}

AppSettings SettingsDialog::settings() const
{
    // Starts from the defaults, not from the settings the dialog was opened with, so a field of
    // AppSettings that is not assigned below would return to its default on saving.
    AppSettings out;
    const int rate = _rateChoice->currentIndex();
    // Row 0 matches neither branch and leaves maxRate at its default. In the custom row the value
    // is widened to qint64 before multiplying, since 999999 MB/s is about 1.05e12 bytes and does
    // not fit in 32 bits.
    if (rate > 0 && rate <= rateChoices().size())
        out.maxRate = rateChoices().at(rate - 1);
    else if (rate == _rateChoice->count() - 1)
        out.maxRate = qint64(_rateValue->value()) * (_rateUnit->currentIndex() == 1 ? kMiB : kKiB);
    out.connectionsPerFile = _connections->value();
    out.schedule.enabled = _scheduleEnabled->isChecked();
    out.schedule.start = _startTime->time();
    // The start time and the days are kept even with the schedule off, but a stop time is written
    // only while its box is ticked.
    if (_stopEnabled->isChecked())
        out.schedule.stop = _stopTime->time();
    out.schedule.days = 0;
    for (int day = 1; day <= 7; ++day)
        out.schedule.setDay(day, _dayButtons[day - 1]->isChecked());
    // currentIndex() is -1 with no selection; the clamp turns that into 0 and keeps the cast
    // within the four entries.
    out.runEndAction = RunEndAction(std::clamp(_runEndChoice->currentIndex(), 0, 3));
    return out;
}

SettingsDialog* SettingsDialog::present(QWidget* context, DownloadStore& store)
{
    // Without a context there is no window to search, and a new dialog is made directly. Hidden
    // dialogs under the window are passed over, so a closed one that still exists is not reused. A
    // reused dialog keeps its unsaved edits, as its fields are not loaded again.
    if (QWidget* window = context ? context->window() : nullptr) {
        for (SettingsDialog* open : window->findChildren<SettingsDialog*>()) {
            if (open->isVisible()) {
                open->raise();
                open->activateWindow();
                return open;
            }
        }
    }
    auto* dialog = new SettingsDialog(context, store.settings());
    // The store may be gone by the time the dialog is answered; the QPointer then makes the
    // callback skip the write. The dialog itself is captured as a plain pointer, so it must still
    // exist when the callback runs.
    QPointer<DownloadStore> target(&store);
    return AlertDialog::present(dialog, [dialog, target](bool save) {
        if (save && target)
            target->setSettings(dialog->settings());
    });
}
