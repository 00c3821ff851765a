/*
 * Checks how a tree of downloads is turned into JSON, written to the queue file, read back and
 * protected from damage. The helpers build nodes, read and write raw files, and print a loaded
 * state as one line of text that can be compared at a glance. Most tests save or plant a file,
 * wait for the background work with waitForPendingSaves, and then compare the bytes on disk or the
 * loaded tree. The tests share one application data folder and one process-wide save queue, so
 * init empties the folder between them and no test may leave work pending. The first test depends
 * on running before the folder exists.
 */
#include "services/persistence_service.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimeZone>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using S = DownloadStatus;
using Courses = std::vector<std::unique_ptr<DownloadNode>>;

// The path is worked out anew on each call because it depends on the home folder, test mode and
// application name, which initTestCase sets at run time. A constant initialised at start-up would
// point into the user's real data folder.
QString queueFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velmora_queue.json"));
}

QString appDataPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// The copies of unreadable queue files beside the queue file, oldest first.
QStringList asideFiles()
{
    // The wildcard is wider than asideName: it also finds a name such as
    // velmora_queue.unreadable-mine.json. Callers that want only the service's own copies filter
    // with asideName. Sorting by name gives order of age because the time stamps have a fixed
    // width and run from year down to second.
    return QDir(appDataPath())
        .entryList({QStringLiteral("velmora_queue.unreadable-*")}, QDir::Files, QDir::Name);
}

// The name of a copy: the time it was set aside, in UTC, to the second.
const QRegularExpression asideName(
    QStringLiteral(R"(^velmora_queue\.unreadable-(\d{4}-\d\d-\d\dT\d{6})Z\.json$)"));

// A file that cannot be opened gives the same empty array as an empty file, so tests that care
// about the difference check for existence or for a non-empty result themselves.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The QVERIFY and QCOMPARE macros leave just this helper when they fail. The calling test is
// marked as failed but runs on, so later failures in the same test may merely follow from this
// one.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// `open` repeated `depth` times, then `close` as often.
QByteArray nested(const QByteArray& open, const QByteArray& close, int depth)
{
    // For example nested("[", "]", 3) gives "[[[]]]". All the openings come first, so the depth
    // equals the count given.
    return open.repeated(depth) + close.repeated(depth);
}

// The url, save path and status stay at their defaults. The expected texts below show what that
// means in the file: null, null and "queued".
std::unique_ptr<DownloadNode> folder(const QString& id, const QString& name, bool expanded)
{
    return std::make_unique<DownloadNode>(id, name, NodeType::folder,
                                          DownloadNode::Options{.isExpanded = expanded});
}

// The url ends in the id, so a node with id 2 can be recognised by its url after loading.
// isExpanded is left at its default, which the expected JSON below shows to be true for files.
std::unique_ptr<DownloadNode> file(const QString& id, const QString& name, NodeType type, S status,
                                   const QString& savePath)
{
    return std::make_unique<DownloadNode>(
        id, name, type,
        DownloadNode::Options{.url = QStringLiteral("https://files.example.ir/dl/") + id,
                              .savePath = savePath,
                              .status = status,
                              // Values that live in memory only, to see that none is stored.
                              .progress = 0.5,
                              .totalBytes = 200,
                              .receivedBytes = 100});
}

// Loads the queue file the way the program does and waits for the answer.
std::optional<PersistedState> loadNow()
{
    // The answer is tied to this object, which has to outlive the sendPostedEvents call below. If
    // it were destroyed earlier the callback would not run, as
    // load_contextDestroyedFirst_neverAnswers shows.
    QObject context;
    bool called = false;
    std::optional<PersistedState> result;
    PersistenceService::load(&context, [&](std::optional<PersistedState> state) {
        called = true;
        result = std::move(state);
    });
    // Two steps are needed. First the background work has to finish, which puts the answer in this
    // thread's event queue. No event loop runs inside a test function, so the queued answer is
    // then delivered by hand.
    PersistenceService::waitForPendingSaves();
    QCoreApplication::sendPostedEvents();
    // An empty result can mean that the file gave nothing or that the callback never ran. The
    // warning tells the two apart in the test log.
    if (!called)
        qWarning("load never answered");
    return result;
}

// A readable outline of a loaded state, one node as
// "id name type status p=progress open|closed u=url s=savePath{children}".
QString outlineNode(const DownloadNode& node)
{
    // The first arg call fills %1 to %4 in a single pass, and the later calls take the lowest
    // markers left: %5 for progress, then %6 to %8. Names, urls and paths in the tests must
    // therefore hold no text like %1, which a later call would fill in. Progress 0.0 prints as 0
    // and 1.0 as 1.
    QString text = QStringLiteral("%1 %2 %3 %4 p=%5 %6 u=%7 s=%8")
                       .arg(node.id, node.name, nodeTypeName(node.type),
                            downloadStatusName(node.status))
                       .arg(node.progress)
                       .arg(node.isExpanded ? QStringLiteral("open") : QStringLiteral("closed"),
                            node.url.value_or(QStringLiteral("-")),
                            node.savePath.value_or(QStringLiteral("-")));
    // Braces appear just for nodes with children, so an empty folder and a file end alike after
    // the save path.
    if (!node.children.empty()) {
        QStringList kids;
        for (const auto& child : node.children)
            kids << outlineNode(*child);
        text += QLatin1Char('{') + kids.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    return text;
}

QString outline(const std::optional<PersistedState>& state)
{
    // "nothing" stands for a load without a result. It differs from "root=-;max=-;[]", which is a
    // state that was read but holds no values and no courses.
    if (!state)
        return QStringLiteral("nothing");
    QStringList roots;
    for (const auto& root : state->courses)
        roots << outlineNode(*root);
    return QStringLiteral("root=%1;max=%2;[%3]")
        .arg(state->downloadRoot.value_or(QStringLiteral("-")),
             state->maxConcurrent ? QString::number(*state->maxConcurrent) : QStringLiteral("-"),
             roots.join(QLatin1Char(',')));
}

// A course with many files, large enough that its text takes several kilobytes.
std::unique_ptr<DownloadNode> bigCourse(int courseIndex, int files)
{
    // Ids are unique across courses: bigCourse(1, 2) gives course c1 with files c1f0 and c1f1. The
    // files are all queued videos, which lets a test see whether a later status change leaked into
    // a save.
    auto root = folder(QStringLiteral("c%1").arg(courseIndex),
                       QStringLiteral("دوره شماره %1").arg(courseIndex), true);
    for (int i = 0; i < files; ++i) {
        root->appendChild(file(QStringLiteral("c%1f%2").arg(courseIndex).arg(i),
                               QStringLiteral("جلسه %1.mp4").arg(i), NodeType::video, S::queued,
                               QStringLiteral("/home/user/Downloads/دوره/جلسه %1.mp4").arg(i)));
    }
    return root;
}

// Collects what this process writes to standard error while it lives. Where that cannot be done
// `works()` is false and the text stays empty.
class StderrCapture
{
public:
    // The redirection works on the file descriptor, not on Qt's message handling, so it also
    // catches text written from another thread or straight to standard error. It affects the whole
    // process until text() or the destructor ends it.
    StderrCapture()
    {
#ifdef Q_OS_UNIX
        // Text buffered before the capture began belongs to the real standard error. Without this
        // flush it would come out later and land in the temporary file.
        std::fflush(stderr);
        if (_file.open()) {
            // The duplicate keeps the real standard error reachable while descriptor 2 points at
            // the temporary file. It is the sole way back, so it must stay open until the capture
            // ends.
            _saved = ::dup(STDERR_FILENO);
            if (_saved >= 0 && ::dup2(_file.handle(), STDERR_FILENO) < 0) {
                ::close(_saved);
                // Minus one means that nothing is redirected. It makes text() and the destructor
                // leave descriptor 2 alone when the redirection failed.
                _saved = -1;
            }
        }
#endif
    }
    // Test macros return from the function on failure. Ending the capture here gives standard
    // error back on those paths too, so that later messages are seen again.
    ~StderrCapture() { text(); }
    bool works() const { return _works; }

    // Stops collecting and returns what was written.
    QByteArray text()
    {
#ifdef Q_OS_UNIX
        // The saved descriptor doubles as the "still collecting" flag. The first call restores
        // standard error and stores the text; a later call, including the one from the destructor,
        // skips this block and returns the stored text.
        if (_saved >= 0) {
            // The flush has to come before the descriptor is switched back, or text still buffered
            // would go to the real standard error and be missing from the result.
            std::fflush(stderr);
            ::dup2(_saved, STDERR_FILENO);
            ::close(_saved);
            _saved = -1;
            _works = true;
            // The writes went through a duplicate descriptor that shares its file offset with this
            // file, so the offset now stands behind the last byte written. Reading has to start
            // again from the beginning.
            _file.seek(0);
            _text = _file.readAll();
        }
#endif
        return _text;
    }

private:
    QTemporaryFile _file;
    int _saved = -1;
    bool _works = false;
    QByteArray _text;
};

#ifdef Q_OS_UNIX
// Caps the size of any file this process writes, as a full disk would.
class FileSizeLimit
{
public:
    // The limit holds for the whole process, including the thread that does the saving, and is not
    // tied to one file. Keep the object's scope as short as possible, since other files written
    // meanwhile are capped as well.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::signal(SIGXFSZ, SIG_IGN); // a write past the cap fails with EFBIG instead
        ::getrlimit(RLIMIT_FSIZE, &_previous);
        // Just the soft limit is lowered. The hard limit is copied unchanged, because a process
        // without privileges could not raise it again and the destructor could not undo the cap.
        rlimit capped = _previous;
        capped.rlim_cur = bytes;
        // setrlimit refuses, for example, a soft limit above the hard one. The constructor cannot
        // report that to the test, so the test has to ask active() before it relies on the cap.
        _active = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    // A save that should run into the cap must have finished before this runs, so the test waits
    // for it inside the scope of the limit.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &_previous); }
    bool active() const { return _active; }

private:
    rlimit _previous{};
    bool _active = false;
};
#endif

} // namespace

