#pragma once

#include "models/app_settings.h"
#include "widgets/alert_dialog.h"

#include <QList>

#include <functional>

class DownloadStore;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QTimeEdit;

// The program's settings in one dialog: the speed limit, the connections per file, the daily schedule and what happens
// when a run ends. "ذخیره" answers yes; the caller then takes settings().
class SettingsDialog final : public AlertDialog
{
    Q_OBJECT

public:
    SettingsDialog(QWidget* context, const AppSettings& settings);

    // Opens the dialog over `context`'s window with the store's settings and hands the saved
    // ones to the store. A dialog already open over that window is kept instead of a second.
    static SettingsDialog* present(QWidget* context, DownloadStore& store);

    // The limits offered in the list, in bytes per second (after "no limit", before "custom").
    static const QList<qint64>& rateChoices();
    // A limit as the dialog and the status bar show it: "512 KB/s", "2 MB/s"; "بدون محدودیت" for 0.
    static QString rateText(qint64 bytesPerSecond);

    // What the fields say now.
    AppSettings settings() const;

    QComboBox* rateChoice() const { return _rateChoice; }
    QSpinBox* rateValue() const { return _rateValue; }
    QComboBox* rateUnit() const { return _rateUnit; }
    QSpinBox* connectionsPerFile() const { return _connections; }
    QCheckBox* scheduleEnabled() const { return _scheduleEnabled; }
    QTimeEdit* startTime() const { return _startTime; }
    QCheckBox* stopEnabled() const { return _stopEnabled; }
    QTimeEdit* stopTime() const { return _stopTime; }
    // The toggle of a weekday, by Qt::DayOfWeek (1 Monday … 7 Sunday).
    QPushButton* dayButton(int dayOfWeek) const { return _dayButtons.value(dayOfWeek - 1); }
    QComboBox* runEndChoice() const { return _runEndChoice; }
    QPushButton* saveButton() const { return _save; }

private:
    void _showRate(qint64 bytesPerSecond);
    void _updateEnabled();

    QComboBox* _rateChoice = nullptr;
    QSpinBox* _rateValue = nullptr;
    QComboBox* _rateUnit = nullptr;
    QSpinBox* _connections = nullptr;
    QCheckBox* _scheduleEnabled = nullptr;
    QTimeEdit* _startTime = nullptr;
    QCheckBox* _stopEnabled = nullptr;
    QTimeEdit* _stopTime = nullptr;
    QList<QPushButton*> _dayButtons; // by Qt::DayOfWeek - 1
    QComboBox* _runEndChoice = nullptr;
    QPushButton* _save = nullptr;
};
