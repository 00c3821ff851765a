// The user's settings in the queue file: written beside the list only when they differ from the
// defaults, read back whole, and never a reason to lose the list.

#include "services/persistence_service.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using Courses = std::vector<std::unique_ptr<DownloadNode>>;

// One course with one file, as an older program wrote it.
const QByteArray kOldFile =
    R"({"downloadRoot":"/d","maxConcurrent":3,"courses":[{"id":"0","name":"c","type":"folder","url":null,)"
    R"("savePath":null,"status":"queued","isExpanded":true,"children":[{"id":"1","name":"a.mp4","type":"video",)"
    R"("url":"http://h/a.mp4","savePath":"/d/c/a.mp4","status":"completed","isExpanded":false,"children":[]}]}]})";

Courses oneCourse()
{
    Courses courses;
    auto root = std::make_unique<DownloadNode>(u"0"_s, u"c"_s, NodeType::folder);
    root->appendChild(std::make_unique<DownloadNode>(
        u"1"_s, u"a.mp4"_s, NodeType::video,
        DownloadNode::Options{.url = u"http://h/a.mp4"_s, .savePath = u"/d/c/a.mp4"_s}));
    courses.push_back(std::move(root));
    return courses;
}

// Splices settings into the old file: the closing brace is cut off, the pairs are added after a
// comma, and the brace is put back. `"maxRate":-5` thus gives `...]}],"maxRate":-5}`. The argument
// must be one or more bare key-value pairs without braces of their own; an empty one would leave a
// trailing comma, which is not valid JSON.
QByteArray withSettings(const QByteArray& settingsJson)
{
    QByteArray text = kOldFile;
    text.chop(1);
    return text + ',' + settingsJson + '}';
}

// Sets the limit, schedule and end-of-run action, and leaves connectionsPerFile at its default, so
// that key must not appear in what is written. writtenForm() spells out these values literally, so
// a change here has to be made there too.
AppSettings everything()
{
    AppSettings s;
    s.maxRate = 3 * 1024 * 1024;
    s.schedule.enabled = true;
    s.schedule.start = QTime(1, 30);
    s.schedule.stop = QTime(7, 15);
    // Clears the whole set first, so that exactly the two days below are selected whatever the
    // default is.
    s.schedule.days = 0;
    // Saturday is set before Wednesday on purpose of contrast: the written form lists wednesday
    // first, so the order of these calls does not reach the file.
    s.schedule.setDay(Qt::Saturday, true);
    s.schedule.setDay(Qt::Wednesday, true);
    s.runEndAction = RunEndAction::shutDown;
    return s;
}

} // namespace

// Lets AppSettings be a column type in the data tables below. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(AppSettings)

class TestQueueFileSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString path(const QString& name) const { return _dir.filePath(name); }

    // The file is closed when `out` goes out of scope, so the bytes are on disk before the caller
    // loads them. Truncating matters because the rows of a test reuse one file name: a shorter
    // text must not keep the tail of a longer one.
    void write(const QString& file, const QByteArray& bytes)
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    }

