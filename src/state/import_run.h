#pragma once

#include "models/download_node.h"
#include "services/course_url_parser.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// What an import added: links queued for download, and links taken over as files already on
// disk. Subtitle links are inserted but never counted.
struct ImportResult
{
    int added = 0;
    int restored = 0;
};

// What an import needs of the list it adds to: its lookups, its insertion, and the end's
// expansion, redraw and save. The import holds no node of it.
class ImportTarget
{
public:
    virtual ~ImportTarget() = default;
    virtual bool isUrlListed(const QString& url) = 0;
    virtual bool isCourseListed(const QString& name) = 0;
    // The names of the list's courses, for a question asked off the window's thread.
    virtual QSet<QString> courseNames() = 0;
    // Room in the lookups for `links` more links, made now.
    virtual void reserveFor(qsizetype links) = 0;
    virtual void insertAt(const ParsedLink& link, QString savePath, DownloadStatus status, qint64 knownSize) = 0;
    // A copy of `link` under the first free name in its folder below `downloadRoot`, inserted;
    // `onDisk` tells which file names the folder holds already.
    virtual ParsedLink insertUnderFreeName(const ParsedLink& link, const QString& downloadRoot,
                                           const std::function<bool(const QString& path)>& onDisk) = 0;
    // The end of an import that added something, step by step.
    virtual void expandCourses(const QSet<QString>& touched) = 0;
    virtual void listFiles() = 0;
    virtual void listVisibleFiles() = 0;
    virtual void redraw() = 0;
    virtual void save() = 0;
};

// What an import asks the disk about one group, in one go: which of the group's folders are
// there, and which of its files already are (with their sizes); the free name of a course's
// renamed copy; the files the folders of repeated normal files hold. Answered off the window's
// thread.
struct ImportProbe
{
    // The group's folders, and per folder the files asked about (their indexes in the group).
    struct Folder
    {
        QString path;
        std::vector<std::pair<qsizetype, QString>> files;
    };
    std::vector<Folder> folders;
    // A course listed whole, to be copied under a free name in `downloadRoot`; `listed` the names
    // of the courses the list has.
    std::optional<QString> copyOf;
    QString downloadRoot;
    QSet<QString> listed;
    // Folders whose file names are wanted (repeated normal files take free names in them).
    QStringList listedFolders;

    struct Answer
    {
        // Per group link asked about: its size when a file is there.
        QHash<qsizetype, qint64> files;
        QString copyName;
        QHash<QString, QSet<QString>> namesIn;
    };
    // Asks the disk; runs on any thread.
    Answer run() const;
};

// One import: its links, parsed into groups by course, classified against the list and the disk,
// its questions about repeats, one at a time, and the insertion. It works until it is over, waits
// for an answer (of a question or of the disk), or its slice is used up.
//
// While it waits it holds only parsed links (values) and names, never nodes: whatever the tree
// went through meanwhile (progress reports, deletions), the insertion afterwards looks everything
// up afresh.
class ImportRun final
{
public:
    using CourseQuestion = std::function<void(const QString& courseName, std::function<void(bool)> answer)>;
    using NormalFilesQuestion = std::function<void(int count, std::function<void(bool)> answer)>;
    using ImportDone = std::function<void(ImportResult)>;

    // Where the work stopped.
    enum class Progress {
        over,      // done: `finish` is next
        sliceOver, // more to do in another slice
        asking,    // a question waits for its answer
        probing,   // the disk is asked (`probe()`)
    };

    ImportRun(CourseQuestion onDuplicateCourse, NormalFilesQuestion onDuplicateNormalFiles, ImportDone done);
    void setText(const QString& text);
    void setUrls(const QStringList& urls);
    // The folder of the moment the import begins, as when imports ran at once.
    void begin(const QString& downloadRoot) { _folder = downloadRoot; }

