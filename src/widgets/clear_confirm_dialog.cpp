/*
 * Fills the shared alert dialog with the wording and buttons of two removal questions. Nothing is
 * removed here: ask() returns while the question is still open, and the caller acts on the answer
 * its callback receives.
 */
#include "widgets/clear_confirm_dialog.h"

ClearConfirmDialog::ClearConfirmDialog(QWidget* context) : AlertDialog(context)
{
    setTitle(QStringLiteral("لیست دانلود را پاکسازی می‌کنید؟"));
    setBody(QStringLiteral("همه‌ی موارد از این لیست حذف می‌شوند. فایل‌های نیمه‌کاره از دستگاه هم "
                           "حذف می‌شوند، اما فایل‌های تکمیل‌شده روی دستگاه دست‌نخورده باقی "
                           "می‌مانند."));
    // Cancel is added first because the base class gives the keyboard to the first button, so
    // pressing Enter right after opening answers no.
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Text, false);
    addButton(QStringLiteral("پاکسازی"), AppTheme::ButtonKind::Danger, true);
}

ClearConfirmDialog* ClearConfirmDialog::ask(QWidget* context, std::function<void(bool)> onAnswer)
{
    // The dialog must come from new, as present() has it deleted with deleteLater() once answered.
    return present(new ClearConfirmDialog(context), std::move(onAnswer));
}

DeleteItemConfirmDialog::DeleteItemConfirmDialog(QWidget* context) : AlertDialog(context)
{
    setTitle(QStringLiteral("این مورد را حذف می‌کنید؟"));
    setBody(QStringLiteral("اگر دانلود این مورد کامل نشده باشد، فایل نیمه‌کاره‌اش نیز از دستگاه "
                           "حذف خواهد شد. اگر قبلاً تکمیل شده باشد، فقط از این لیست حذف می‌شود و "
                           "خود فایل روی دستگاه دست‌نخورده می‌ماند."));
    // The order matters here too: the first button added takes the initial focus.
    addButton(QStringLiteral("انصراف"), AppTheme::ButtonKind::Text, false);
    addButton(QStringLiteral("حذف"), AppTheme::ButtonKind::Danger, true);
}

DeleteItemConfirmDialog* DeleteItemConfirmDialog::ask(QWidget* context,
                                                      std::function<void(bool)> onAnswer)
{
    return present(new DeleteItemConfirmDialog(context), std::move(onAnswer));
}