// QtTest runs the private slots in the order they are declared. A slot whose name ends in _data
// supplies the rows for the slot of the same name without that ending. init() runs before each
// test function and again before each row, so rows do not see one another's files.
class TestPersistenceService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The test-mode folder lies under the home folder, which every run of this test shares,
        // whichever checkout it was built from: a private home keeps them out of each other's
        // queue file.
        QVERIFY(_home.isValid());
        // The home folder, test mode and both names all go into the application data path, so they
        // are set before the first lookup. Asking for the path earlier would give a different
        // folder from the one the tests use.
        qputenv("HOME", QFile::encodeName(_home.path()));
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("VelmoraTests"));
        // A folder of this process's own, so that runs side by side cannot meet in it.
        QCoreApplication::setApplicationName(
            QStringLiteral("persistence_service-%1").arg(QCoreApplication::applicationPid()));
        // Start without the folder, so that the first save has to create it.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    // Gives the next test or row an empty start, so that a count of one set-aside copy means
    // exactly the copy made there. Nothing here creates the folder: before the first test it does
    // not exist, and that test needs it to be missing. Removing a file that is not there simply
    // fails and is ignored.
    void init()
    {
        QFile::remove(queueFilePath());
        for (const QString& name : asideFiles())
            QFile::remove(QDir(appDataPath()).filePath(name));
    }

    void cleanupTestCase()
    {
        // A save still on its way could write into the folder while it is being removed, so the
        // queue is drained first.
        PersistenceService::waitForPendingSaves();
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir(dir).removeRecursively();
        // rmdir removes empty folders only, so the call fails without harm when something else
        // lies in the organisation folder.
        QDir().rmdir(QFileInfo(dir).path()); // the organisation folder, when nothing else is in it
    }

    // Runs first: the location is resolved once per process.
    void save_unusableFolder_isResolvedAgainOnNextSave()
    {
        // The order of the steps is the point of this test: a failed attempt must not be
        // remembered as the final answer. It has to stay the first test in the class, because a
        // successful save by another test would settle the location and create the folder.
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(!QDir(dir).exists());

        Courses courses;
        courses.push_back(folder(QStringLiteral("0"), QStringLiteral("دوره"), true));

        // A plain file where the folder belongs: the folder cannot be made, nothing is written.
        QVERIFY(QDir().mkpath(QFileInfo(dir).path()));
        // The path of the folder itself is used as a file name here, so creating a folder at that
        // path must fail as long as the file exists.
        writeAll(dir, "not a folder");
        PersistenceService::save(courses, std::nullopt, 2);
        PersistenceService::waitForPendingSaves();
        // The failed save must not have replaced or changed the file that stands in its way.
        QCOMPARE(readAll(dir), QByteArray("not a folder"));

        // Once the obstacle is gone the next save resolves the location again and creates it.
        QVERIFY(QFile::remove(dir));
        PersistenceService::save(courses, std::nullopt, 2);
        PersistenceService::waitForPendingSaves();

        QVERIFY(QFileInfo(dir).isDir());
        QVERIFY(QFile::exists(queueFilePath()));
        // loadFile returns its result directly, without the queue or a callback. That makes it
        // suited to checks where the state on disk matters and not the order of requests.
        const auto loaded = PersistenceService::loadFile(queueFilePath());
        QCOMPARE(outline(loaded), QStringLiteral("root=-;max=2;[0 دوره folder queued p=0 open u=- s=-]"));
    }

    void load_missingFile_yieldsNothing()
    {
        QVERIFY(!QFile::exists(queueFilePath()));
        // Capturing starts before the load, so that a report made while the load runs is part of
        // the text checked below.
        StderrCapture errors;
        QVERIFY(!loadNow().has_value());
        // A missing file is no damage: nothing to set aside, nothing to report.
        QCOMPARE(asideFiles(), QStringList());
        QCOMPARE(errors.text(), QByteArray());
    }

    void saveThenLoad_roundTripsPersianTree()
    {
        // Builds two courses that between them hold files of all three file types and of all six
        // statuses, an empty folder, and both open and closed folders. The checks after the load
        // then follow the tree from the top down and confirm values, order and parent links.
        const QString base = QStringLiteral("/home/علی/دانلودها/دوره جامع پایتون/");
        Courses courses;
        // The vector owns the nodes through unique_ptr, so this raw pointer stays valid when the
        // second course is added below and the vector moves its elements to new storage.
        DownloadNode* course = courses.emplace_back(
            folder(QStringLiteral("0"), QStringLiteral("دوره جامع پایتون"), true)).get();
        // appendChild hands ownership to the parent and returns a plain pointer to the new node,
        // which is then used to add the next level.
        DownloadNode* first = course->appendChild(
            folder(QStringLiteral("1"), QStringLiteral("فصل اول - مقدمات"), false));
        first->appendChild(file(QStringLiteral("2"), QStringLiteral("۰۱ - معرفی دوره.mp4"),
                                NodeType::video, S::completed, base + QStringLiteral("۰۱.mp4")));
        first->appendChild(file(QStringLiteral("3"), QStringLiteral("۰۱ - معرفی دوره.fa.srt"),
                                NodeType::subtitle, S::existing, base + QStringLiteral("۰۱.fa.srt")));
        first->appendChild(file(QStringLiteral("4"), QStringLiteral("۰۲ - نصب.mp4"),
                                NodeType::video, S::downloading, base + QStringLiteral("۰۲.mp4")));
        first->appendChild(file(QStringLiteral("5"), QStringLiteral("منابع.zip"), NodeType::other,
                                S::error, base + QStringLiteral("منابع.zip")));
        DownloadNode* second =
            course->appendChild(folder(QStringLiteral("6"), QStringLiteral("فصل دوم"), true));
        second->appendChild(file(QStringLiteral("7"), QStringLiteral("۰۳.mp4"), NodeType::video,
                                 S::paused, base + QStringLiteral("۰۳.mp4")));
        second->appendChild(file(QStringLiteral("8"), QStringLiteral("۰۴.mp4"), NodeType::video,
                                 S::queued, base + QStringLiteral("۰۴.mp4")));
        // A folder without children has to come back as a folder. Its type is stored, so it cannot
        // be mistaken for a file because it is empty.
        second->appendChild(folder(QStringLiteral("9"), QStringLiteral("تمرین‌ها"), false));
        courses.emplace_back(folder(QStringLiteral("10"), QStringLiteral("Docker Basics"), false))
            ->appendChild(file(QStringLiteral("11"), QStringLiteral("intro.mkv"), NodeType::video,
                               S::queued, QStringLiteral("/home/u/Docker Basics/intro.mkv")));

        PersistenceService::save(courses, QStringLiteral("/home/علی/دانلودها"), 3);
        // No wait: a load asked for after a save reads what that save wrote.
        const std::optional<PersistedState> state = loadNow();
        QVERIFY(state.has_value());

        QCOMPARE(state->downloadRoot, std::optional<QString>(QStringLiteral("/home/علی/دانلودها")));
        // The loaded limit is an optional 64-bit number, so a value missing from the file can be
        // told from any number in it.
        QCOMPARE(state->maxConcurrent, std::optional<qint64>(3));
        QCOMPARE(int(state->courses.size()), 2);

        const DownloadNode& c = *state->courses[0];
        QCOMPARE(c.name, QStringLiteral("دوره جامع پایتون"));
        // A course has no parent. For the levels below, parent must point at the node in the
        // loaded tree and not at a node of the tree that was saved.
        QCOMPARE(c.parent, nullptr);
        QVERIFY(c.isExpanded);
        QVERIFY(!c.url);
        QVERIFY(!c.savePath);
        QCOMPARE(int(c.children.size()), 2);

        const DownloadNode& f1 = *c.children[0];
        QCOMPARE(f1.name, QStringLiteral("فصل اول - مقدمات"));
        QCOMPARE(f1.type, NodeType::folder);
        QVERIFY(!f1.isExpanded);
        QCOMPARE(f1.parent, &c);
        QStringList ids;
        for (const auto& child : f1.children) {
            QCOMPARE(child->parent, &f1);
            QVERIFY(child->children.empty());
            ids << child->id;
        }
        // The order of children is part of the state: they come back in the order they were
        // appended.
        QCOMPARE(ids, (QStringList{QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"),
                                   QStringLiteral("5")}));

        const DownloadNode& video = *f1.children[0];
        QCOMPARE(video.name, QStringLiteral("۰۱ - معرفی دوره.mp4"));
        QCOMPARE(video.type, NodeType::video);
        QCOMPARE(video.url, std::optional<QString>(QStringLiteral("https://files.example.ir/dl/2")));
        QCOMPARE(video.savePath, std::optional<QString>(base + QStringLiteral("۰۱.mp4")));
        QCOMPARE(f1.children[1]->type, NodeType::subtitle);
        QCOMPARE(f1.children[3]->type, NodeType::other);
        QCOMPARE(f1.children[3]->status, S::error);
        // Transfer figures are not stored.
        for (const auto& child : f1.children) {
            // The nodes were built with 200 total and 100 received bytes, so zeros here show that
            // the figures were left out and did not merely start at zero.
            QCOMPARE(child->totalBytes, qint64(0));
            QCOMPARE(child->receivedBytes, qint64(0));
            QCOMPARE(child->speed, qint64(0));
        }

        const DownloadNode& f2 = *c.children[1];
        QVERIFY(f2.isExpanded);
        QCOMPARE(f2.parent, &c);
        QCOMPARE(f2.children[0]->status, S::paused);
        QCOMPARE(f2.children[1]->status, S::queued);
        const DownloadNode& emptyFolder = *f2.children[2];
        QCOMPARE(emptyFolder.name, QStringLiteral("تمرین‌ها"));
        QCOMPARE(emptyFolder.type, NodeType::folder);
        QVERIFY(!emptyFolder.isExpanded);
        QVERIFY(emptyFolder.children.empty());

        const DownloadNode& docker = *state->courses[1];
        QCOMPARE(docker.name, QStringLiteral("Docker Basics"));
        QVERIFY(!docker.isExpanded);
        QCOMPARE(docker.children[0]->parent, &docker);
    }

    // Gives the status put into the tree, the status expected after a save and a load, and the
    // progress that should follow from it.
    void saveThenLoad_fileStatus_data()
    {
        QTest::addColumn<S>("saved");
        QTest::addColumn<S>("loaded");
        // The nodes are saved with progress 0.5, a value that no row expects back. Progress after
        // a load is derived from the status: 1.0 for completed and 0.0 for the other five.
        QTest::addColumn<double>("progress");

        QTest::newRow("queued stays queued") << S::queued << S::queued << 0.0;
        // The change happens while writing: the file already says "paused", as
        // save_writesCompactTextInKeyOrder shows. Reading does not repeat it, so a file that says
        // "downloading" loads as downloading; see load_toleratedFile.
        QTest::newRow("a running download comes back paused") << S::downloading << S::paused << 0.0;
        QTest::newRow("paused stays paused") << S::paused << S::paused << 0.0;
        QTest::newRow("completed comes back full") << S::completed << S::completed << 1.0;
        QTest::newRow("existing keeps zero progress") << S::existing << S::existing << 0.0;
        QTest::newRow("error stays error") << S::error << S::error << 0.0;
    }

    void saveThenLoad_fileStatus()
    {
        QFETCH(S, saved);
        QFETCH(S, loaded);
        QFETCH(double, progress);

        Courses courses;
        courses.push_back(folder(QStringLiteral("0"), QStringLiteral("دوره"), true));
        courses[0]->appendChild(file(QStringLiteral("1"), QStringLiteral("درس.mp4"),
                                     NodeType::video, saved, QStringLiteral("/d/درس.mp4")));
        PersistenceService::save(courses, std::nullopt, 2);
        const auto state = loadNow();
        QVERIFY(state.has_value());
        // at() throws when the loaded tree is smaller than expected, where plain indexing would
        // read past the end.
        const DownloadNode& node = *state->courses.at(0)->children.at(0);
        QCOMPARE(node.status, loaded);
        QCOMPARE(node.progress, progress);
    }

    void saveThenLoad_validator_data()
    {
        QTest::addColumn<QString>("validator"); // empty: none
        // The quotation marks are part of the value, so this row also checks that they are escaped
        // on writing and restored on reading.
        QTest::newRow("a strong ETag") << QStringLiteral("\"5f1c-1a2b\"");
        QTest::newRow("a Last-Modified date") << QStringLiteral("Tue, 02 Jan 2024 10:00:00 GMT");
        QTest::newRow("none: no key is written") << QString();
    }

    void saveThenLoad_validator()
    {
        QFETCH(QString, validator);
        Courses courses;
        courses.push_back(folder(QStringLiteral("0"), QStringLiteral("دوره"), true));
        DownloadNode* node = courses[0]->appendChild(file(QStringLiteral("1"), QStringLiteral("درس.mp4"),
                                                          NodeType::video, S::downloading,
                                                          QStringLiteral("/d/درس.mp4")));
        // An empty row means that the field is left unset. Setting it to an empty text would be a
        // different state of the optional.
        if (!validator.isEmpty())
            node->validator = validator;
        PersistenceService::save(courses, std::nullopt, 2);
        PersistenceService::waitForPendingSaves();

        const QByteArray text = readAll(queueFilePath());
        if (validator.isEmpty()) {
            // A missing validator is left out of the record altogether, unlike url and savePath,
            // which are written as null. The search covers the whole file, so the folder above
            // must not write the key either.
            QVERIFY(!text.contains("validator"));
        } else {
            // The JSON library produces the escaped form, so the expected text need not be escaped
            // by hand: a quotation mark inside the value appears in the file as a backslash and a
            // quotation mark.
            const std::string value = nlohmann::ordered_json(validator.toStdString()).dump();
            // The neighbouring keys are included to fix the position as well: validator stands
            // between isExpanded and children.
            const QByteArray expected = "\"isExpanded\":true,\"validator\":" + QByteArray::fromStdString(value)
                + ",\"children\":[]";
            QVERIFY2(text.contains(expected), text.constData());
        }
        const auto state = loadNow();
        QVERIFY(state.has_value());
        const DownloadNode& loaded = *state->courses.at(0)->children.at(0);
        QCOMPARE(loaded.validator,
                 validator.isEmpty() ? std::optional<QString>() : std::optional<QString>(validator));
        // The folder was given no validator, so the value of the child must not turn up on its
        // parent.
        QVERIFY(!state->courses.at(0)->validator);
    }

    void load_validator_data()
    {
        QTest::addColumn<QByteArray>("field"); // spliced into a file record
        QTest::addColumn<QString>("expected"); // empty: none
        // Each non-empty field begins with its own comma, because it is spliced in behind the
        // status. With an empty field the record simply closes there and stays valid JSON.
        QTest::newRow("absent, as in older files: none") << QByteArray() << QString();
        QTest::newRow("null: none") << QByteArray(R"(,"validator":null)") << QString();
        QTest::newRow("empty text: none") << QByteArray(R"(,"validator":"")") << QString();
        // This is more lenient than for url or savePath, where a value of the wrong type makes the
        // whole file unreadable. Here just the validator is lost.
        QTest::newRow("a number: dropped, the record stays readable") << QByteArray(R"(,"validator":7)") << QString();
        QTest::newRow("text: kept") << QByteArray(",\"validator\":\"\\\"abc\\\"\"") << QStringLiteral("\"abc\"");
    }

    void load_validator()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, expected);
        // The closing text ends, in this order, the file record, its list, the course, the list of
        // courses and the top object.
        writeAll(queueFilePath(), R"({"courses":[{"id":"0","name":"a","type":"folder","children":[)"
                                  R"({"id":"1","name":"b.mp4","type":"video","status":"paused")" + field + "}]}]}");
        const auto state = loadNow();
        QVERIFY(state.has_value());
        const DownloadNode& loaded = *state->courses.at(0)->children.at(0);
        // The status stands right before the spliced field. Reading it back as paused shows that
        // an odd validator did not cost the rest of the record.
        QCOMPARE(loaded.status, S::paused);
        QCOMPARE(loaded.validator,
                 expected.isEmpty() ? std::optional<QString>() : std::optional<QString>(expected));
    }

    void save_writesCompactTextInKeyOrder()
    {
        Courses courses;
        courses.push_back(folder(QStringLiteral("0"), QStringLiteral("دوره داکر"), true));
        DownloadNode* sub = courses[0]->appendChild(
            folder(QStringLiteral("1"), QStringLiteral("فصل ۱"), false));
        sub->appendChild(file(QStringLiteral("2"), QStringLiteral("درس ۱.mp4"), NodeType::video,
                              S::downloading, QStringLiteral("/d/درس ۱.mp4")));
        sub->appendChild(file(QStringLiteral("3"), QStringLiteral("a \"b\".srt"),
                              NodeType::subtitle, S::existing, QStringLiteral("/d/a.srt")));

        PersistenceService::save(courses, QStringLiteral("/d"), 4);
        PersistenceService::waitForPendingSaves();

        // Two details are easy to miss. The file with id 2 was downloading and is written as
        // "paused", and neither progress nor byte counts appear although the nodes carry them.
        const QByteArray expected =
            "{\"downloadRoot\":\"/d\",\"maxConcurrent\":4,\"courses\":["
            "{\"id\":\"0\",\"name\":\"دوره داکر\",\"type\":\"folder\",\"url\":null,\"savePath\":null,"
            "\"status\":\"queued\",\"isExpanded\":true,\"children\":["
            "{\"id\":\"1\",\"name\":\"فصل ۱\",\"type\":\"folder\",\"url\":null,\"savePath\":null,"
            "\"status\":\"queued\",\"isExpanded\":false,\"children\":["
            "{\"id\":\"2\",\"name\":\"درس ۱.mp4\",\"type\":\"video\","
            "\"url\":\"https://files.example.ir/dl/2\",\"savePath\":\"/d/درس ۱.mp4\","
            "\"status\":\"paused\",\"isExpanded\":true,\"children\":[]},"
            "{\"id\":\"3\",\"name\":\"a \\\"b\\\".srt\",\"type\":\"subtitle\","
            "\"url\":\"https://files.example.ir/dl/3\",\"savePath\":\"/d/a.srt\","
            "\"status\":\"existing\",\"isExpanded\":true,\"children\":[]}]}]}]}";
        QCOMPARE(readAll(queueFilePath()), expected);
    }

    // The key stays in the file with the value null when no folder is set, and an empty tree still
    // gives an empty list. Both read back as "not set" and "no courses".
    void save_withoutDownloadRoot_writesNull()
    {
        Courses courses;
        PersistenceService::save(courses, std::nullopt, 1);
        PersistenceService::waitForPendingSaves();
        QCOMPARE(readAll(queueFilePath()),
                 QByteArray("{\"downloadRoot\":null,\"maxConcurrent\":1,\"courses\":[]}"));
    }

    void toJson_writesSubtreeRecord()
    {
        auto root = folder(QStringLiteral("5"), QStringLiteral("پوشه"), false);
        root->appendChild(file(QStringLiteral("6"), QStringLiteral("x.bin"), NodeType::other,
                               S::downloading, QStringLiteral("/x.bin")));
        // An indent of -1 asks the library for text without line breaks, and false as the last
        // argument keeps non-ASCII characters as they are. The "paused" in the result shows that
        // toJson itself replaces downloading, so callers need not prepare the tree.
        QCOMPARE(root->toJson().dump(-1, ' ', false),
                 std::string("{\"id\":\"5\",\"name\":\"پوشه\",\"type\":\"folder\",\"url\":null,"
                             "\"savePath\":null,\"status\":\"queued\",\"isExpanded\":false,"
                             "\"children\":[{\"id\":\"6\",\"name\":\"x.bin\",\"type\":\"other\","
                             "\"url\":\"https://files.example.ir/dl/6\",\"savePath\":\"/x.bin\","
                             "\"status\":\"paused\",\"isExpanded\":true,\"children\":[]}]}"));
    }

    void fromJson_recordsGivenParentAndLinksChildren()
    {
        // Passing a parent to fromJson sets the link in one direction only. The new node belongs
        // to the returned pointer, and holder gets no child until someone appends it.
        DownloadNode holder(QStringLiteral("9"), QStringLiteral("holder"), NodeType::folder);
        const auto record = nlohmann::ordered_json::parse(
            R"({"id":"1","name":"a","type":"folder","children":[{"id":"2","name":"b","type":"video"}]})");
        const auto node = DownloadNode::fromJson(record, &holder);
        QVERIFY(node);
        QCOMPARE(node->parent, &holder);
        // The child must point at the object that fromJson returned, not at a temporary one used
        // while the record was being read.
        QCOMPARE(node->children.at(0)->parent, node.get());
        QVERIFY(holder.children.empty()); // the caller decides where the node goes
    }

    void fromJson_unreadableRecord_yieldsNull_data()
    {
        // The rows are valid JSON of the wrong shape, since the test parses them itself before
        // calling fromJson. Text that cannot be parsed belongs in
        // load_unreadableFile_yieldsNothing_data.
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("not an object") << QByteArray("[1]");
        QTest::newRow("id is a number") << QByteArray(R"({"id":1,"name":"a"})");
        QTest::newRow("a child lacks its name")
            << QByteArray(R"({"id":"1","name":"a","children":[{"id":"2"}]})");
    }

    void fromJson_unreadableRecord_yieldsNull()
    {
        QFETCH(QByteArray, record);
        const auto json = nlohmann::ordered_json::parse(record.constBegin(), record.constEnd());
        // One bad child rejects the parent as well. Dropping the child alone would shorten the
        // tree without a trace, and the next save would make that loss permanent.
        QVERIFY(!DownloadNode::fromJson(json));
    }

    void load_unreadableFile_yieldsNothing_data()
    {
        QTest::addColumn<QByteArray>("content");

        // A sound record that some rows place in a damaged file, to show that good parts are not
        // picked out and loaded on their own.
        const QByteArray good = R"({"id":"0","name":"a","type":"folder","children":[]})";
        QTest::newRow("id is a number") << QByteArray(R"({"courses":[{"id":7,"name":"a"}]})");
        QTest::newRow("id is missing") << QByteArray(R"({"courses":[{"name":"a"}]})");
        QTest::newRow("name is missing") << QByteArray(R"({"courses":[{"id":"0"}]})");
        QTest::newRow("name is null") << QByteArray(R"({"courses":[{"id":"0","name":null}]})");
        // The limit must be written as a whole number. 2.0 and 2e0 are parsed as floating-point
        // values and are turned away, although their value is whole.
        QTest::newRow("maxConcurrent 2.0") << QByteArray(R"({"maxConcurrent":2.0,"courses":[]})");
        QTest::newRow("maxConcurrent 3.0") << QByteArray(R"({"maxConcurrent":3.0})");
        QTest::newRow("maxConcurrent 2.5") << QByteArray(R"({"maxConcurrent":2.5})");
        QTest::newRow("maxConcurrent in exponent form") << QByteArray(R"({"maxConcurrent":2e0})");
        QTest::newRow("maxConcurrent is text") << QByteArray(R"({"maxConcurrent":"2"})");
        QTest::newRow("maxConcurrent is a bool") << QByteArray(R"({"maxConcurrent":true})");
        // The number is 2^64 - 1. It fits an unsigned 64-bit value but not the signed one that
        // holds the limit, whose largest value is 9223372036854775807. It has to be rejected and
        // must not wrap round to -1.
        QTest::newRow("maxConcurrent beyond 64 bits")
            << QByteArray(R"({"maxConcurrent":18446744073709551615})");
        QTest::newRow("downloadRoot is a number") << QByteArray(R"({"downloadRoot":5})");
        QTest::newRow("downloadRoot is an array") << QByteArray(R"({"downloadRoot":["/d"]})");
        QTest::newRow("courses is an object") << QByteArray(R"({"courses":{}})");
        QTest::newRow("courses is text") << QByteArray(R"({"courses":"[]"})");
        QTest::newRow("a course is not an object") << QByteArray(R"({"courses":["x"]})");
        QTest::newRow("a course is null") << QByteArray(R"({"courses":[null]})");
        QTest::newRow("children is an object")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","children":{}}]})");
        QTest::newRow("a child is a number")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","children":[1]}]})");
        QTest::newRow("url is a number")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","url":5}]})");
        QTest::newRow("savePath is an array")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","savePath":["/x"]}]})");
        QTest::newRow("isExpanded is text")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","isExpanded":"true"}]})");
        QTest::newRow("isExpanded is a number")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","isExpanded":1}]})");
        // The first course is fine and the numeric id sits two levels below the second one. The
        // whole file still counts as unreadable, so a load gives either the full tree or nothing.
        QTest::newRow("one bad record deep in an otherwise good file")
            << (QByteArray(R"({"courses":[)") + good +
                R"(,{"id":"1","name":"b","children":[{"id":"2","name":"c","children":[{"id":3,"name":"d"}]}]}]})");
        QTest::newRow("malformed JSON") << QByteArray(R"({"courses":[)");
        QTest::newRow("text after the object") << QByteArray(R"({} {})");
        QTest::newRow("a comment") << QByteArray("{} // saved");
        QTest::newRow("top level is an array") << (QByteArray("[") + good + "]");
        QTest::newRow("top level is text") << QByteArray(R"("courses")");
        QTest::newRow("top level is null") << QByteArray("null");
        // The bytes ff and fe never occur in UTF-8. The text is otherwise sound JSON, so the
        // encoding alone has to cause the rejection.
        QTest::newRow("invalid UTF-8 in a name")
            << QByteArray("{\"courses\":[{\"id\":\"0\",\"name\":\"\xff\xfe\"}]}");
        // The byte d8 opens a two-byte sequence, but the closing quotation mark follows in place
        // of the second byte.
        QTest::newRow("truncated UTF-8 sequence")
            << QByteArray("{\"courses\":[{\"id\":\"0\",\"name\":\"\xd8\"}]}");
        // These three bytes would encode U+D800, half of a surrogate pair, which UTF-8 does not
        // allow on its own.
        QTest::newRow("encoded surrogate")
            << QByteArray("{\"downloadRoot\":\"\xed\xa0\x80\"}");

        // About 200 KB of brackets each: a damaged file must be turned away, not crash the reader.
        constexpr int deep = 100000;
        // Unknown keys are normally skipped, but not at this depth. A reader that calls itself
        // once per level would need 100000 nested calls here, which can exhaust the stack, so the
        // depth has to be limited in skipped values too.
        QTest::newRow("arrays nested deep under an unknown key")
            << (R"({"version":)" + nested("[", "]", deep) + R"(,"courses":[]})");
        QTest::newRow("arrays nested deep as a name, with keys after it")
            << (R"({"courses":[{"id":"0","name":)" + nested("[", "]", deep) +
                R"(,"type":"video","url":"u","savePath":"s"}]})");
        QTest::newRow("objects nested deep inside a record")
            << (R"({"courses":[{"id":"0","name":"a","extra":)" + nested(R"({"x":)", "}", deep) +
                R"(,"type":"folder","url":null,"savePath":null}]})");
        // Here the nesting consists of proper records, so the limit must also hold for the tree
        // itself. Building such a tree and later destroying it could recurse just as deeply as
        // reading it.
        QTest::newRow("records nested deep as children")
            << (R"({"courses":[)" + nested(R"({"id":"0","name":"a","children":[)", "]}", deep) +
                R"(],"downloadRoot":"/d"})");
        QTest::newRow("nothing but nested arrays") << nested("[", "]", deep);
    }

    void load_unreadableFile_yieldsNothing()
    {
        QFETCH(QByteArray, content);
        writeAll(queueFilePath(), content);
        StderrCapture errors;
        // Comparing outlines and not just has_value() means that a failure prints what was loaded
        // by mistake.
        QCOMPARE(outline(loadNow()), QStringLiteral("nothing"));

        // The file is kept out of the way of the next save, byte for byte, and reported once.
        QVERIFY(!QFile::exists(queueFilePath()));
        const QStringList aside = asideFiles();
        // init() has removed the copies of the row before, so exactly one copy must come from this
        // load.
        QCOMPARE(aside.size(), 1);
        QVERIFY2(asideName.match(aside[0]).hasMatch(), qPrintable(aside[0]));
        const QString asidePath = QDir(appDataPath()).filePath(aside[0]);
        QVERIFY(readAll(asidePath) == content);
        if (errors.works()) {
            const QByteArray text = errors.text();
            QCOMPARE(text.count('\n'), 1);
            QVERIFY(text.endsWith('\n'));
            QVERIFY2(text.contains(QFile::encodeName(asidePath)), text.constData());
        }
    }

    // Follows a damaged file through the next save: the new state takes the usual name, while the
    // copy keeps its content and its time stamp.
    void load_unreadableFile_followingSaveLeavesTheCopy()
    {
        const QByteArray damaged = R"({"courses":[{"id":7,"name":"دوره"}]})";
        writeAll(queueFilePath(), damaged);
        // The name holds whole seconds, so its time can lie up to 999 ms before the real moment.
        // If the load starts at 12:00:05.600 and the copy is named 12:00:05, the lower bound is
        // 12:00:04.601 and the stamp passes. Without the allowance it would seem to come from
        // before the load.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-999);
        {
            // The inner block ends the capture right after the load, so that messages from the
            // rest of the test reach the real standard error.
            StderrCapture quiet;
            QVERIFY(!loadNow().has_value());
        }
        const QDateTime after = QDateTime::currentDateTimeUtc();

        Courses courses;
        courses.push_back(folder(QStringLiteral("0"), QStringLiteral("دوره تازه"), true));
        PersistenceService::save(courses, QStringLiteral("/d"), 3);
        PersistenceService::waitForPendingSaves();

        QCOMPARE(outline(PersistenceService::loadFile(queueFilePath())),
                 QStringLiteral("root=/d;max=3;[0 دوره تازه folder queued p=0 open u=- s=-]"));
        const QStringList aside = asideFiles();
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readAll(QDir(appDataPath()).filePath(aside[0])), damaged);
        // Named after the moment it was set aside.
        const auto match = asideName.match(aside[0]);
        QVERIFY(match.hasMatch());
        // The pattern yields the time without its Z, and fromString reads such a text as local
        // time. Only the date and time fields are taken from this value.
        const QDateTime read =
            QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd'T'HHmmss"));
        QVERIFY(read.isValid());
        // Builds the same clock reading again as UTC with an offset of zero seconds. Comparing the
        // local value directly would be off by the machine's distance from UTC.
        const QDateTime stamp(read.date(), read.time(), QTimeZone(0));
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(aside[0]));
    }

    // Creates five damaged files one after another and expects the copies of the last three. The
    // rounds can fall within a single second, while the names carry whole seconds and no counter,
    // so the copies must still get distinct names that sort in the order they were made.
    void load_unreadableFiles_keepsNewestThreeCopies()
    {
        // Files of the user's beside the queue file are never touched.
        const QString unrelated =
            QDir(appDataPath()).filePath(QStringLiteral("velmora_queue.unreadable-mine.json"));
        // The name has the same beginning as a real copy but no time stamp. A clean-up that went
        // by the beginning alone would delete it or count it among the three.
        writeAll(unrelated, "mine");
        for (int round = 1; round <= 5; ++round) {
            // The closing brace is missing, which makes the file malformed, and the round number
            // tells the copies apart later.
            writeAll(queueFilePath(), "{\"damaged\":" + QByteArray::number(round));
            StderrCapture quiet;
            QVERIFY(!loadNow().has_value());
        }

        QStringList kept;
        // asideFiles() also lists the file with "mine" in its name, so the names are filtered
        // before the contents are compared.
        for (const QString& name : asideFiles()) {
            if (asideName.match(name).hasMatch())
                kept << QString::fromUtf8(readAll(QDir(appDataPath()).filePath(name)));
        }
        // Oldest first, as the names sort.
        QCOMPARE(kept, (QStringList{QStringLiteral("{\"damaged\":3"),
                                    QStringLiteral("{\"damaged\":4"),
                                    QStringLiteral("{\"damaged\":5")}));
        QCOMPARE(readAll(unrelated), QByteArray("mine"));
        QVERIFY(QFile::remove(unrelated));
    }

    // Lists deviations that do not make a file unreadable, each with the state that should come
    // out. The line between the two groups runs by key: an odd type or status falls back to a
    // default, while an odd id, name, url or isExpanded rejects the file.
    void load_toleratedFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");

        QTest::newRow("unknown type reads as other")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","type":"movie","url":"u","savePath":"s","status":"paused","isExpanded":true,"children":[]}]})")
            << QStringLiteral("root=-;max=-;[0 a other paused p=0 open u=u s=s]");
        // Type names are compared with regard to case, so "Video" counts as unknown, just like
        // "movie" above.
        QTest::newRow("type in other case reads as other")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","type":"Video"}]})")
            << QStringLiteral("root=-;max=-;[0 a other queued p=0 closed u=- s=-]");
        QTest::newRow("type that is not text reads as other")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","type":1}]})")
            << QStringLiteral("root=-;max=-;[0 a other queued p=0 closed u=- s=-]");
        QTest::newRow("unknown status reads as queued")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","type":"video","status":"done"}]})")
            << QStringLiteral("root=-;max=-;[0 a video queued p=0 closed u=- s=-]");
        QTest::newRow("status that is not text reads as queued")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","type":"video","status":3}]})")
            << QStringLiteral("root=-;max=-;[0 a video queued p=0 closed u=- s=-]");
        // Reading takes the status as written: "downloading" stays downloading, and just
        // "completed" brings progress 1 with it. The course has no type key, which reads as other.
        QTest::newRow("every status name is recognised")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","children":[)"
                          R"({"id":"1","name":"q","type":"video","status":"queued"},)"
                          R"({"id":"2","name":"d","type":"video","status":"downloading"},)"
                          R"({"id":"3","name":"p","type":"video","status":"paused"},)"
                          R"({"id":"4","name":"c","type":"video","status":"completed"},)"
                          R"({"id":"5","name":"x","type":"video","status":"existing"},)"
                          R"({"id":"6","name":"e","type":"subtitle","status":"error"}]}]})")
            << QStringLiteral("root=-;max=-;[0 a other queued p=0 closed u=- s=-{"
                              "1 q video queued p=0 closed u=- s=-,"
                              "2 d video downloading p=0 closed u=- s=-,"
                              "3 p video paused p=0 closed u=- s=-,"
                              "4 c video completed p=1 closed u=- s=-,"
                              "5 x video existing p=0 closed u=- s=-,"
                              "6 e subtitle error p=0 closed u=- s=-}]");
        // A record without the key loads as closed, although file nodes built in memory without
        // setting it are open, as their saved text shows. The default for reading and the default
        // for building differ.
        QTest::newRow("missing isExpanded reads as closed")
            << QByteArray(R"({"courses":[{"id":"0","name":"a","type":"folder"}]})")
            << QStringLiteral("root=-;max=-;[0 a folder queued p=0 closed u=- s=-]");
        // null is accepted for these keys even where a value of another wrong type is not. id and
        // name are the exception: a null name makes the file unreadable.
        QTest::newRow("null values read as absent")
            << QByteArray(R"({"downloadRoot":null,"maxConcurrent":null,"courses":[{"id":"0","name":"a","type":"folder","url":null,"savePath":null,"status":null,"isExpanded":null,"children":null}]})")
            << QStringLiteral("root=-;max=-;[0 a folder queued p=0 closed u=- s=-]");
        QTest::newRow("empty object is an empty list")
            << QByteArray("{}") << QStringLiteral("root=-;max=-;[]");
        QTest::newRow("null courses is an empty list")
            << QByteArray(R"({"downloadRoot":"/d","maxConcurrent":2,"courses":null})")
            << QStringLiteral("root=/d;max=2;[]");
        // A stored progress of 0.5 has no effect, because progress is derived from the status and
        // paused gives 0.
        QTest::newRow("extra keys are ignored, stored progress too")
            << QByteArray(R"({"version":3,"courses":[{"id":"0","name":"a","type":"video","status":"paused","progress":0.5,"receivedBytes":10,"extra":{"x":[1]}}],"theme":"dark"})")
            << QStringLiteral("root=-;max=-;[0 a video paused p=0 closed u=- s=-]");
        QTest::newRow("keys in another order")
            << QByteArray(R"({"courses":[{"children":[],"isExpanded":true,"name":"a","id":"0"}],"maxConcurrent":6,"downloadRoot":"D:/دانلود"})")
            << QStringLiteral("root=D:/دانلود;max=6;[0 a other queued p=0 open u=- s=-]");
        // Loading checks that the limit is a whole number but not its range, so -9 passes through
        // unchanged. Whoever uses the loaded state has to bring it into range.
        QTest::newRow("limit outside 1 to 6 is left to the store")
            << QByteArray(R"({"maxConcurrent":-9})") << QStringLiteral("root=-;max=-9;[]");
        QTest::newRow("pretty-printed file")
            << QByteArray("{\n  \"maxConcurrent\": 2,\n  \"courses\": [ ]\n}\n")
            << QStringLiteral("root=-;max=2;[]");
        QTest::newRow("escaped non-ASCII is read too")
            << QByteArray(R"({"courses":[{"id":"0","name":"\u062f\u0648\u0631\u0647"}]})")
            << QStringLiteral("root=-;max=-;[0 دوره other queued p=0 closed u=- s=-]");
        // A file without content gives no state, as a damaged one does, but it holds nothing worth
        // keeping. It is therefore not set aside, which load_toleratedFile checks for these rows
        // too.
        QTest::newRow("empty file reads as nothing") << QByteArray() << QStringLiteral("nothing");
        QTest::newRow("whitespace only reads as nothing")
            << QByteArray(" \n\t\r\n  ") << QStringLiteral("nothing");
    }

    void load_toleratedFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        writeAll(queueFilePath(), content);
        StderrCapture errors;
        // The expected text may be "nothing" here as well. What separates these rows from the
        // unreadable ones is that the file is left in place.
        QCOMPARE(outline(loadNow()), expected);
        // Nothing was lost, so nothing is set aside or reported; the file stays where it is.
        QCOMPARE(readAll(queueFilePath()), content);
        QCOMPARE(asideFiles(), QStringList());
        QCOMPARE(errors.text(), QByteArray());
    }

    void load_deepTree_data()
    {
        // levels counts records and maxRecordDepth counts steps below the course. If the maximum
        // were 4, records at depths 0 to 4 would be allowed, which makes 5 levels, so the first
        // row uses the maximum plus one.
        QTest::addColumn<int>("levels");
        QTest::addColumn<bool>("readable");
        // A course is level 0; the deepest record also carries an unknown value nested a little.
        QTest::newRow("is the deepest allowed tree read?")
            << DownloadNode::maxRecordDepth + 1 << true;
        QTest::newRow("is a tree one level deeper turned away?")
            << DownloadNode::maxRecordDepth + 2 << false;
    }

    // Tests both sides of the depth limit. The last record also holds an unknown value of 32
    // nested arrays, which must not count against the tree: a file at the limit has to stay
    // readable with it.
    void load_deepTree()
    {
        QFETCH(int, levels);
        QFETCH(bool, readable);
        // A chain of folders, one record per level, ending in a record without children.
        const QByteArray leaf = R"({"id":"n","name":"a","extra":)" + nested("[", "]", 32) + "}";
        const QByteArray folderOpen = R"({"id":"n","name":"a","children":[)";
        // For levels = 3 this gives two opened folders, the leaf, two closings for the folders,
        // and a last closing for the list of courses and the top object.
        writeAll(queueFilePath(), R"({"courses":[)" + folderOpen.repeated(levels - 1) + leaf +
                                      QByteArray("]}").repeated(levels - 1) + "]}");

        StderrCapture quiet; // an unreadable file is reported
        const auto state = loadNow();
        QCOMPARE(state.has_value(), readable);
        if (!readable)
            return;
        // Counts the steps from the course down to the node without children. Three levels mean
        // two steps, hence the one added in the comparison below.
        int depth = 0;
        const DownloadNode* node = state->courses.at(0).get();
        while (!node->children.empty()) {
            // A second child would mean that the chain was not rebuilt as written, and following
            // the first child alone would hide it.
            QCOMPARE(int(node->children.size()), 1);
            node = node->children[0].get();
            ++depth;
        }
        QCOMPARE(depth + 1, levels);
    }

    // save has to take its own copy of the tree before it returns. If the background work read the
    // caller's nodes, it could see the changed status or use nodes that have already been
    // destroyed.
    void save_laterTreeChanges_doNotAffectRequestedSave()
    {
        Courses courses;
        courses.push_back(bigCourse(0, 3));
        PersistenceService::save(courses, QStringLiteral("/d"), 2);
        // The tree changes and then disappears while the save may still be on its way.
        courses[0]->children[0]->status = S::completed;
        // Destroys the nodes themselves, not just the list, because the vector owns them.
        courses.clear();
        PersistenceService::waitForPendingSaves();

        const auto loaded = PersistenceService::loadFile(queueFilePath());
        QVERIFY(loaded.has_value());
        QCOMPARE(int(loaded->courses.size()), 1);
        // The status is the one from the moment of the request, not the completed that was set
        // directly afterwards.
        QCOMPARE(loaded->courses[0]->children.at(0)->status, S::queued);
        QCOMPARE(int(loaded->courses[0]->children.size()), 3);
    }

    // Requests 30 saves without waiting, each with one course more than the one before. States in
    // between need not be seen, but any file found must be complete and the last request must win.
    void save_overlappingRequests_fileEndsWithLastStateAndAlwaysParses()
    {
        Courses courses;
        for (int round = 0; round < 30; ++round) {
            courses.push_back(bigCourse(round, 40));
            // round % 6 + 1 keeps the limit between 1 and 6: round 0 gives 1, round 5 gives 6 and
            // round 6 gives 1 again.
            PersistenceService::save(courses, QStringLiteral("/d/%1").arg(round), round % 6 + 1);
            // Whatever moment the reader catches, the file holds one whole state.
            if (QFile::exists(queueFilePath()))
                QVERIFY2(PersistenceService::loadFile(queueFilePath()).has_value(),
                         "the queue file was caught half written");
        }
        PersistenceService::waitForPendingSaves();

        const auto loaded = PersistenceService::loadFile(queueFilePath());
        QVERIFY(loaded.has_value());
        QCOMPARE(loaded->downloadRoot, std::optional<QString>(QStringLiteral("/d/29")));
        // 29 % 6 is 5, so the last round asked for 6.
        QCOMPARE(loaded->maxConcurrent, std::optional<qint64>(29 % 6 + 1));
        QCOMPARE(int(loaded->courses.size()), 30);
        QCOMPARE(loaded->courses.back()->name, QStringLiteral("دوره شماره 29"));
        QCOMPARE(loaded->courses.back()->children.back()->name, QStringLiteral("جلسه 39.mp4"));
    }

    void load_seesEverySaveRequestedBeforeIt_data()
    {
        // A letter is a save whose download folder is "/" and the letter; "L" is a load.
        QTest::addColumn<QString>("requests");
        // Holds one answer per L in the request text, in the order of the loads.
        QTest::addColumn<QStringList>("loaded");
        // B is requested before the load has had a chance to run. The load must still return A, so
        // saves may not be merged or moved ahead across a load that stands between them.
        QTest::newRow("save A, load, save B: does the load see A?")
            << QStringLiteral("ALB") << QStringList{QStringLiteral("/A")};
        // No load stands between A and B here, so it makes no difference to the result whether A
        // ever reaches the file.
        QTest::newRow("save A, save B, load: does the load see B?")
            << QStringLiteral("ABL") << QStringList{QStringLiteral("/B")};
        QTest::newRow("save A, load, save B, load")
            << QStringLiteral("ALBL") << QStringList{QStringLiteral("/A"), QStringLiteral("/B")};
    }

    void load_seesEverySaveRequestedBeforeIt()
    {
        QFETCH(QString, requests);
        QFETCH(QStringList, loaded);

        // A large file keeps the worker reading while the requests are made, so that they all
        // wait in line together.
        Courses busy;
        // Five courses with 500 files each give 2500 file records to parse, which takes far longer
        // than making the few requests below.
        for (int i = 0; i < 5; ++i)
            busy.push_back(bigCourse(i, 500));
        PersistenceService::save(busy, QStringLiteral("/busy"), 2);
        PersistenceService::waitForPendingSaves();

        QObject context;
        QStringList answers;
        // The callback writes to a local list, so the answers have to be delivered before this
        // function returns. That is done by the wait and the event delivery below.
        const auto answer = [&](std::optional<PersistedState> state) {
            answers << (state ? state->downloadRoot.value_or(QStringLiteral("-"))
                              : QStringLiteral("nothing"));
        };
        // This load reads the large file and keeps the queue occupied. Its answer is dropped, so
        // that the list holds just the answers to the requests of the row.
        PersistenceService::load(&context, [](std::optional<PersistedState>) {});
        Courses courses;
        courses.push_back(folder(QStringLiteral("0"), QStringLiteral("دوره"), true));
        for (const QChar request : requests) {
            if (request == QLatin1Char('L'))
                PersistenceService::load(&context, answer);
            else
                PersistenceService::save(courses, QStringLiteral("/") + request, 2);
        }
        PersistenceService::waitForPendingSaves();
        // Delivers all the waiting answers in the order they were posted, which is what makes the
        // order in the list meaningful.
        QCoreApplication::sendPostedEvents();

        QCOMPARE(answers, loaded);
        // The last save is the one left in the file.
        QCOMPARE(PersistenceService::loadFile(queueFilePath())->downloadRoot,
                 std::optional<QString>(QStringLiteral("/B")));
    }

    // A save that fails half way must leave the old file as it was, be counted as failed, leave
    // nothing behind and not stand in the way of the next save.
    void save_failingPartWay_keepsPreviousFile()
    {
#ifdef Q_OS_UNIX
        Courses before;
        before.push_back(bigCourse(1, 2));
        PersistenceService::save(before, QStringLiteral("/old"), 2);
        PersistenceService::waitForPendingSaves();
        const QByteArray previous = readAll(queueFilePath());
        QVERIFY(!previous.isEmpty());

        Courses after;
        after.push_back(bigCourse(2, 500)); // tens of kilobytes of text
        // The counter runs for the whole process and earlier tests may have raised it, so only the
        // difference is compared.
        const quint64 failuresBefore = PersistenceService::failedSaveCount();
        {
            // Room for a little more than the old file: the new text stops part-way, as on a
            // full disk. This works for root too, unlike a read-only folder.
            FileSizeLimit limit(rlim_t(previous.size() + 256));
            // If the cap were not in force the save would succeed, and the checks below would fail
            // for a reason that has nothing to do with the service.
            QVERIFY(limit.active());
            PersistenceService::save(after, QStringLiteral("/new"), 5);
            // The wait belongs inside the block: the file is written in the background, and the
            // cap has to be in force at that moment.
            PersistenceService::waitForPendingSaves();
        }
        QCOMPARE(PersistenceService::failedSaveCount(), failuresBefore + 1);

        // The comparison is by bytes, so a file that was cut short or partly overwritten is
        // noticed even if it could still be parsed.
        QCOMPARE(readAll(queueFilePath()), previous);
        const auto loaded = PersistenceService::loadFile(queueFilePath());
        QVERIFY(loaded.has_value());
        QCOMPARE(loaded->downloadRoot, std::optional<QString>(QStringLiteral("/old")));
        // No half-written companion is left beside the queue file.
        QCOMPARE(QDir(QFileInfo(queueFilePath()).path()).entryList(QDir::Files),
                 QStringList{QStringLiteral("velmora_queue.json")});

        // The next save, with room again, goes through.
        PersistenceService::save(after, QStringLiteral("/new"), 5);
        // The limit object is gone by now, so the same large tree that failed before fits.
        PersistenceService::waitForPendingSaves();
        QCOMPARE(PersistenceService::loadFile(queueFilePath())->downloadRoot,
                 std::optional<QString>(QStringLiteral("/new")));
#else
        QSKIP("needs a per-process file size limit");
#endif
    }

    // Calls writeFile directly, without the queue, with a path that leads through a plain file.
    // The result must be false, with no exception and no damage to the file in the way.
    void writeFile_intoFolderThatIsAFile_failsQuietly()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        writeAll(dir.filePath(QStringLiteral("blocker")), "x");
        const QString target = dir.filePath(QStringLiteral("blocker/velmora_queue.json"));
        Courses courses;
        courses.push_back(bigCourse(0, 1));
        // writeFile takes a snapshot and not the live tree. takeSnapshot is the step that
        // separates the data from the nodes.
        QVERIFY(!PersistenceService::writeFile(
            target, PersistenceService::takeSnapshot(courses, std::nullopt, 2)));
        QCOMPARE(readAll(dir.filePath(QStringLiteral("blocker"))), QByteArray("x"));
    }

    void load_contextDestroyedFirst_neverAnswers()
    {
        Courses courses;
        courses.push_back(bigCourse(0, 1));
        // Puts a readable file in place, so that the load has a real answer to give and a silent
        // result can only come from the missing context.
        PersistenceService::save(courses, std::nullopt, 2);

        bool called = false;
        auto* context = new QObject;
        PersistenceService::load(context, [&](std::optional<PersistedState>) { called = true; });
        // The context is destroyed before this thread handles any events. Whether the background
        // read is finished by then does not matter: an answer is delivered through the event
        // queue, and Qt drops events for an object that is gone.
        delete context;
        PersistenceService::waitForPendingSaves();
        // Without this call the check below would prove nothing, since even an answer with a
        // living context waits until events are delivered.
        QCoreApplication::sendPostedEvents();
        QVERIFY(!called);

        // The same load with a living context does answer.
        QVERIFY(loadNow().has_value());
    }

private:
    // Holds the private home folder. It lives as long as the test object, so HOME stays valid
    // through cleanupTestCase, and it deletes its folder when destroyed.
    QTemporaryDir _home;
};

// Creates a QCoreApplication without a graphical interface, which posted events and the
// application data path need. The include that follows is required because the class with Q_OBJECT
// is defined in a source file, so its generated code has to be compiled together with it.
QTEST_GUILESS_MAIN(TestPersistenceService)
#include "tst_persistence_service.moc"
