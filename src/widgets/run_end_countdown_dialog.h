#pragma once

#include "models/app_settings.h"
#include "widgets/alert_dialog.h"

class RunEndController;

// Counts down before the computer is suspended or shut down at the end of a run. Its one button,
// "انصراف", and every other way of closing it cancel the countdown; it closes by itself when the
// countdown ends.
class RunEndCountdownDialog final : public AlertDialog
{
    Q_OBJECT

public:
    RunEndCountdownDialog(QWidget* context, RunEndController& controller);

    // Opens the dialog over `context`'s window for the controller's running countdown.
    static RunEndCountdownDialog* present(QWidget* context, RunEndController& controller);

    // The body for `secondsLeft` seconds before `action`.
    static QString bodyText(RunEndAction action, int secondsLeft);

private:
    RunEndAction _action;
};
