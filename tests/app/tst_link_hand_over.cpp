// Links from the command line reach the running program's list through its import, with its
// questions and notice, once each and in order; with no program running, the start imports them.
//
// The running program is this executable started again with VELMORA_HAND_OVER_CHILD set: the
// program's own runVelmora() with the real home screen. It reports on standard output: "ready"
// once the list is loaded, "notice: TEXT" for every notice, "question: course NAME" and
// "question: files COUNT" for every duplicate question; a line "yes" or "no" on standard input
// answers the open question, "state" asks for the window's state, "gap" for the longest gap
// between two ticks of a 5 ms timer on the window's thread since the last "gap" ("gap: MS").
// Later starts are the real velmora binary.
#include "app/app.h"
#include "app/window_service.h"
#include "screens/home_screen.h"
#include "platform/clipboard_source.h"
#include "services/course_url_parser.h"
#include "state/download_store.h"
#include "platform/folder_picker.h"
#include "support/manual_time_source.h"
#include "support/program_home.h"
#include "widgets/duplicate_course_dialog.h"
#include "widgets/normal_file_duplicate_dialog.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

namespace {

constexpr int processTimeoutMs = 30000;

// ---- The child --------------------------------------------------------------------------------

void say(const QString& line)
{
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Reports duplicate questions as they open and keeps the open one for the answer.
class QuestionWatch final : public QObject
{
public:
    QPointer<AlertDialog> open;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        auto* dialog = qobject_cast<AlertDialog*>(watched);
        if (!dialog || dialog == open)
            return false;
        open = dialog;
        if (auto* course = qobject_cast<DuplicateCourseDialog*>(dialog))
            say(QStringLiteral("question: course ") + course->courseName());
        else if (auto* files = qobject_cast<NormalFileDuplicateDialog*>(dialog))
            say(QStringLiteral("question: files ") + QString::number(files->count()));
        return false;
    }
};

QWidget* childScreen(VelmoraApp& app)
{
    auto* screen = new HomeScreen([&app]() -> DownloadStore& { return app.store(); }, app.time());
    screen->ensureBuilt();
    QObject::connect(screen->snackBarHost(), &SnackBarHost::messageShown, screen,
                     [](const QString& message) { say(QStringLiteral("notice: ") + message); });
    auto* watch = new QuestionWatch;
    watch->setParent(screen);
    qApp->installEventFilter(watch);

    DownloadStore& store = app.store();
    auto ready = std::make_shared<bool>(false);
    auto sayReady = [&store, ready] {
        if (*ready || !store.downloadRoot())
            return;
        *ready = true;
        say(QStringLiteral("ready"));
    };
    QObject::connect(&store, &DownloadStore::changed, screen, sayReady);
    sayReady();

    // How long the window's thread was held: the longest gap between two ticks.
    auto* tick = new QTimer(screen);
    tick->setTimerType(Qt::PreciseTimer);
    tick->setInterval(5);
    auto clock = std::make_shared<QElapsedTimer>();
    auto lastTick = std::make_shared<qint64>(0);
    auto longestGap = std::make_shared<qint64>(0);
    clock->start();
    QObject::connect(tick, &QTimer::timeout, screen, [clock, lastTick, longestGap] {
        const qint64 now = clock->elapsed();
        *longestGap = std::max(*longestGap, now - *lastTick);
        *lastTick = now;
    });
    tick->start();

    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, screen);
    QObject::connect(input, &QSocketNotifier::activated, screen, [input, watch, clock, lastTick, longestGap] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input->setEnabled(false);
            return;
        }
        for (const QByteArray& line : QByteArray(buffer, int(n)).split('\n')) {
            if (line == "gap") {
                say(QStringLiteral("gap: %1").arg(std::max(*longestGap, clock->elapsed() - *lastTick)));
                *longestGap = 0;
            } else if (line == "state") {
                const QMainWindow* window = WindowService::instance().window();
                say(QStringLiteral("visible=%1 minimized=%2").arg(int(window->isVisible())).arg(int(window->isMinimized())));
            } else if ((line == "yes" || line == "no") && watch->open) {
                // The buttons in reading order: "انصراف", then "اضافه شود".
                const QList<QPushButton*> buttons = watch->open->buttons();
                (line == "yes" ? buttons.last() : buttons.first())->click();
            }
        }
    });
    return screen;
}

// ---- The test ---------------------------------------------------------------------------------

QString t(const char* text)
{
    return QString::fromUtf8(text).replace(QStringLiteral("TAG"), CourseUrlParser::siteTag);
}

