/*
 * Asks one question about files downloaded before, worded by their count, and gives each button
 * its answer; ask() creates the dialog and passes it on with the callback.
 */
#include "widgets/normal_file_duplicate_dialog.h"

NormalFileDuplicateDialog::NormalFileDuplicateDialog(int count, QWidget* context)
    : AlertDialog(context), _count(count)
{
    setTitle(QStringLiteral("فایل تکراری"));
    // The singular text names no number, so a count of 0 would get it too; from 2 on the body
    // starts with the count.
    if (count <= 1) {
        setBody(QStringLiteral("قبلاً دانلودش کردید!\n")
                + QStringLiteral("به‌عنوان فایل جدید اضافه شود؟"));
    } else {
        setBody(QString::number(count)
                + QStringLiteral(" مورد از لینک‌ها را قبلاً دانلود کردید\n")
                + QStringLiteral("به‌عنوان فایل جدید اضافه شوند؟"));
    }
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Text, false);
    addButton(QStringLiteral("اضافه شود"), AppTheme::ButtonKind::Filled, true);
}

NormalFileDuplicateDialog* NormalFileDuplicateDialog::ask(QWidget* context, int count,
                                                          std::function<void(bool)> onAnswer)
{
    return present(new NormalFileDuplicateDialog(count, context), std::move(onAnswer));
}
