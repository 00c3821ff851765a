#pragma once

#include "platform/clipboard_source.h"
#include "platform/folder_picker.h"

#include <QPointer>

class QWidget;

// The system clipboard behind the store's clipboard interface.
class SystemClipboardSource final : public ClipboardSource
{
public:
    void readText(std::function<void(QString)> done) override;
};

// The platform's folder dialog behind the store's folder-picker interface; opened with open()
// over the parent window (which takes no input meanwhile), answering when it closes. Only one is
// open at a time.
class DialogFolderPicker final : public FolderPicker
{
public:
    explicit DialogFolderPicker(QWidget* parent = nullptr) : _parent(parent) {}
    void setParent(QWidget* parent) { _parent = parent; }
    void chooseFolder(const QString& title, const QString& startFolder,
                      std::function<void(std::optional<QString>)> done) override;

    // The picker on screen, if any.
    QWidget* openDialog() const { return _open; }

private:
    QPointer<QWidget> _parent;
    QPointer<QWidget> _open;
};
