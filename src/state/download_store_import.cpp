// Importing links: parse, group by course, classify each link against the list and the disk,
// ask about repeats one question at a time, insert, and finish with one redraw and one save.
//
// An import that waits for an answer, or for its next slice, holds only parsed links (values)
// and names, never nodes: whatever the tree went through meanwhile (progress reports,
// deletions), the insertion afterwards looks everything up afresh.
//
// Imports run one after another. A long one (a batch of many thousand links from the command
// line, say) works in slices of kImportSliceMs on the store's clock and lets the event loop run
// between them; it asks the same questions and ends with the same counts as in one go.

#include "state/download_store.h"

#include "services/clipboard_import_service.h"
#include "platform/clipboard_source.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>

#include <new>

namespace {

const QString kNormalFileRoot = QStringLiteral("download-folder");

// The longest an import works before it lets the window draw and take input again.
constexpr qint64 kImportSliceMs = 20;

} // namespace

struct DownloadStore::ImportRun
{
    struct Group
    {
        QString courseName;
        QList<ParsedLink> links;
    };
    // What is left of the group being handled, in this order.
    enum class Step {
        classify,       // every verdict, before anything of the group is inserted
        insertVerdicts, // a course: its new links and those found on disk
        askCourse,      // a course listed whole: add a renamed copy?
        insertCopy,
        insertFresh,    // normal files: those that repeat nothing
        askNormalFiles, // normal files that repeat: add them under free names?
        insertRepeats,
        done,
    };
    // After the last group: the steps of the end, each in a slice of its own once the import
    // was sliced.
    enum class End { expansion, files, visibleFiles, redraw, save, done };

    // The links as given, or the text they are cut from; parsed into `groups` (in the order of
    // each course's first link).
    std::optional<CourseUrlParser::LinkScanner> text;
    QStringList urls;
    qsizetype parsed = 0;
    bool parsedAll = false;
    QHash<QString, qsizetype> groupOf;
    QList<Group> groups;

    qsizetype next = 0; // the group being handled
    Step step = Step::classify;
    qsizetype cursor = 0; // the next link of the step
    // The group's verdicts, beside its links.
    QList<LinkClassification> verdicts;
    bool allListed = true;
    bool insertedAny = false;
    // Normal files that repeat (indexes into the group's links), waiting for the answer.
    QList<qsizetype> repeats;
    // The name of a course's renamed copy.
    QString copyName;
    // The group's folders as paths, and whether each is a folder on disk: a file cannot be in a
    // folder that is not there, which saves asking the disk about every file of a new course.
    struct Folder
    {
        QString path;
        bool exists = false;
    };
    QString foldersOfCourse;
    QHash<QStringList, Folder> folders;

    End end = End::expansion;
    QString folder;
    ImportResult result;
    QSet<QString> touched;
    CourseQuestion onDuplicateCourse;
    NormalFilesQuestion onDuplicateNormalFiles;
    ImportDone done;

    // While a question callback has not returned yet; an answer given inside it waits here.
    bool inQuestion = false;
    std::optional<bool> earlyAnswer;
    // Set once the open question is answered (or given up at the end of the program).
    std::shared_ptr<bool> answered;
    // Whether the import has let the event loop run at least once.
    bool sliced = false;
};

bool DownloadStore::_isCountableLink(const ParsedLink& link)
{
    return CourseUrlParser::nodeTypeForFileName(link.fileName) != NodeType::subtitle;
}

