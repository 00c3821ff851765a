// Importing links: parse, group by course, classify each link against the list and the disk,
// ask about repeats one question at a time, insert, and finish with one redraw and one save.
//
// An import that waits for an answer holds only parsed links (values) and names, never nodes:
// whatever the tree went through meanwhile (progress reports, deletions), the insertion after
// the answer looks everything up afresh.

#include "state/download_store.h"

#include "services/clipboard_import_service.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

const QString kNormalFileRoot = QStringLiteral("download-folder");

} // namespace

struct DownloadStore::_ImportRun
{
    struct Group
    {
        QString courseName;
        QList<ParsedLink> links;
    };

    QList<Group> groups;
    qsizetype next = 0; // the group being handled
    QString folder;
    ImportResult result;
    QSet<QString> touched;
    CourseQuestion onDuplicateCourse;
    NormalFilesQuestion onDuplicateNormalFiles;
    ImportDone done;
    // Normal files that repeat, waiting for the answer.
    QList<ParsedLink> repeats;
    // While a question callback has not returned yet; an answer given inside it waits here.
    bool inQuestion = false;
    std::optional<bool> earlyAnswer;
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
    ClipboardImportService::readLinksFromClipboard(
        _clipboard, [self, onDuplicateCourse = std::move(onDuplicateCourse),
                     onDuplicateNormalFiles = std::move(onDuplicateNormalFiles),
                     done = std::move(done)](const QStringList& links) mutable {
            if (!self || self->_disposed)
                return;
            if (links.isEmpty()) {
                if (done)
                    done(ImportResult{});
                return;
            }
            self->addLinksWithDuplicateHandling(links, std::move(onDuplicateCourse),
                                                std::move(onDuplicateNormalFiles), std::move(done));
        });
}

