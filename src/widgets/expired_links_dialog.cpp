/*
 * Builds a one-button notice in two wordings, for a course or for a single file, and runs an
 * optional callback once it closes. present() and presentForFile() differ only in the subject they
 * pass on. Both go through openNotice(), which fits a callback without arguments to the base
 * class's answer callback. The code here only reports the removal and changes no list itself.
 */
#include "widgets/expired_links_dialog.h"

ExpiredLinksDialog::ExpiredLinksDialog(Subject subject, const QString& name, QWidget* context)
    : AlertDialog(context), _subject(subject), _courseName(name)
{
    if (subject == Subject::course) {
        setTitle(QStringLiteral("لینک‌ها منقضی شدند"));
        setBody(QStringLiteral("لینک‌های دوره «") + isolate(name)
                + QStringLiteral("» منقضی شده‌اند. لطفاً دوباره کپی و وارد کنید.\n\n")
                + QStringLiteral("موارد ناتمام این دوره از لیست حذف شدند؛ فایل‌های "
                                 "تکمیل‌شده/ازقبل‌موجود دست‌نخورده باقی ماندند."));
    } else {
        setTitle(QStringLiteral("لینک منقضی شد"));
        setBody(QStringLiteral("لینک فایل «") + isolate(name)
                + QStringLiteral("» منقضی شده است. لطفاً دوباره کپی و وارد کنید.\n\n")
                + QStringLiteral("فقط همین فایل ناتمام از لیست حذف شد؛ دانلودهای دیگر دست‌نخورده "
                                 "باقی ماندند."));
    }
    // There is nothing to choose, so openNotice() ignores this answer.
    addButton(QStringLiteral("متوجه شدم"), AppTheme::ButtonKind::Raised, true);
}

namespace {

ExpiredLinksDialog* openNotice(ExpiredLinksDialog* dialog, std::function<void()> onClosed)
{
    return AlertDialog::present(dialog, [onClosed = std::move(onClosed)](bool) {
        // onClosed defaults to an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (onClosed)
            onClosed();
    });
}

} // namespace

ExpiredLinksDialog* ExpiredLinksDialog::present(QWidget* context, const QString& courseName,
                                                std::function<void()> onClosed)
{
    return openNotice(new ExpiredLinksDialog(Subject::course, courseName, context), std::move(onClosed));
}

ExpiredLinksDialog* ExpiredLinksDialog::presentForFile(QWidget* context, const QString& fileName,
                                                       std::function<void()> onClosed)
{
    return openNotice(new ExpiredLinksDialog(Subject::file, fileName, context), std::move(onClosed));
}
