#pragma once

#include "widgets/alert_dialog.h"

// The two confirmations before something is removed from the list.

// Before the whole list is cleared.
class ClearConfirmDialog final : public AlertDialog
{
    Q_OBJECT

public:
    explicit ClearConfirmDialog(QWidget* context);

    // Opens the question over `context`; `onAnswer` gets true for "پاکسازی", false otherwise.
    static ClearConfirmDialog* ask(QWidget* context, std::function<void(bool)> onAnswer);
};

// Before one row (a folder, or a file with its subtitles) is deleted.
class DeleteItemConfirmDialog final : public AlertDialog
{
    Q_OBJECT

public:
    explicit DeleteItemConfirmDialog(QWidget* context);

    // Opens the question over `context`; `onAnswer` gets true for "حذف", false otherwise.
    static DeleteItemConfirmDialog* ask(QWidget* context, std::function<void(bool)> onAnswer);
};
