#pragma once

#include "widgets/alert_dialog.h"

// Asks whether a course whose links are all known already shall be added once more.
class DuplicateCourseDialog final : public AlertDialog
{
    Q_OBJECT

public:
    DuplicateCourseDialog(const QString& courseName, QWidget* context);

    // Opens the question over `context`; `onAnswer` gets true for "اضافه شود", false otherwise.
    static DuplicateCourseDialog* ask(QWidget* context, const QString& courseName,
                                      std::function<void(bool)> onAnswer);

    QString courseName() const { return _courseName; }

private:
    QString _courseName;
};
