#include "widgets/expired_links_dialog.h"

ExpiredLinksDialog::ExpiredLinksDialog(const QString& courseName, QWidget* context)
    : AlertDialog(context), _courseName(courseName)
{
    setTitle(QStringLiteral("لینک‌ها منقضی شدند"));
    setBody(QStringLiteral("لینک‌های دوره «") + isolate(courseName)
            + QStringLiteral("» منقضی شده‌اند. لطفاً دوباره کپی و وارد کنید.\n\n")
            + QStringLiteral("موارد ناتمام این دوره از لیست حذف شدند؛ فایل‌های "
                             "تکمیل‌شده/ازقبل‌موجود دست‌نخورده باقی ماندند."));
    addButton(QStringLiteral("متوجه شدم"), AppTheme::ButtonKind::Raised, true);
}

ExpiredLinksDialog* ExpiredLinksDialog::present(QWidget* context, const QString& courseName,
                                                std::function<void()> onClosed)
{
    return AlertDialog::present(new ExpiredLinksDialog(courseName, context),
                                [onClosed = std::move(onClosed)](bool) {
                                    if (onClosed)
                                        onClosed();
                                });
}