    // Works on the import; `inOneGo` at the end of the program, where nothing waits.
    // `resume` continues it once an answer given later is in.
    Progress work(ImportTarget& target, const std::function<bool()>& sliceOver, bool inOneGo,
                  const std::function<void()>& resume);
    // What the disk is asked while `probing`, and its answer.
    const ImportProbe& probe() const { return _sentProbe ? *_sentProbe : _probe; }
    // The same, shared with a job that asks it on another thread; it stays as it is from then on.
    std::shared_ptr<const ImportProbe> sharedProbe();
    void takeProbe(ImportProbe::Answer answer);
    bool isProbing() const { return _probing; }
    // Nobody is left to answer: an open question counts as no, later ones are not asked.
    void dropQuestions();
    // The questions of an import asked for before the list was loaded, dropped at the end.
    void finish();
    // Whether the import has let the event loop run at least once.
    void markSliced() { _sliced = true; }

private:
    struct Group
    {
        QString courseName;
        QList<ParsedLink> links;
    };
    // What is left of the group being handled, in this order.
    enum class Step {
        classify,       // every verdict, before anything of the group is inserted
        probe,          // the disk's part of the verdicts
        insertVerdicts, // a course: its new links and those found on disk
        askCourse,      // a course listed whole: add a renamed copy?
        probeCopy,      // the free name of the copy
        insertCopy,
        insertFresh,    // normal files: those that repeat nothing
        askNormalFiles, // normal files that repeat: add them under free names?
        probeRepeats,   // the names their folders hold
        insertRepeats,
        done,
    };
    // After the last group: the steps of the end, each in a slice of its own once the import
    // was sliced.
    enum class End { expansion, files, visibleFiles, redraw, save, done };
    enum class LinkKind { duplicate, existingOnDisk, fresh };
    // A link's verdict, beside the link in its group.
    struct LinkClassification
    {
        LinkKind kind = LinkKind::fresh;
        qint64 existingSize = 0;
        // Where its file goes; empty for a link already listed.
        QString savePath;
    };

    void _take(const QString& text);
    // One step of the group being handled; false when the import has to stop for now.
    bool _stepGroup(ImportTarget& target, const std::function<bool()>& sliceOver);
    void _ask(const std::function<void()>& resume);
    void _answer(bool yes);
    // Where the link's file goes; `folder`, when asked for, points at its folder's path.
    QString _savePathFor(const ParsedLink& link, const QString** folder = nullptr);
    void _resetGroup();

    // The links as given, or the text they are cut from; parsed into `groups` (in the order of
    // each course's first link).
    std::optional<CourseUrlParser::LinkScanner> _text;
    QStringList _urls;
    qsizetype _parsed = 0;
    bool _parsedAll = false;
    QHash<QString, qsizetype> _groupOf;
    QList<Group> _groups;

    qsizetype _next = 0; // the group being handled
    Step _step = Step::classify;
    qsizetype _cursor = 0; // the next link of the step
    // The group's verdicts, beside its links.
    QList<LinkClassification> _verdicts;
    bool _allListed = true;
    bool _insertedAny = false;
    // Normal files that repeat (indexes into the group's links), waiting for the answer.
    QList<qsizetype> _repeats;
    // The name of a course's renamed copy.
    QString _copyName;
    // The group's folders as paths, by their segments, and their places in the probe.
    QString _foldersOfCourse;
    QHash<QStringList, QString> _folderPaths;
    QHash<QString, std::size_t> _probeFolderOf;
    std::size_t _lastProbeFolder = 0;
    ImportProbe _probe;
    std::shared_ptr<const ImportProbe> _sentProbe;
    bool _probing = false;
    QHash<QString, QSet<QString>> _namesIn;

    End _end = End::expansion;
    QString _folder;
    ImportResult _result;
    QSet<QString> _touched;
    CourseQuestion _onDuplicateCourse;
    NormalFilesQuestion _onDuplicateNormalFiles;
    ImportDone _done;

    // While a question callback has not returned yet; an answer given inside it waits here.
    bool _inQuestion = false;
    std::optional<bool> _earlyAnswer;
    // Set once the open question is answered (or given up at the end of the program).
    std::shared_ptr<bool> _answered;
    bool _sliced = false;
    // Outlives the run in the answers it gave away: they do nothing once the run is gone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

public:
    ~ImportRun() { *_alive = false; }
    ImportRun(const ImportRun&) = delete;
    ImportRun& operator=(const ImportRun&) = delete;
};
