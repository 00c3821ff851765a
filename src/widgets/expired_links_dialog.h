#pragma once

#include "widgets/alert_dialog.h"

// Tells the user that a course's links expired and its unfinished items were removed, or, for
// a file outside any course, that its link expired and that file was removed.
class ExpiredLinksDialog final : public AlertDialog
{
    Q_OBJECT

public:
    enum class Subject { course, file };

    ExpiredLinksDialog(const QString& courseName, QWidget* context) : ExpiredLinksDialog(Subject::course, courseName, context) {}
    ExpiredLinksDialog(Subject subject, const QString& name, QWidget* context);

    // Opens the notice over `context`; `onClosed` (optional) runs once it has been closed.
    // Callers need not wait for it.
    static ExpiredLinksDialog* present(QWidget* context, const QString& courseName,
                                       std::function<void()> onClosed = {});
    static ExpiredLinksDialog* presentForFile(QWidget* context, const QString& fileName,
                                              std::function<void()> onClosed = {});

    // The course's name, or the file's.
    QString courseName() const { return _courseName; }
    Subject subject() const { return _subject; }

private:
    Subject _subject;
    QString _courseName;
};