// The files' links, or their save paths, depth first.
void collectFiles(const QJsonArray& nodes, const QString& key, QStringList& values)
{
    for (const QJsonValue& value : nodes) {
        const QJsonObject node = value.toObject();
        if (!node.value(QStringLiteral("url")).toString().isEmpty())
            values.append(node.value(key).toString());
        collectFiles(node.value(QStringLiteral("children")).toArray(), key, values);
    }
}

// Every node of a queue file's tree, depth first: "course/folder/file=status savePath".
void collectRows(const QJsonArray& nodes, const QString& above, QStringList& rows)
{
    for (const QJsonValue& value : nodes) {
        const QJsonObject node = value.toObject();
        const QString path = above + node.value(QStringLiteral("name")).toString();
        const bool file = node.value(QStringLiteral("url")).isString();
        rows.append(path + u'=' + (file ? node.value(QStringLiteral("status")).toString() : QString()) + u' ' +
                    node.value(QStringLiteral("savePath")).toString());
        collectRows(node.value(QStringLiteral("children")).toArray(), path + u'/', rows);
    }
}

// The same rows of a store's tree.
void collectRows(const DownloadNode& node, const QString& above, QStringList& rows)
{
    const QString path = above + node.name;
    rows.append(path + u'=' + (node.isFile() ? downloadStatusName(node.status) : QString()) + u' ' +
                node.savePath.value_or(QString()));
    for (const auto& child : node.children)
        collectRows(*child, path + u'/', rows);
}

// 100,000 links, about 3.4 MB: half of them of 40 courses (10 folders of 250 files, every tenth a
// subtitle), half plain files on four hosts.
QString largeBatch()
{
    QString text;
    for (int i = 0; i < 100000; ++i) {
        const int k = i / 2;
        if (i % 2 == 0) {
            const int file = k % 250;
            const QString name = file % 10 == 9 ? QStringLiteral("%1.fa.srt").arg(file - 1) : QStringLiteral("%1.mp4").arg(file);
            text += t("http://d.x/%1-c-TAG/s%2/").arg(k / 2500 + 1).arg((k / 250) % 10) + name + u'\n';
        } else {
            text += QStringLiteral("http://h%1.x/f%2.pdf\n").arg(k % 4).arg(k);
        }
    }
    return text;
}

// A clipboard and a folder dialog that the import in this process never uses.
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

// The longest the window's thread may be held. The import works in slices of a few tens of
// milliseconds (one save or redraw of the whole list is one step); the bound leaves room for a
// busy machine. Instrumented builds are slower by far: there the gap is only reported.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 maxWindowGapMs = -1;
#else
constexpr qint64 maxWindowGapMs = 250;
#endif

const QString noLinkNotice = QStringLiteral("notice: لینک معتبری در Clipboard پیدا نشد");

QString addedNotice(int added)
{
    return QStringLiteral("notice: %1 لینک جدید به لیست اضافه شد").arg(added);
}

} // namespace

