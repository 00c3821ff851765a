/*
 * Turns text into link strings; the clipboard route only fetches the text and passes it through
 * the same cutting.
 */
#include "services/clipboard_import_service.h"

#include "platform/clipboard_source.h"
#include "services/course_url_parser.h"

void ClipboardImportService::readLinksFromClipboard(ClipboardSource& clipboard,
                                                    std::function<void(QStringList)> done)
{
    // The callback owns `done`, since readText may run it after this function has returned.
    clipboard.readText([done = std::move(done)](const QString& text) {
        if (done)
            done(linksFromText(text));
    });
}

QStringList ClipboardImportService::linksFromText(const QString& text)
{
    if (text.trimmed().isEmpty())
        return {};
    // The untrimmed text: the cutting trims line by line.
    return CourseUrlParser::extractUrls(text);
}
