// Importing links: the store's side of it. The imports themselves (parsing, the verdicts against
// the list and the disk, the questions, the insertion) are LinkImport's and ImportRun's; the store
// hands them the text or links and adds to its tree for them.

#include "state/download_store.h"

#include "services/clipboard_import_service.h"
#include "platform/clipboard_source.h"

#include <QDir>
#include <QPointer>

void DownloadStore::importFromClipboard(CourseQuestion onDuplicateCourse,
                                        NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
{
    if (_disposed)
        return;
    // The clipboard may answer after the store is gone, so the callback holds a guarded pointer
    // that turns null with it, and checks for disposal too.
    QPointer<DownloadStore> self(this);
    _clipboard.readText([self, onDuplicateCourse = std::move(onDuplicateCourse),
                         onDuplicateNormalFiles = std::move(onDuplicateNormalFiles),
                         done = std::move(done)](const QString& text) mutable {
        if (!self || self->_disposed)
            return;
        self->importFromText(text, std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles), std::move(done));
    });
}

void DownloadStore::importFromText(const QString& text, CourseQuestion onDuplicateCourse,
                                   NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
{
    if (_disposed)
        return;
    // Before the list is loaded, the text is reduced to its links here, so that text without links
    // is answered at once with an empty result instead of waiting for the load. Afterwards the run
    // takes the raw text itself.
    if (!_loaded) {
        const QStringList links = ClipboardImportService::linksFromText(text);
        if (links.isEmpty()) {
            if (done)
                done(ImportResult{});
            return;
        }
        addLinksWithDuplicateHandling(links, std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                                      std::move(done));
        return;
    }
    auto run = std::make_shared<ImportRun>(std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                                           std::move(done));
    run->setText(text);
    _imports->enqueue(std::move(run));
}

// Links given before the load are deferred together with their questions; later ones become a run
// in the queue. A disposed store drops the request without calling `done`.
void DownloadStore::addLinksWithDuplicateHandling(const QStringList& urls, CourseQuestion onDuplicateCourse,
                                                  NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
{
    if (_disposed)
        return;
    if (!_loaded) {
        // Classified against the whole list and placed under its folder once they are known.
        _imports->defer({urls, std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles), std::move(done)});
        return;
    }
    auto run = std::make_shared<ImportRun>(std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                                           std::move(done));
    run->setUrls(urls);
    _imports->enqueue(std::move(run));
}

// Courses that share a name give one entry, so the set can be smaller than the list of roots.
QSet<QString> DownloadStore::courseNames()
{
    QSet<QString> names;
    names.reserve(qsizetype(_courses.size()));
    for (const auto& root : _courses)
        names.insert(root->name);
    return names;
}

// Returns the copy so that the caller learns the name it was given. Inserting it also records that
// name in the folder's index, so repeats of one link in a row get different names: if the first
// takes number 2, the next tries 2, finds it listed and moves on to 3.
ParsedLink DownloadStore::insertUnderFreeName(const ParsedLink& link, const QString& downloadRoot,
                                              const std::function<bool(const QString& path)>& onDisk)
{
    const ParsedLink copy = _withUniqueFileName(link, downloadRoot, onDisk);
    _insertParsedLink(copy, downloadRoot, DownloadStatus::queued);
    return copy;
}

// Takes course names, not nodes: every root with a touched name is set back to the default, and
// the other courses keep their folders as they are.
void DownloadStore::expandCourses(const QSet<QString>& touched)
{
    _recomputeDefaultExpansion(touched);
    _invalidateFileCache();
}
