#pragma once

#include <QString>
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
    // The link strings in any text (a clipboard's, a drop's), in order; the same cutting as above.
    static QStringList linksFromText(const QString& text);
};
