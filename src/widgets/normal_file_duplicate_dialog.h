#pragma once

#include "widgets/alert_dialog.h"

// Asks whether normal files that are listed or on disk already shall be added again as new files.
class NormalFileDuplicateDialog final : public AlertDialog
{
    Q_OBJECT

public:
    NormalFileDuplicateDialog(int count, QWidget* context);

    // Opens the question over `context`; `onAnswer` gets true for "اضافه شود", false otherwise.
    static NormalFileDuplicateDialog* ask(QWidget* context, int count,
                                          std::function<void(bool)> onAnswer);

    int count() const { return _count; }

private:
    int _count;
};
