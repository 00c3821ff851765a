#pragma once

#include <QString>

#include <functional>
#include <optional>

// The platform's folder-picker dialog as the store sees it. The user interface supplies the real
// one; tests answer as they like.
class FolderPicker
{
public:
    virtual ~FolderPicker() = default;
    // Lets the user choose a folder under `title`, starting in `startFolder` (the current
    // download folder; empty for the platform's choice); `done` gets its path, or nothing when
    // the user cancelled or the dialog failed. `done` may run before this returns or later, on
    // the caller's thread.
    virtual void chooseFolder(const QString& title, const QString& startFolder,
                              std::function<void(std::optional<QString>)> done) = 0;
};
