// One import: parse, group by course, classify each link against the list and the disk, ask
// about repeats one question at a time, insert, and finish with one redraw and one save.

#include "state/import_run.h"

#include "state/save_paths.h"

#include <QDir>
#include <QFileInfo>

#include <new>

namespace {

const QString kNormalFileRoot = QStringLiteral("download-folder");

bool isCountableLink(const ParsedLink& link)
{
    return CourseUrlParser::nodeTypeForFileName(link.fileName) != NodeType::subtitle;
}

bool isFolder(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

} // namespace

ImportProbe::Answer ImportProbe::run() const
{
    Answer answer;
    for (const Folder& folder : folders) {
        // A file cannot be in a folder that is not there, which saves asking the disk about every
        // file of a new course.
        if (!isFolder(folder.path))
            continue;
        for (const auto& [index, path] : folder.files) {
            const QFileInfo info(path);
            if (info.isFile())
                answer.files.insert(index, info.size());
        }
    }
    if (copyOf) {
        const QString& root = downloadRoot;
        answer.copyName = CourseUrlParser::generateUniqueCourseName(*copyOf, [this, &root](const QString& candidate) {
            if (listed.contains(candidate))
                return true;
            // The unchanged candidate, as a folder of the download folder.
            QString path = root;
            if (!path.isEmpty() && !path.endsWith(u'/') && !path.endsWith(QDir::separator()))
                path += u'/';
            return isFolder(path + candidate);
        });
    }
    for (const QString& folder : listedFolders) {
        const QStringList names =
            QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
        answer.namesIn.insert(QDir::cleanPath(folder), QSet<QString>(names.cbegin(), names.cend()));
    }
    return answer;
}

ImportRun::ImportRun(CourseQuestion onDuplicateCourse, NormalFilesQuestion onDuplicateNormalFiles, ImportDone done)
    : _onDuplicateCourse(std::move(onDuplicateCourse)), _onDuplicateNormalFiles(std::move(onDuplicateNormalFiles)),
      _done(std::move(done))
{
}

void ImportRun::setText(const QString& text)
{
    // The links are cut from the text as the import goes: a text of megabytes is never cut in
    // one go, nor held twice.
    _text.emplace(text);
}

void ImportRun::setUrls(const QStringList& urls)
{
    _urls = urls;
}

void ImportRun::_take(const QString& text)
{
    std::optional<ParsedLink> link = CourseUrlParser::parse(text);
    if (!link)
        return;
    auto it = _groupOf.constFind(link->courseName);
    if (it == _groupOf.constEnd()) {
        it = _groupOf.insert(link->courseName, _groups.size());
        _groups.append({link->courseName, {}});
    }
    Group& group = _groups[*it];
    // One string per course, one list per run of links in the same folder: a batch of links to
    // one course need not carry its name a hundred thousand times.
    link->courseName = group.courseName;
    if (!group.links.isEmpty() && group.links.constLast().folderSegments == link->folderSegments)
        link->folderSegments = group.links.constLast().folderSegments;
    group.links.append(std::move(*link));
}

void ImportRun::_resetGroup()
{
    // The group's links are no longer needed: they are in the tree, or dropped.
    _groups[_next] = {};
    _verdicts = {};
    _repeats = {};
    _folderPaths = {};
    _probeFolderOf = {};
    _lastProbeFolder = 0;
    _probe = {};
    _sentProbe.reset();
    _namesIn = {};
    _foldersOfCourse.clear();
    _allListed = true;
    _insertedAny = false;
    _cursor = 0;
    _step = Step::classify;
    ++_next;
}

ImportRun::Progress ImportRun::work(ImportTarget& target, const std::function<bool()>& sliceOver, bool inOneGo,
                                    const std::function<void()>& resume)
{
    // Whether this slice did some of the work already.
    bool worked = false;
    if (_text) {
        while (const std::optional<QString> link = _text->next()) {
            worked = true;
            _take(*link);
            if (sliceOver())
                return Progress::sliceOver;
        }
        _text.reset();
    }
    while (_parsed < _urls.size()) {
        worked = true;
        _take(_urls.at(_parsed));
        ++_parsed;
        if (sliceOver())
            return Progress::sliceOver;
    }
    if (!_parsedAll) {
        _parsedAll = true;
        _urls = QStringList();
        _parsed = 0;
        _groupOf = {};
        qsizetype links = 0;
        for (const Group& group : std::as_const(_groups))
            links += group.links.size();
        if (links > 0)
            target.reserveFor(links);
    }

    while (_next < _groups.size()) {
        worked = true;
        bool goOn = true;
        try {
            goOn = _stepGroup(target, sliceOver);
            if (_step == Step::askCourse || _step == Step::askNormalFiles) {
                _ask(resume);
                goOn = _step != Step::askCourse && _step != Step::askNormalFiles;
            }
        } catch (const std::bad_alloc&) {
            // The import runs from the event loop, which no exception may reach: running out of
            // memory ends this group only; what it inserted stays.
            _step = Step::done;
            _probing = false;
        }
        if (_step == Step::done)
            _resetGroup();
        if (_answered)
            return Progress::asking; // the answer resumes the import
        if (_probing) {
            if (_step == Step::probeCopy)
                _probe.listed = target.courseNames();
            return Progress::probing;
        }
        if (!goOn || (_next < _groups.size() && sliceOver()))
            return Progress::sliceOver;
    }

    // The end: one expansion, one redraw and one save, as for an import in one go. After a
    // sliced import each comes in a slice of its own.
    const bool anything = _result.added > 0 || _result.restored > 0;
    while (anything && _end != End::done) {
        if (_sliced && worked && !inOneGo)
            return Progress::sliceOver;
        worked = true;
        switch (_end) {
        case End::expansion:
            target.expandCourses(_touched);
            _end = End::files;
            break;
        case End::files:
            // The file lists every view reads, made before the redraw rather than inside it.
            target.listFiles();
            _end = End::visibleFiles;
            break;
        case End::visibleFiles:
            target.listVisibleFiles();
            _end = End::redraw;
            break;
        case End::redraw:
            target.redraw();
            _end = End::save;
            break;
        case End::save:
            target.save();
            _end = End::done;
            break;
        case End::done:
            break;
        }
    }
    return Progress::over;
}

// The classification's step after the disk answered.
void ImportRun::takeProbe(ImportProbe::Answer answer)
{
    _probing = false;
    const bool normalFiles = _groups[_next].courseName == kNormalFileRoot;
    switch (_step) {
    case Step::probe:
        for (auto it = answer.files.cbegin(); it != answer.files.cend(); ++it) {
            LinkClassification& c = _verdicts[it.key()];
            c.kind = LinkKind::existingOnDisk;
            c.existingSize = it.value();
        }
        _cursor = 0;
        _step = normalFiles ? Step::insertFresh : Step::insertVerdicts;
        break;
    case Step::probeCopy:
        _copyName = std::move(answer.copyName);
        _touched.insert(_copyName);
        _cursor = 0;
        _step = Step::insertCopy;
        break;
    case Step::probeRepeats:
        _namesIn = std::move(answer.namesIn);
        _cursor = 0;
        _step = Step::insertRepeats;
        break;
    default:
        break;
    }
    _probe = {};
    _sentProbe.reset();
}

bool ImportRun::_stepGroup(ImportTarget& target, const std::function<bool()>& sliceOver)
{
    Group& group = _groups[_next];
    const bool normalFiles = group.courseName == kNormalFileRoot;
    // A link that went in is let go at once: its names live on in its node, and letting go of
    // a whole group at its end would take long.
    const auto release = [&group](qsizetype index) { group.links[index] = ParsedLink(); };

    switch (_step) {
    case Step::classify: {
        // Every verdict against the tree (and, in one question to the disk, the disk) as it stood
        // before the group's first insertion.
        if (_cursor == 0)
            _verdicts.resize(group.links.size());
        for (; _cursor < group.links.size();) {
            const ParsedLink& link = group.links[_cursor];
            LinkClassification& c = _verdicts[_cursor];
            if (target.isUrlListed(link.url)) {
                c.kind = LinkKind::duplicate;
            } else {
                _allListed = false;
                const QString* folder = nullptr;
                c.savePath = _savePathFor(link, &folder);
                // Links of one folder mostly come one after another.
                if (_probe.folders.empty() || _probe.folders[_lastProbeFolder].path != *folder) {
                    auto place = _probeFolderOf.constFind(*folder);
                    if (place == _probeFolderOf.constEnd()) {
                        place = _probeFolderOf.insert(*folder, _probe.folders.size());
                        _probe.folders.push_back({*folder, {}});
                    }
                    _lastProbeFolder = *place;
                }
                _probe.folders[_lastProbeFolder].files.emplace_back(_cursor, c.savePath);
            }
            ++_cursor;
            if (sliceOver())
                return false;
        }
        _cursor = 0;
        if (!_allListed) {
            _step = Step::probe;
            _probing = true;
        } else if (normalFiles) {
            _step = Step::insertFresh;
        } else {
            _step = _onDuplicateCourse ? Step::askCourse : Step::done;
        }
        return true;
    }
    case Step::probe:
    case Step::probeCopy:
    case Step::probeRepeats:
        _probing = true;
        return true;
    case Step::insertVerdicts:
        for (; _cursor < group.links.size();) {
            const ParsedLink& link = group.links[_cursor];
            LinkClassification& c = _verdicts[_cursor];
            ++_cursor;
            if (c.kind != LinkKind::duplicate) {
                const bool existing = c.kind == LinkKind::existingOnDisk;
                target.insertAt(link, std::move(c.savePath), existing ? DownloadStatus::existing : DownloadStatus::queued,
                                c.existingSize);
                if (isCountableLink(link))
                    ++(existing ? _result.restored : _result.added);
                _insertedAny = true;
            }
            release(_cursor - 1);
            if (sliceOver())
                break;
        }
        if (_insertedAny)
            _touched.insert(group.courseName);
        if (_cursor < group.links.size())
            return false;
        _step = Step::done;
        return true;
    case Step::insertFresh:
        // Which links repeat was decided before anything went in; those that do wait for the
        // answer.
        for (; _cursor < group.links.size();) {
            const ParsedLink& link = group.links[_cursor];
            LinkClassification& c = _verdicts[_cursor];
            if (c.kind != LinkKind::fresh) {
                _repeats.append(_cursor);
            } else {
                target.insertAt(link, std::move(c.savePath), DownloadStatus::queued, 0);
                if (isCountableLink(link))
                    ++_result.added;
                release(_cursor);
            }
            ++_cursor;
            if (sliceOver())
                return false;
        }
        _cursor = 0;
        _step = !_repeats.isEmpty() && _onDuplicateNormalFiles ? Step::askNormalFiles : Step::done;
        if (_step == Step::done)
            _touched.insert(kNormalFileRoot);
        return true;
    case Step::askCourse:
    case Step::askNormalFiles:
        return true; // asked by the caller
    case Step::insertCopy:
        for (; _cursor < group.links.size();) {
            ParsedLink copy = group.links[_cursor];
            copy.courseName = _copyName;
            copy.isNormalFile = false;
            target.insertAt(copy, _savePathFor(copy), DownloadStatus::queued, 0);
            if (isCountableLink(copy))
                ++_result.added;
            release(_cursor);
            ++_cursor;
            if (sliceOver())
                return false;
        }
        _step = Step::done;
        return true;
    case Step::insertRepeats: {
        // Each free name is looked for after the previous copy went in.
        const auto onDisk = [this](const QString& path) {
            const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
            const qsizetype slash = clean.lastIndexOf(u'/');
            const auto it = _namesIn.constFind(slash < 0 ? QString() : QDir::cleanPath(clean.left(slash)));
            return it != _namesIn.constEnd() && it->contains(clean.mid(slash + 1));
        };
        for (; _cursor < _repeats.size();) {
            const ParsedLink copy = target.insertUnderFreeName(group.links[_repeats[_cursor]], _folder, onDisk);
            if (isCountableLink(copy))
                ++_result.added;
            release(_repeats[_cursor]);
            ++_cursor;
            if (sliceOver())
                return false;
        }
        _touched.insert(kNormalFileRoot);
        _step = Step::done;
        return true;
    }
    case Step::done:
        return true;
    }
    return true;
}

QString ImportRun::_savePathFor(const ParsedLink& link, const QString** folder)
{
    if (_foldersOfCourse != link.courseName) {
        _folderPaths.clear();
        _foldersOfCourse = link.courseName;
    }
    auto it = _folderPaths.find(link.folderSegments);
    if (it == _folderPaths.end())
        it = _folderPaths.insert(link.folderSegments, SavePaths::folderOf(link, _folder));
    if (folder)
        *folder = &*it;
    return SavePaths::in(*it, link.fileName);
}

// Asks the group's question; the step moves on when it is answered (at once or later).
void ImportRun::_ask(const std::function<void()>& resume)
{
    const Group& group = _groups[_next];
    auto answered = std::make_shared<bool>(false);
    _answered = answered;
    _earlyAnswer.reset();
    _inQuestion = true;
    const auto answer = [this, alive = _alive, answered, resume](bool yes) {
        if (*answered)
            return;
        *answered = true;
        if (!*alive)
            return;
        if (_inQuestion) {
            _earlyAnswer = yes;
            return;
        }
        _answered.reset();
        _answer(yes);
        resume();
    };
    try {
        if (_step == Step::askCourse)
            _onDuplicateCourse(group.courseName, answer);
        else
            _onDuplicateNormalFiles(int(_repeats.size()), answer);
    } catch (const std::bad_alloc&) {
        // The group ends here; an answer arriving later changes nothing.
        *answered = true;
        _inQuestion = false;
        _answered.reset();
        throw;
    }
    _inQuestion = false;
    if (_earlyAnswer) {
        _answered.reset();
        _answer(*_earlyAnswer);
    }
}

void ImportRun::_answer(bool yes)
{
    if (_step == Step::askCourse) {
        if (yes) {
            // The copy's free name, looked for on the disk.
            _step = Step::probeCopy;
            _probe = {};
            _sentProbe.reset();
            _probe.copyOf = _groups[_next].courseName;
            _probe.downloadRoot = _folder;
            _probing = true;
        } else {
            _step = Step::done;
        }
    } else if (yes) {
        _step = Step::probeRepeats;
        _probe = {};
        _sentProbe.reset();
        QSet<QString> folders;
        for (const qsizetype index : std::as_const(_repeats)) {
            const QString folder = SavePaths::folderOf(_groups[_next].links[index], _folder);
            if (!folders.contains(folder)) {
                folders.insert(folder);
                _probe.listedFolders.append(folder);
            }
        }
        _probing = true;
    } else {
        _step = Step::done;
        _touched.insert(kNormalFileRoot);
    }
    _cursor = 0;
}

std::shared_ptr<const ImportProbe> ImportRun::sharedProbe()
{
    if (!_sentProbe)
        _sentProbe = std::make_shared<const ImportProbe>(std::move(_probe));
    return _sentProbe;
}

void ImportRun::dropQuestions()
{
    _onDuplicateCourse = {};
    _onDuplicateNormalFiles = {};
    if (_answered) {
        *_answered = true;
        _answered.reset();
        _answer(false);
    }
}

void ImportRun::finish()
{
    if (_done)
        _done(_result);
}
