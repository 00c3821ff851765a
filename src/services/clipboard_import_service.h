#pragma once

#include <QStringList>

#include <functional>

class ClipboardSource;

// Reads copied links from the clipboard. Only static operations.
class ClipboardImportService
{
public:
    ClipboardImportService() = delete;

    // Calls `done` with the link strings found in the clipboard's text, in order; an empty list
    // when the clipboard holds no text or only white space.
    static void readLinksFromClipboard(ClipboardSource& clipboard, std::function<void(QStringList)> done);
};