class TestLinkHandOver : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _home;

    QProcessEnvironment environment() const
    {
        return programEnvironment(_home->path(), _home->path() + QStringLiteral("/runtime"));
    }

    std::unique_ptr<QProcess> startChild(const QStringList& arguments) const
    {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("VELMORA_HAND_OVER_CHILD"), QStringLiteral("1"));
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child->start(QCoreApplication::applicationFilePath(), arguments);
        child->waitForStarted(processTimeoutMs);
        return child;
    }

    // The next line of the child's output, or an empty one after the time-out.
    static QString nextLine(QProcess& child, int timeoutMs = processTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!child.canReadLine() && !deadline.hasExpired() && child.state() != QProcess::NotRunning)
            child.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)));
        return QString::fromUtf8(child.readLine()).trimmed();
    }

    static QString windowState(QProcess& child)
    {
        child.write("state\n");
        return nextLine(child);
    }

    // The real program with `arguments` and `input` on standard input, to its end. The child
    // keeps answering meanwhile: it is another process.
    int later(const QStringList& arguments, const QByteArray& input = {}, QString* err = nullptr) const
    {
        QProcess program;
        program.setProcessEnvironment(environment());
        program.start(QStringLiteral(VELMORA_BINARY), arguments);
        if (!program.waitForStarted(processTimeoutMs))
            return -1;
        program.write(input);
        program.closeWriteChannel();
        if (!program.waitForFinished(processTimeoutMs))
            return -2;
        const QByteArray stdErr = program.readAllStandardError();
        if (err)
            *err = QString::fromLocal8Bit(stdErr);
        std::fputs(stdErr.constData(), stderr);
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -3;
    }

    QStringList listed(const QString& key) const
    {
        QFile queue(_home->path() + QStringLiteral("/data/velmora/velmora_queue.json"));
        if (!queue.open(QIODevice::ReadOnly))
            return {};
        QStringList values;
        collectFiles(QJsonDocument::fromJson(queue.readAll()).object().value(QStringLiteral("courses")).toArray(), key,
                     values);
        return values;
    }
    QStringList listedUrls() const { return listed(QStringLiteral("url")); }

    static void stop(QProcess& child)
    {
        child.terminate();
        QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(child.exitCode(), 0);
    }

    // The links of two courses; listed in this order, the files of a folder in link order.
    const QStringList _links{t("http://h.a.b/v/1234-web-TAG/s1/l2.mp4"), t("http://h.a.b/v/1234-web-TAG/s1/l1.mp4"),
                             t("http://h.a.b/v/77-net-TAG/intro.mp4")};
    const QStringList _moreLinks{t("http://h.a.b/v/5-go-TAG/a.mp4"), t("http://h.a.b/v/5-go-TAG/b.mp4")};

    // The arguments and standard input that give `links` the way `how` names.
    std::pair<QStringList, QByteArray> given(const QString& how, const QStringList& links) const
    {
        if (how == QLatin1String("arguments"))
            return {links, {}};
        if (how == QLatin1String("standard input"))
            return {{QStringLiteral("--import"), QStringLiteral("-")}, links.join(u'\n').toUtf8() + '\n'};
        // A file written by another program: CR LF, blank lines and words around the links.
        const QString path = _home->filePath(QStringLiteral("links-%1.txt").arg(qHash(links.join(u' '))));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write((QStringLiteral("Links:\r\n\r\n") + links.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8());
        return {{QStringLiteral("--import"), path}, {}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A store made in this process keeps its queue file here, never in the user's folders.
        static QTemporaryDir data;
        QVERIFY(data.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    }

    void init()
    {
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        const QString runtime = _home->path() + QStringLiteral("/runtime");
        QVERIFY(makeRuntimeFolder(runtime));
        QVERIFY(QDir().mkpath(_home->path() + QStringLiteral("/Downloads")));
    }

    void linksReachTheRunningProgramOnceInOrder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("as arguments") << QStringLiteral("arguments");
        QTest::newRow("in a file") << QStringLiteral("file");
        QTest::newRow("on standard input") << QStringLiteral("standard input");
    }

    void linksReachTheRunningProgramOnceInOrder()
    {
        QFETCH(QString, how);
        auto child = startChild({QStringLiteral("--minimized")});
        QCOMPARE(nextLine(*child), QStringLiteral("ready"));
        // Off screen there is no tray: "--minimized" starts the window minimised.
        QCOMPARE(windowState(*child), QStringLiteral("visible=1 minimized=1"));

        const auto [arguments, input] = given(how, _links);
        QCOMPARE(later(arguments, input), 0);
        QCOMPARE(nextLine(*child), addedNotice(3));
        QCOMPARE(windowState(*child), QStringLiteral("visible=1 minimized=0"));
        QTRY_COMPARE_WITH_TIMEOUT(listedUrls(), _links, processTimeoutMs);

        // The same links again: the questions of the clipboard's import, one per course, and
        // nothing added twice.
        QCOMPARE(later(arguments, input), 0);
        QCOMPARE(nextLine(*child), QStringLiteral("question: course ") + t("1234-web-TAG"));
        child->write("no\n");
        QCOMPARE(nextLine(*child), QStringLiteral("question: course ") + t("77-net-TAG"));
        child->write("no\n");
        QCOMPARE(nextLine(*child), noLinkNotice);
        QCOMPARE(listedUrls(), _links);
        stop(*child);
    }

    // A second batch that arrives while the first one's question is open waits for it.
    void batchesAreImportedOneAfterAnother()
    {
        auto child = startChild({});
        QCOMPARE(nextLine(*child), QStringLiteral("ready"));
        QCOMPARE(later(_links), 0);
        QCOMPARE(nextLine(*child), addedNotice(3));

        QCOMPARE(later({_links.at(2)}), 0);
        QCOMPARE(nextLine(*child), QStringLiteral("question: course ") + t("77-net-TAG"));
        QCOMPARE(later(_moreLinks), 0);
        child->write("yes\n");
        QCOMPARE(nextLine(*child), addedNotice(1));
        QCOMPARE(nextLine(*child), addedNotice(2));
        QTRY_COMPARE_WITH_TIMEOUT(listedUrls(), _links + QStringList{_links.at(2)} + _moreLinks, processTimeoutMs);
        stop(*child);
    }

    void withoutARunningProgramTheStartImports_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("as arguments") << QStringLiteral("arguments");
        QTest::newRow("in a file") << QStringLiteral("file");
        QTest::newRow("on standard input") << QStringLiteral("standard input");
    }

    void withoutARunningProgramTheStartImports()
    {
        QFETCH(QString, how);
        auto [arguments, input] = given(how, _links);
        // Links bring the window even when the start asks for the tray.
        arguments.prepend(QStringLiteral("--minimized"));
        auto child = startChild(arguments);
        child->write(input);
        if (!input.isEmpty())
            child->closeWriteChannel();
        QCOMPARE(nextLine(*child), QStringLiteral("ready"));
        QCOMPARE(nextLine(*child), addedNotice(3));
        QTRY_COMPARE_WITH_TIMEOUT(listedUrls(), _links, processTimeoutMs);
        // Filed under the download folder that start-up settles, not the current directory.
        const QStringList paths = listed(QStringLiteral("savePath"));
        QCOMPARE(paths.size(), _links.size());
        for (const QString& path : paths)
            QVERIFY2(path.startsWith(_home->path() + QStringLiteral("/Downloads/")), qPrintable(path));
        if (input.isEmpty())
            QCOMPARE(windowState(*child), QStringLiteral("visible=1 minimized=0"));
        // A later start with more links reaches it as well.
        QCOMPARE(later(_moreLinks), 0);
        QCOMPARE(nextLine(*child), addedNotice(2));
        QTRY_COMPARE_WITH_TIMEOUT(listedUrls(), _links + _moreLinks, processTimeoutMs);
        stop(*child);
    }

    // A batch of 100,000 links from a later start: the window's thread is never held long (its
    // timer keeps ticking through the import), and the list ends as the same import in one go
    // leaves it: the same rows, names, save paths and notice.
    void largeBatchKeepsTheWindowAnswering()
    {
        auto child = startChild({});
        QCOMPARE(nextLine(*child), QStringLiteral("ready"));
        const QString text = largeBatch();
        const QString path = _home->filePath(QStringLiteral("large.txt"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text.toUtf8());
        }
        child->write("gap\n");
        QVERIFY(nextLine(*child).startsWith(QStringLiteral("gap: ")));

        QCOMPARE(later({QStringLiteral("--import"), path}), 0);
        // Instrumented builds take many times longer.
        const QString notice = nextLine(*child, 10 * processTimeoutMs);
        child->write("gap\n");
        const QString gapLine = nextLine(*child);
        QVERIFY2(gapLine.startsWith(QStringLiteral("gap: ")), qPrintable(gapLine));
        const qint64 gap = gapLine.mid(5).toLongLong();
        std::fprintf(stderr, "longest gap of the window's thread during the import: %lld ms\n", qlonglong(gap));
        stop(*child);

        // The same import in one go, here, on a clock that never moves, into an empty list
        // under the same download folder.
        ManualTimeSource time;
        NoClipboard clipboard;
        FixedFolder picker;
        picker.folder = _home->path() + QStringLiteral("/Downloads");
        DownloadStore store(time, clipboard, picker);
        QVERIFY(QTest::qWaitFor([&store] { return store.isLoaded(); }, processTimeoutMs));
        store.pickDownloadPath();
        std::optional<ImportResult> result;
        store.importFromText(text, {}, {}, [&result](ImportResult r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), processTimeoutMs);
        QStringList expected;
        for (const auto& root : store.courses())
            collectRows(*root, QString(), expected);
        store.dispose();

        QCOMPARE(notice, addedNotice(result->added));
        QFile queue(_home->path() + QStringLiteral("/data/velmora/velmora_queue.json"));
        QVERIFY(queue.open(QIODevice::ReadOnly));
        QStringList rows;
        collectRows(QJsonDocument::fromJson(queue.readAll()).object().value(QStringLiteral("courses")).toArray(),
                    QString(), rows);
        QCOMPARE(rows.size(), expected.size());
        QCOMPARE(rows, expected);
        if (maxWindowGapMs > 0)
            QVERIFY2(gap <= maxWindowGapMs, qPrintable(gapLine));
    }

    // Text that is no link, and links to local files or other schemes, only reach the import:
    // the notice says that nothing was found and nothing is listed.
    void textThatIsNoLinkOnlyGetsTheNotice()
    {
        auto child = startChild({});
        QCOMPARE(nextLine(*child), QStringLiteral("ready"));
        const QString file = _home->filePath(QStringLiteral("secret.txt"));
        QCOMPARE(later({QStringLiteral("file://") + file, file, QStringLiteral("javascript:alert(1)"),
                        QStringLiteral("--"), QStringLiteral("--import")}),
                 0);
        QCOMPARE(nextLine(*child), noLinkNotice);
        QCOMPARE(listedUrls(), QStringList{});
        stop(*child);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("VELMORA_HAND_OVER_CHILD"))
        return runVelmora(argc, argv, childScreen);
    QApplication app(argc, argv);
    TestLinkHandOver test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_link_hand_over.moc"