private Q_SLOTS:
    // Each row gives settings and the keys they must leave in the file. The keys have to be listed
    // in the order in which roundTrip() looks for them, since the two lists are compared element
    // by element.
    void roundTrip_data()
    {
        QTest::addColumn<AppSettings>("settings");
        QTest::addColumn<QStringList>("keys"); // the settings' keys the file holds

        QTest::newRow("are untouched settings left out of the file?") << AppSettings{} << QStringList{};
        AppSettings limit;
        limit.maxRate = 512 * 1024;
        QTest::newRow("does a speed limit come back?") << limit << QStringList{u"maxRate"_s};
        // The stop time stays unset, so the row also covers an absent stop time, which must come
        // back absent.
        AppSettings schedule;
        schedule.schedule.enabled = true;
        schedule.schedule.start = QTime(23, 45);
        QTest::newRow("does a schedule without a stop time come back?") << schedule << QStringList{u"schedule"_s};
        // Only the stop time is changed and `enabled` is not touched: the schedule is written
        // because it differs from the default, not because it is on.
        AppSettings remembered;
        remembered.schedule.stop = QTime(6, 0);
        QTest::newRow("does a schedule that is off keep its times?") << remembered << QStringList{u"schedule"_s};
        AppSettings suspend;
        suspend.runEndAction = RunEndAction::suspend;
        QTest::newRow("does the end-of-run action come back?") << suspend << QStringList{u"runEndAction"_s};
        AppSettings eight;
        eight.connectionsPerFile = 8;
        QTest::newRow("do eight connections per file come back?") << eight << QStringList{u"connectionsPerFile"_s};
        // One is the default, so setting it explicitly writes no key, and loading still yields
        // one.
        AppSettings one;
        one.connectionsPerFile = 1;
        QTest::newRow("is one connection per file left out of the file?") << one << QStringList{};
        QTest::newRow("do all settings come back together?")
            << everything() << QStringList{u"maxRate"_s, u"schedule"_s, u"runEndAction"_s};
    }

    // Checks the file twice: first as raw text, to see which keys were written, then through
    // loadFile(), to see that the values are equal. The second check alone would not notice
    // defaults being written out.
    void roundTrip()
    {
        QFETCH(AppSettings, settings);
        QFETCH(QStringList, keys);
        const QString file = path(u"round.json"_s);
        const Courses courses = oneCourse();
        QVERIFY(PersistenceService::writeFile(
            file, PersistenceService::takeSnapshot(courses, u"/d"_s, 3, settings)));

        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray text = in.readAll();
        // The list is written as it always was; the settings follow it.
        QVERIFY(text.startsWith(R"({"downloadRoot":"/d","maxConcurrent":3,"courses":[)"));
        QStringList found;
        for (const QString& key : {u"maxRate"_s, u"schedule"_s, u"runEndAction"_s, u"connectionsPerFile"_s}) {
            // The quotes and the colon make this match a key and not a value of the same text. The
            // search covers the whole file, which works because the records of the course use none
            // of these names as keys.
            if (text.contains('"' + key.toUtf8() + "\":"))
                found.append(key);
        }
        QCOMPARE(found, keys);

        const std::optional<PersistedState> state = PersistenceService::loadFile(file);
        QVERIFY(state);
        QCOMPARE(state->settings, settings);
        QVERIFY(state->unreadableSettings.isEmpty());
        QCOMPARE(state->courses.size(), std::size_t(1));
        QCOMPARE(state->maxConcurrent, 3);
    }

    // Pins the exact text, where roundTrip() would accept any form that the reader understands. It
    // fixes the order of the keys, times as HH:mm, days as lower-case names in week order, and the
    // rate as a plain number: 3 * 1024 * 1024 = 3145728. connectionsPerFile is absent because it
    // has its default.
    void writtenForm()
    {
        const Courses courses = oneCourse();
        const QByteArray text =
            PersistenceService::serialize(PersistenceService::takeSnapshot(courses, u"/d"_s, 3, everything()));
        QVERIFY2(text.endsWith(R"(]}]}],"maxRate":3145728,"schedule":{"enabled":true,"start":"01:30",)"
                               R"("stop":"07:15","days":["wednesday","saturday"]},"runEndAction":"shutDown"})"),
                 text.constData());
    }

    // Missing keys mean defaults and are not reported as unreadable. The completed status shows
    // that the list itself came from the file.
    void olderFileWithoutTheKeys()
    {
        const QString file = path(u"old.json"_s);
        write(file, kOldFile);
        const std::optional<PersistedState> state = PersistenceService::loadFile(file);
        QVERIFY(state);
        QCOMPARE(state->settings, AppSettings{});
        QVERIFY(state->unreadableSettings.isEmpty());
        QCOMPARE(state->courses.size(), std::size_t(1));
        QCOMPARE(state->courses[0]->children[0]->status, DownloadStatus::completed);
        QCOMPARE(state->downloadRoot, u"/d"_s);
    }

    // Each row pairs one bad value with a good one. `expected` holds only the good one, so a row
    // fails if the bad value is taken over or if it drags its neighbour down with it.
    void unreadableValue_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("unreadable");
        QTest::addColumn<AppSettings>("expected");

        AppSettings shutDown;
        shutDown.runEndAction = RunEndAction::shutDown;
        AppSettings limited;
        limited.maxRate = 2048;
        QTest::newRow("is a negative limit no limit?")
            << QByteArray(R"("maxRate":-5,"runEndAction":"shutDown")") << u"maxRate"_s << shutDown;
        QTest::newRow("is a limit with a fraction no limit?")
            << QByteArray(R"("maxRate":1.5,"runEndAction":"shutDown")") << u"maxRate"_s << shutDown;
        QTest::newRow("is a limit written as text no limit?")
            << QByteArray(R"("maxRate":"1MB","runEndAction":"shutDown")") << u"maxRate"_s << shutDown;
        // One bad part discards the whole schedule: `enabled` is true in the text, yet the
        // expected schedule is the default one, and the name reported is `schedule`, not `start`.
        QTest::newRow("is a schedule with an impossible time off?")
            << QByteArray(R"("maxRate":2048,"schedule":{"enabled":true,"start":"25:00"})") << u"schedule"_s
            << limited;
        QTest::newRow("is a schedule without any day off?")
            << QByteArray(R"("maxRate":2048,"schedule":{"enabled":true,"start":"02:00","days":[]})")
            << u"schedule"_s << limited;
        QTest::newRow("is a schedule with an unknown day off?")
            << QByteArray(R"("maxRate":2048,"schedule":{"enabled":true,"days":["funday"]})") << u"schedule"_s
            << limited;
        QTest::newRow("is a schedule that is not an object off?")
            << QByteArray(R"("maxRate":2048,"schedule":"nightly")") << u"schedule"_s << limited;
        // The accepted range ends at one and eight: eight survives the round trip above, while
        // zero here and nine below are refused. A value out of range is not moved to the nearest
        // limit, so nine gives one and not eight.
        QTest::newRow("are zero connections per file one?")
            << QByteArray(R"("maxRate":2048,"connectionsPerFile":0)") << u"connectionsPerFile"_s << limited;
        QTest::newRow("are nine connections per file one?")
            << QByteArray(R"("maxRate":2048,"connectionsPerFile":9)") << u"connectionsPerFile"_s << limited;
        QTest::newRow("is a negative count of connections one?")
            << QByteArray(R"("maxRate":2048,"connectionsPerFile":-4)") << u"connectionsPerFile"_s << limited;
        QTest::newRow("is a count of connections with a fraction one?")
            << QByteArray(R"("maxRate":2048,"connectionsPerFile":2.5)") << u"connectionsPerFile"_s << limited;
        QTest::newRow("is a count of connections written as text one?")
            << QByteArray(R"("maxRate":2048,"connectionsPerFile":"4")") << u"connectionsPerFile"_s << limited;
        // A conversion of true to a number would also give one, so the settings alone could not
        // tell the two apart. The reported key is what shows that the value was refused.
        QTest::newRow("is a count of connections that is true one?")
            << QByteArray(R"("maxRate":2048,"connectionsPerFile":true)") << u"connectionsPerFile"_s << limited;
        QTest::newRow("is an unknown end-of-run action nothing?")
            << QByteArray(R"("maxRate":2048,"runEndAction":"reboot")") << u"runEndAction"_s << limited;
    }

    // Loads the old file with the row's settings spliced in, and expects the list, the good
    // setting and the name of the bad one.
    void unreadableValue()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, unreadable);
        QFETCH(AppSettings, expected);
        const QString file = path(u"bad.json"_s);
        write(file, withSettings(settings));
        const std::optional<PersistedState> state = PersistenceService::loadFile(file);
        // The list survives a setting it cannot read.
        QVERIFY(state);
        QCOMPARE(state->courses.size(), std::size_t(1));
        QCOMPARE(state->maxConcurrent, 3);
        // The comparison is with the whole list, so the bad key must be reported exactly once and
        // the good key not at all.
        QCOMPARE(state->unreadableSettings, QStringList{unreadable});
        QCOMPARE(state->settings, expected);
    }
};

QTEST_GUILESS_MAIN(TestQueueFileSettings)
#include "tst_queue_file_settings.moc"
