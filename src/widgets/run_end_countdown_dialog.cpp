/*
 * Shows a message whose remaining seconds follow the controller's ticks, and turns the way it
 * closes into a decision. The pending action is read once at construction, so the title and the
 * later ticks name the same action. When the countdown ends, the dialog closes as accepted; on a
 * negative answer the callback from present() cancels the controller.
 */
#include "widgets/run_end_countdown_dialog.h"

#include "state/run_end_controller.h"

#include <QPointer>

RunEndCountdownDialog::RunEndCountdownDialog(QWidget* context, RunEndController& controller)
    : AlertDialog(context), _action(controller.pendingAction())
{
    setTitle(_action == RunEndAction::suspend ? QStringLiteral("رفتن به حالت خواب")
                                              : QStringLiteral("خاموش کردن رایانه"));
    setBody(bodyText(_action, controller.secondsLeft()));
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Raised, false);
    connect(&controller, &RunEndController::countdownTicked, this,
            [this](int secondsLeft) { setBody(bodyText(_action, secondsLeft)); });
    // Over by itself: close without cancelling anything.
    connect(&controller, &RunEndController::countdownEnded, this, [this] { done(QDialog::Accepted); });
}

QString RunEndCountdownDialog::bodyText(RunEndAction action, int secondsLeft)
{
    // An action other than suspend gets the shut-down wording.
    const QString what = action == RunEndAction::suspend ? QStringLiteral("به حالت خواب می‌رود")
                                                         : QStringLiteral("خاموش می‌شود");
    return QStringLiteral("همه‌ی دانلودها تمام شد. رایانه تا %1 ثانیه‌ی دیگر %2.")
        .arg(QString::number(secondsLeft), what);
}

RunEndCountdownDialog* RunEndCountdownDialog::present(QWidget* context, RunEndController& controller)
{
    // The dialog may outlive the controller, so the callback holds a QPointer, which turns null
    // when the controller is destroyed.
    QPointer<RunEndController> owner(&controller);
    return AlertDialog::present(new RunEndCountdownDialog(context, controller), [owner](bool ended) {
        // Any way out but the end of the countdown cancels it.
        if (!ended && owner)
            owner->cancel();
    });
}