void DownloadStore::importFromText(const QString& text, CourseQuestion onDuplicateCourse,
                                   NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
{
    if (_disposed)
        return;
    const QStringList links = ClipboardImportService::linksFromText(text);
    if (links.isEmpty()) {
        if (done)
            done(ImportResult{});
        return;
    }
    addLinksWithDuplicateHandling(links, std::move(onDuplicateCourse), std::move(onDuplicateNormalFiles),
                                  std::move(done));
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
    auto run = std::make_shared<_ImportRun>();
    QHash<QString, qsizetype> groupOf;
    for (const QString& text : urls) {
        std::optional<ParsedLink> link;
        try {
            link = CourseUrlParser::parse(text);
        } catch (...) {
            link.reset(); // no usable link
        }
        if (!link)
            continue;
        auto it = groupOf.constFind(link->courseName);
        if (it == groupOf.constEnd()) {
            it = groupOf.insert(link->courseName, run->groups.size());
            run->groups.append({link->courseName, {}});
        }
        run->groups[*it].links.append(std::move(*link));
    }
    if (run->groups.isEmpty()) {
        if (done)
            done(ImportResult{});
        return;
    }
    run->folder = _downloadRoot.value_or(QDir::currentPath());
    run->onDuplicateCourse = std::move(onDuplicateCourse);
    run->onDuplicateNormalFiles = std::move(onDuplicateNormalFiles);
    run->done = std::move(done);
    _runImport(run);
}

void DownloadStore::_runImport(const std::shared_ptr<_ImportRun>& run)
{
    while (run->next < run->groups.size()) {
        bool handled = true;
        try {
            handled = _handleGroup(run);
        } catch (...) {
            // An error ends this group only; what it inserted stays.
            handled = true;
        }
        if (!handled)
            return; // an answer resumes the import
        ++run->next;
    }
    _finishImport(*run);
    if (run->done)
        run->done(run->result);
}

// Handles the current group; false while it waits for an answer.
bool DownloadStore::_handleGroup(const std::shared_ptr<_ImportRun>& run)
{
    _ImportRun& r = *run;
    const _ImportRun::Group& group = r.groups[r.next];

    // Asks one question; true when the group is done (answered at once or no one to ask).
    const auto ask = [this, &run](const std::function<void(std::function<void(bool)>)>& question,
                                  void (DownloadStore::*apply)(_ImportRun&, bool)) -> bool {
        QPointer<DownloadStore> self(this);
        auto answered = std::make_shared<bool>(false);
        run->earlyAnswer.reset();
        run->inQuestion = true;
        const auto answer = [self, run, answered, apply](bool yes) {
            if (*answered)
                return;
            *answered = true;
            if (!self || self->_disposed)
                return;
            if (run->inQuestion) {
                run->earlyAnswer = yes;
                return;
            }
            try {
                (self.data()->*apply)(*run, yes);
            } catch (...) {
                // ends this group only
            }
            ++run->next;
            self->_runImport(run);
        };
        try {
            question(answer);
        } catch (...) {
            // The group ends here; an answer arriving later changes nothing.
            *answered = true;
            run->inQuestion = false;
            throw;
        }
        run->inQuestion = false;
        if (!run->earlyAnswer)
            return false;
        (this->*apply)(*run, *run->earlyAnswer);
        return true;
    };

    if (group.courseName == kNormalFileRoot) {
        // Which links repeat, all decided before anything is inserted.
        QList<bool> repeat;
        repeat.reserve(group.links.size());
        for (const ParsedLink& link : group.links)
            repeat.append(_urlAlreadyExists(link.url) || _fileExistsSyncSafe(_computeSavePath(link, r.folder)));
        r.repeats.clear();
        for (qsizetype i = 0; i < group.links.size(); ++i) {
            const ParsedLink& link = group.links[i];
            if (repeat[i]) {
                r.repeats.append(link);
                continue;
            }
            _insertParsedLink(link, r.folder, DownloadStatus::queued);
            if (_isCountableLink(link))
                ++r.result.added;
        }
        if (r.repeats.isEmpty() || !r.onDuplicateNormalFiles) {
            _answerNormalFiles(r, false);
            return true;
        }
        const int count = int(r.repeats.size());
        return ask([&r, count](std::function<void(bool)> answer) { r.onDuplicateNormalFiles(count, std::move(answer)); },
                   &DownloadStore::_answerNormalFiles);
    }

    const bool allListed = std::all_of(group.links.cbegin(), group.links.cend(),
                                       [this](const ParsedLink& link) { return _urlAlreadyExists(link.url); });
    if (allListed) {
        if (!r.onDuplicateCourse)
            return true;
        const QString name = group.courseName;
        return ask([&r, name](std::function<void(bool)> answer) { r.onDuplicateCourse(name, std::move(answer)); },
                   &DownloadStore::_answerCourse);
    }

    // Every verdict against the tree as it stood before the group's first insertion.
    QList<_LinkClassification> verdicts;
    verdicts.reserve(group.links.size());
    for (const ParsedLink& link : group.links) {
        _LinkClassification c{link, _LinkKind::fresh, 0};
        if (_urlAlreadyExists(link.url)) {
            c.kind = _LinkKind::duplicate;
        } else {
            const QFileInfo info(_computeSavePath(link, r.folder));
            if (info.isFile()) {
                c.kind = _LinkKind::existingOnDisk;
                c.existingSize = info.size();
            }
        }
        verdicts.append(std::move(c));
    }
    for (const _LinkClassification& c : verdicts) {
        switch (c.kind) {
        case _LinkKind::duplicate:
            break;
        case _LinkKind::existingOnDisk:
            _insertParsedLink(c.link, r.folder, DownloadStatus::existing, c.existingSize);
            if (_isCountableLink(c.link))
                ++r.result.restored;
            r.touched.insert(group.courseName);
            break;
        case _LinkKind::fresh:
            _insertParsedLink(c.link, r.folder, DownloadStatus::queued);
            if (_isCountableLink(c.link))
                ++r.result.added;
            r.touched.insert(group.courseName);
            break;
        }
    }
    return true;
}

void DownloadStore::_answerNormalFiles(_ImportRun& run, bool yes)
{
    if (yes) {
        // Each free name is looked for after the previous copy went in.
        for (const ParsedLink& link : std::as_const(run.repeats)) {
            const ParsedLink copy = _withUniqueFileName(link, run.folder);
            _insertParsedLink(copy, run.folder, DownloadStatus::queued);
            if (_isCountableLink(copy))
                ++run.result.added;
        }
    }
    run.repeats.clear();
    run.touched.insert(kNormalFileRoot);
}

void DownloadStore::_answerCourse(_ImportRun& run, bool yes)
{
    if (!yes)
        return;
    const _ImportRun::Group& group = run.groups[run.next];
    const QString& folder = run.folder;
    const QString newName = CourseUrlParser::generateUniqueCourseName(group.courseName, [this, &folder](const QString& candidate) {
        if (_firstRootNamed(candidate))
            return true;
        // The unchanged candidate, as a folder of the download folder.
        QString path = folder;
        if (!path.isEmpty() && !path.endsWith(u'/') && !path.endsWith(QDir::separator()))
            path += u'/';
        return _existsSyncSafe(path + candidate);
    });
    for (const ParsedLink& link : group.links) {
        ParsedLink copy = link;
        copy.courseName = newName;
        copy.isNormalFile = false;
        _insertParsedLink(copy, folder, DownloadStatus::queued);
        if (_isCountableLink(copy))
            ++run.result.added;
    }
    run.touched.insert(newName);
}

void DownloadStore::_finishImport(_ImportRun& run)
{
    if (run.result.added == 0 && run.result.restored == 0)
        return;
    _recomputeDefaultExpansion(run.touched);
    _invalidateFileCache();
    notifyListeners();
    _persist();
}