void DownloadStore::importFromClipboard(CourseQuestion onDuplicateCourse,
                                        NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
{
    if (_disposed)
        return;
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
    // The links are cut from the text as the import goes: a text of megabytes is never cut
    // in one go, nor held twice.
    auto run = std::make_shared<ImportRun>();
    run->text.emplace(text);
    run->onDuplicateCourse = std::move(onDuplicateCourse);
    run->onDuplicateNormalFiles = std::move(onDuplicateNormalFiles);
    run->done = std::move(done);
    _enqueueImport(std::move(run));
}

void DownloadStore::addLinksWithDuplicateHandling(const QStringList& urls, CourseQuestion onDuplicateCourse,
                                                  NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
{
    if (_disposed)
        return;
    if (!_loaded) {
        // Classified against the whole list and placed under its folder once they are known.
        _deferredImports.push_back({urls, std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                                    std::move(done)});
        return;
    }
    auto run = std::make_shared<ImportRun>();
    run->urls = urls;
    run->onDuplicateCourse = std::move(onDuplicateCourse);
    run->onDuplicateNormalFiles = std::move(onDuplicateNormalFiles);
    run->done = std::move(done);
    _enqueueImport(std::move(run));
}

void DownloadStore::_enqueueImport(std::shared_ptr<ImportRun> run)
{
    _waitingImports.push_back(std::move(run));
    _startNextImport();
}

void DownloadStore::_startNextImport()
{
    // An import that ends inside this loop (its `done` may ask for another) leaves the next one
    // to the loop rather than nesting.
    if (_startingImports)
        return;
    _startingImports = true;
    const auto reset = qScopeGuard([this] { _startingImports = false; });
    while (!_activeImport && !_waitingImports.empty() && !_disposed) {
        const std::shared_ptr<ImportRun> run = std::move(_waitingImports.front());
        _waitingImports.pop_front();
        _activeImport = run;
        // The folder of the moment the import begins, as when imports ran at once.
        run->folder = _downloadRoot.value_or(QDir::currentPath());
        _runImport(run);
    }
}

void DownloadStore::_resumeImportLater(const std::shared_ptr<ImportRun>& run)
{
    run->sliced = true;
    _importResume = _time.after(0, this, [this, run] {
        // Keeps the firing handle (and this callback) alive until it returns.
        TimerHandle fired = std::move(_importResume);
        if (!_disposed && run == _activeImport)
            _runImport(run);
    });
}

void DownloadStore::_runImport(const std::shared_ptr<ImportRun>& run)
{
    ImportRun& r = *run;
    const qint64 sliceStart = _time.now();
    const std::function<bool()> sliceOver = [this, sliceStart] {
        return !_importsInOneGo && _time.now() - sliceStart >= kImportSliceMs;
    };
    // Whether this slice did some of the work already.
    bool worked = false;

    const auto take = [&r](const QString& text) {
        std::optional<ParsedLink> link = CourseUrlParser::parse(text);
        if (!link)
            return;
        auto it = r.groupOf.constFind(link->courseName);
        if (it == r.groupOf.constEnd()) {
            it = r.groupOf.insert(link->courseName, r.groups.size());
            r.groups.append({link->courseName, {}});
        }
        ImportRun::Group& group = r.groups[*it];
        // One string per course, one list per run of links in the same folder: a batch of links
        // to one course need not carry its name a hundred thousand times.
        link->courseName = group.courseName;
        if (!group.links.isEmpty() && group.links.constLast().folderSegments == link->folderSegments)
            link->folderSegments = group.links.constLast().folderSegments;
        group.links.append(std::move(*link));
    };
    if (r.text) {
        while (const std::optional<QString> link = r.text->next()) {
            worked = true;
            take(*link);
            if (sliceOver())
                return _resumeImportLater(run);
        }
        r.text.reset();
    }
    while (r.parsed < r.urls.size()) {
        worked = true;
        take(r.urls.at(r.parsed));
        ++r.parsed;
        if (sliceOver())
            return _resumeImportLater(run);
    }
    if (!r.parsedAll) {
        r.parsedAll = true;
        r.urls = QStringList();
        r.parsed = 0;
        r.groupOf = {};
        qsizetype links = 0;
        for (const ImportRun::Group& group : std::as_const(r.groups))
            links += group.links.size();
        if (links > 0)
            _reserveIndexes(links);
    }

    while (r.next < r.groups.size()) {
        worked = true;
        bool goOn = true;
        try {
            goOn = _stepGroup(run, sliceOver);
        } catch (const std::bad_alloc&) {
            // The import runs from the event loop, which no exception may reach: running out of
            // memory ends this group only; what it inserted stays.
            r.step = ImportRun::Step::done;
        }
        if (r.step == ImportRun::Step::done) {
            // The group's links are no longer needed: they are in the tree, or dropped.
            r.groups[r.next] = {};
            r.verdicts = {};
            r.repeats = {};
            r.folders = {};
            r.foldersOfCourse.clear();
            r.allListed = true;
            r.insertedAny = false;
            r.cursor = 0;
            r.step = ImportRun::Step::classify;
            ++r.next;
        }
        if (r.answered)
            return; // the answer resumes the import
        if (!goOn || (r.next < r.groups.size() && sliceOver()))
            return _resumeImportLater(run);
    }

    // The end: one expansion, one redraw and one save, as for an import in one go. After a
    // sliced import each comes in a slice of its own.
    const bool anything = r.result.added > 0 || r.result.restored > 0;
    while (anything && r.end != ImportRun::End::done) {
        if (r.sliced && worked && !_importsInOneGo)
            return _resumeImportLater(run);
        worked = true;
        switch (r.end) {
        case ImportRun::End::expansion:
            _recomputeDefaultExpansion(r.touched);
            _invalidateFileCache();
            r.end = ImportRun::End::files;
            break;
        case ImportRun::End::files:
            // The file lists every view reads, made before the redraw rather than inside it.
            allFiles();
            r.end = ImportRun::End::visibleFiles;
            break;
        case ImportRun::End::visibleFiles:
            visibleFiles();
            r.end = ImportRun::End::redraw;
            break;
        case ImportRun::End::redraw:
            notifyListeners();
            r.end = ImportRun::End::save;
            break;
        case ImportRun::End::save:
            _persist();
            r.end = ImportRun::End::done;
            break;
        case ImportRun::End::done:
            break;
        }
    }
    _endImport(run);
}

bool DownloadStore::_stepGroup(const std::shared_ptr<ImportRun>& run, const std::function<bool()>& sliceOver)
{
    using Step = ImportRun::Step;
    ImportRun& r = *run;
    ImportRun::Group& group = r.groups[r.next];
    const bool normalFiles = group.courseName == kNormalFileRoot;
    // A link that went in is let go at once: its names live on in its node, and letting go of
    // a whole group at its end would take long.
    const auto release = [&group](qsizetype index) { group.links[index] = ParsedLink(); };

    switch (r.step) {
    case Step::classify: {
        // Every verdict against the tree (and the disk) as it stood before the group's first
        // insertion.
        if (r.cursor == 0)
            r.verdicts.resize(group.links.size());
        for (; r.cursor < group.links.size();) {
            const ParsedLink& link = group.links[r.cursor];
            LinkClassification& c = r.verdicts[r.cursor];
            if (_urlAlreadyExists(link.url)) {
                c.kind = LinkKind::duplicate;
            } else {
                r.allListed = false;
                bool folderExists = false;
                c.savePath = _savePathFor(r, link, &folderExists);
                if (folderExists) {
                    const QFileInfo info(c.savePath);
                    if (info.isFile()) {
                        c.kind = LinkKind::existingOnDisk;
                        c.existingSize = info.size();
                    }
                }
            }
            ++r.cursor;
            if (sliceOver())
                return false;
        }
        r.cursor = 0;
        if (normalFiles) {
            r.step = Step::insertFresh;
        } else if (!r.allListed) {
            r.step = Step::insertVerdicts;
        } else {
            r.step = r.onDuplicateCourse ? Step::askCourse : Step::done;
        }
        return true;
    }
    case Step::insertVerdicts:
        for (; r.cursor < group.links.size();) {
            const ParsedLink& link = group.links[r.cursor];
            LinkClassification& c = r.verdicts[r.cursor];
            ++r.cursor;
            if (c.kind != LinkKind::duplicate) {
                const bool existing = c.kind == LinkKind::existingOnDisk;
                _insertParsedLinkAt(link, std::move(c.savePath), existing ? DownloadStatus::existing : DownloadStatus::queued,
                                    c.existingSize);
                if (_isCountableLink(link))
                    ++(existing ? r.result.restored : r.result.added);
                r.insertedAny = true;
            }
            release(r.cursor - 1);
            if (sliceOver())
                break;
        }
        if (r.insertedAny)
            r.touched.insert(group.courseName);
        if (r.cursor < group.links.size())
            return false;
        r.step = Step::done;
        return true;
    case Step::insertFresh:
        // Which links repeat was decided before anything went in; those that do wait for the
        // answer.
        for (; r.cursor < group.links.size();) {
            const ParsedLink& link = group.links[r.cursor];
            LinkClassification& c = r.verdicts[r.cursor];
            if (c.kind != LinkKind::fresh) {
                r.repeats.append(r.cursor);
            } else {
                _insertParsedLinkAt(link, std::move(c.savePath), DownloadStatus::queued);
                if (_isCountableLink(link))
                    ++r.result.added;
                release(r.cursor);
            }
            ++r.cursor;
            if (sliceOver())
                return false;
        }
        r.cursor = 0;
        r.step = !r.repeats.isEmpty() && r.onDuplicateNormalFiles ? Step::askNormalFiles : Step::done;
        if (r.step == Step::done)
            r.touched.insert(kNormalFileRoot);
        return true;
    case Step::askCourse:
    case Step::askNormalFiles:
        _ask(run);
        return r.step != Step::askCourse && r.step != Step::askNormalFiles;
    case Step::insertCopy:
        if (r.cursor == 0) {
            const QString& folder = r.folder;
            r.copyName = CourseUrlParser::generateUniqueCourseName(group.courseName, [this, &folder](const QString& candidate) {
                if (_firstRootNamed(candidate))
                    return true;
                // The unchanged candidate, as a folder of the download folder.
                QString path = folder;
                if (!path.isEmpty() && !path.endsWith(u'/') && !path.endsWith(QDir::separator()))
                    path += u'/';
                return _existsSyncSafe(path + candidate);
            });
            r.touched.insert(r.copyName);
        }
        for (; r.cursor < group.links.size();) {
            ParsedLink copy = group.links[r.cursor];
            copy.courseName = r.copyName;
            copy.isNormalFile = false;
            _insertParsedLinkAt(copy, _savePathFor(r, copy), DownloadStatus::queued);
            if (_isCountableLink(copy))
                ++r.result.added;
            release(r.cursor);
            ++r.cursor;
            if (sliceOver())
                return false;
        }
        r.step = Step::done;
        return true;
    case Step::insertRepeats:
        // Each free name is looked for after the previous copy went in.
        for (; r.cursor < r.repeats.size();) {
            const ParsedLink copy = _withUniqueFileName(group.links[r.repeats[r.cursor]], r.folder);
            _insertParsedLink(copy, r.folder, DownloadStatus::queued);
            if (_isCountableLink(copy))
                ++r.result.added;
            release(r.repeats[r.cursor]);
            ++r.cursor;
            if (sliceOver())
                return false;
        }
        r.touched.insert(kNormalFileRoot);
        r.step = Step::done;
        return true;
    case Step::done:
        return true;
    }
    return true;
}

QString DownloadStore::_savePathFor(ImportRun& run, const ParsedLink& link, bool* folderExists)
{
    if (run.foldersOfCourse != link.courseName) {
        run.folders.clear();
        run.foldersOfCourse = link.courseName;
    }
    auto it = run.folders.find(link.folderSegments);
    if (it == run.folders.end()) {
        ImportRun::Folder folder;
        folder.path = _computeFolderPath(link, run.folder);
        folder.exists = _existsSyncSafe(folder.path);
        it = run.folders.insert(link.folderSegments, std::move(folder));
    }
    if (folderExists)
        *folderExists = it->exists;
    return _savePathIn(it->path, link.fileName);
}

// Asks the group's question; the step moves on when it is answered (at once or later).
void DownloadStore::_ask(const std::shared_ptr<ImportRun>& run)
{
    ImportRun& r = *run;
    const ImportRun::Group& group = r.groups[r.next];
    QPointer<DownloadStore> self(this);
    auto answered = std::make_shared<bool>(false);
    r.answered = answered;
    r.earlyAnswer.reset();
    r.inQuestion = true;
    const auto answer = [self, run, answered](bool yes) {
        if (*answered)
            return;
        *answered = true;
        if (!self || self->_disposed)
            return;
        if (run->inQuestion) {
            run->earlyAnswer = yes;
            return;
        }
        run->answered.reset();
        self->_answer(*run, yes);
        if (run == self->_activeImport)
            self->_runImport(run);
    };
    try {
        if (r.step == ImportRun::Step::askCourse)
            r.onDuplicateCourse(group.courseName, answer);
        else
            r.onDuplicateNormalFiles(int(r.repeats.size()), answer);
    } catch (const std::bad_alloc&) {
        // The group ends here; an answer arriving later changes nothing.
        *answered = true;
        r.inQuestion = false;
        r.answered.reset();
        throw;
    }
    r.inQuestion = false;
    if (r.earlyAnswer) {
        r.answered.reset();
        _answer(r, *r.earlyAnswer);
    }
}

void DownloadStore::_answer(ImportRun& run, bool yes)
{
    if (run.step == ImportRun::Step::askCourse) {
        run.step = yes ? ImportRun::Step::insertCopy : ImportRun::Step::done;
    } else {
        run.step = yes ? ImportRun::Step::insertRepeats : ImportRun::Step::done;
        if (!yes)
            run.touched.insert(kNormalFileRoot);
    }
    run.cursor = 0;
}

void DownloadStore::_endImport(const std::shared_ptr<ImportRun>& run)
{
    if (run == _activeImport)
        _activeImport.reset();
    if (run->done)
        run->done(run->result);
    _startNextImport();
}

void DownloadStore::_finishImportsNow()
{
    if (!_activeImport && _waitingImports.empty())
        return;
    _importResume.cancel();
    // Nobody is left to answer: an open question counts as no, later ones are not asked.
    const auto withoutQuestions = [](ImportRun& run) {
        run.onDuplicateCourse = {};
        run.onDuplicateNormalFiles = {};
    };
    for (const std::shared_ptr<ImportRun>& run : _waitingImports)
        withoutQuestions(*run);
    const bool wasInOneGo = _importsInOneGo;
    _importsInOneGo = true;
    if (const std::shared_ptr<ImportRun> run = _activeImport) {
        withoutQuestions(*run);
        if (run->answered) {
            *run->answered = true;
            run->answered.reset();
            _answer(*run, false);
        }
        _runImport(run);
    }
    _startNextImport();
    _importsInOneGo = wasInOneGo;
}
