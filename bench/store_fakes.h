#pragma once

// Stand-ins for the store's clipboard and folder picker: the benchmarks never ask the user.

#include "platform/clipboard_source.h"
#include "platform/folder_picker.h"

#include <QString>

#include <functional>
#include <optional>

class NoClipboard final : public ClipboardSource
{
public:
    void readText(std::function<void(QString)> done) override { done(QString()); }
};

class FixedFolder final : public FolderPicker
{
public:
    QString folder;
    void chooseFolder(const QString&, const QString&, std::function<void(std::optional<QString>)> done) override
    {
        done(folder);
    }
};
