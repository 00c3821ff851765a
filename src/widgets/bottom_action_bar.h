#pragma once

#include "models/download_status.h"

#include <QFrame>

#include <optional>

class DownloadStore;
class QLabel;
class QPushButton;

// The last row of the home screen: start/resume/stop and clearing the whole list.
class BottomActionBar final : public QFrame
{
    Q_OBJECT

public:
    explicit BottomActionBar(DownloadStore& store, QWidget* parent = nullptr);

    QPushButton* primaryButton() const { return _primary; }
    QPushButton* clearButton() const { return _clear; }

private:
    void refresh();
    void _confirmClear();

    DownloadStore& _store;
    QPushButton* _primary = nullptr;
    // What the primary button shows now; its text and icon are set only when this changes.
    std::optional<PrimaryButtonState> _primaryShown;
    QPushButton* _clear = nullptr;
};
