#pragma once

#include "widgets/alert_dialog.h"

// Tells the user that a course's links expired and its unfinished items were removed.
class ExpiredLinksDialog final : public AlertDialog
{
    Q_OBJECT

public:
    ExpiredLinksDialog(const QString& courseName, QWidget* context);

    // Opens the notice over `context`; `onClosed` (optional) runs once it has been closed.
    // Callers need not wait for it.
    static ExpiredLinksDialog* present(QWidget* context, const QString& courseName,
                                       std::function<void()> onClosed = {});

    QString courseName() const { return _courseName; }

private:
    QString _courseName;
};
