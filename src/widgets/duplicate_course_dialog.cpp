/*
 * Words a yes-or-no question around a course name and ties an answer to each of its two buttons;
 * ask() builds the dialog and hands it to the base class with the caller's callback.
 */
#include "widgets/duplicate_course_dialog.h"

DuplicateCourseDialog::DuplicateCourseDialog(const QString& courseName, QWidget* context)
    : AlertDialog(context), _courseName(courseName)
{
    setTitle(QStringLiteral("دوره از قبل وجود دارد"));
    // The name is shown whole, as the links give it.
    setBody(QStringLiteral("دوره «") + isolate(courseName)
            + QStringLiteral("» از قبل در لیست یا مسیر دانلود وجود دارد.\n")
            + QStringLiteral("به هر حال اضافه شود؟"));
    // The last argument is the answer onAnswer gets from this button.
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Text, false);
    addButton(QStringLiteral("اضافه شود"), AppTheme::ButtonKind::Filled, true);
}

DuplicateCourseDialog* DuplicateCourseDialog::ask(QWidget* context, const QString& courseName,
                                                  std::function<void(bool)> onAnswer)
{
    return present(new DuplicateCourseDialog(courseName, context), std::move(onAnswer));
}
