// A download killed at any step of its life on disk never ends as a completed file of other bytes.
//
// The program (engine_segment_driver) is killed with SIGKILL right before one call that changes
// the download's files: an open, a write, a truncation, a sync, a rename, an unlink or the
// setting of an attribute (a small library preloaded into it, crash_point_shim.cpp, counts only
// calls on the download's folder). What the kill left must claim only bytes that are really
// there: a finished file is whole, a record of ranges is whole and its ranges hold the bytes of
// the version it names, and a part without a record is a plain prefix of one version of the
// file. Then the program is started again without a kill: it must end with the server's file
// byte for byte and nothing else in the folder.
//
// The sweep: a first run without a kill logs every step. Then every occurrence of every kind
// of step is a kill point, one run each, and one more past the last (a run whose timing makes
// more of them gets them too). Writes are sampled, as there are a hundred or more on several
// connections: the first two, the last, the ones right before and after each other step (where
// the shape of the files on disk changes) and a few spread evenly between. A few kill points
// run at once, each in a folder of its own.

#include "support/byte_pattern.h"
#include "support/fault_http_server.h"
#include "support/read_file.h"
#include "utils/segment_record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <sys/xattr.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Up to this many programs run at once, each in a folder of its own: most of a run is spent
// waiting for the capped connections.
constexpr int kParallelRuns = 5;
constexpr int kRunTimeoutMs = 120'000;
// Writes sampled evenly besides those next to other steps.
constexpr int kEvenWriteSamples = 6;

// Two versions of the file, as a server that replaced it serves them: the same size, other
// bytes, another tag.
constexpr qint64 kNewVersionOffset = qint64(1) << 32;
const QByteArray kOldTag = "\"v1\"";
const QByteArray kNewTag = "\"v2\"";

const QStringList kStepKinds{QStringLiteral("open"),   QStringLiteral("write"),  QStringLiteral("truncate"),
                             QStringLiteral("sync"),   QStringLiteral("rename"), QStringLiteral("unlink"),
                             QStringLiteral("attr")};

const QString kFileName = QStringLiteral("v.mp4");
const QString kPartName = QStringLiteral("v.mp4.part");
const QString kRecordName = QStringLiteral("v.mp4.part.ranges");
const QString kTempRecordName = QStringLiteral("v.mp4.part.tmp.ranges");

// Where the download starts from.
enum class Start {
    fresh,      // nothing on disk
    resume,     // the half of the file a killed first run left
    newVersion, // the same, but the server has replaced the file since
};

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

bool keepsAttributes(const QString& folder)
{
    QFile probe(folder + QStringLiteral("/probe"));
    if (!probe.open(QIODevice::WriteOnly))
        return false;
    const bool kept = ::fsetxattr(probe.handle(), "user.probe", "1", 1, 0) == 0;
    probe.close();
    probe.remove();
    return kept;
}

// A copy of a file with its extended attributes (where the part may keep what it knows).
bool copyWithAttributes(const QString& from, const QString& to)
{
    if (!QFile::copy(from, to))
        return false;
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    const ssize_t length = ::listxattr(source.constData(), nullptr, 0);
    if (length <= 0)
        return true;
    QByteArray names(length, '\0');
    if (::listxattr(source.constData(), names.data(), size_t(names.size())) != length)
        return false;
    for (const QByteArray& name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        char value[4096];
        const ssize_t n = ::getxattr(source.constData(), name.constData(), value, sizeof value);
        if (n < 0 || ::setxattr(target.constData(), name.constData(), value, size_t(n), 0) != 0)
            return false;
    }
    return true;
}

// One step the shim logged: "<kind> <n> <call> <path>".
struct Step
{
    QString kind;
    int n = 0;
    QString call;
    QString path;
};

std::vector<Step> readSteps(const QString& logPath, QString* killedAt)
{
    std::vector<Step> steps;
    for (const QByteArray& line : readFile(logPath).split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("killed ")) {
            if (killedAt)
                *killedAt = QString::fromUtf8(line.mid(7));
            continue;
        }
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 4)
            continue;
        const qsizetype pathAt = words.at(0).size() + words.at(1).size() + words.at(2).size() + 3;
        steps.push_back({QString::fromLatin1(words.at(0)), words.at(1).toInt(), QString::fromLatin1(words.at(2)),
                         QString::fromUtf8(line.mid(pathAt))});
    }
    return steps;
}

// The writes to kill at, from a run's log: see the comment at the top.
std::vector<int> sampledWrites(const std::vector<Step>& steps)
{
    std::set<int> chosen;
    int writes = 0;
    int lastWrite = 0;
    bool otherBefore = false;
    for (const Step& step : steps) {
        if (step.kind != QLatin1String("write")) {
            if (lastWrite > 0)
                chosen.insert(lastWrite);
            otherBefore = true;
            continue;
        }
        lastWrite = step.n;
        writes = std::max(writes, step.n);
        if (otherBefore)
            chosen.insert(step.n);
        otherBefore = false;
    }
    if (writes == 0)
        return {};
    chosen.insert(1);
    chosen.insert(std::min(2, writes));
    chosen.insert(writes);
    for (int i = 1; i <= kEvenWriteSamples; ++i)
        chosen.insert(std::max(1, writes * i / (kEvenWriteSamples + 1)));
    return {chosen.begin(), chosen.end()};
}

} // namespace

Q_DECLARE_METATYPE(Start)

class TestCrashPoints : public QObject
{
    Q_OBJECT

    // One run of the program.
    struct Run
    {
        QString folder;
        QString kind; // the step it is killed at; empty: none
        int at = 0;
        QString log;
        std::unique_ptr<QProcess> process;
        QString killedAt; // the shim's line for the step it stopped
    };

    std::unique_ptr<QTemporaryDir> _work;
    bool _attributes = false; // whether files in it keep extended attributes
    int _runs = 0;

    QString target(const QString& folder) const { return folder + QLatin1Char('/') + kFileName; }

    QString newFolder()
    {
        const QString folder = _work->filePath(QStringLiteral("run-%1").arg(++_runs));
        QDir().mkpath(folder);
        return folder;
    }

    // Starts the program on `folder`; with `counted`, its steps are logged, and it is killed at the
    // `at`-th step of `kind` when `kind` is set.
    void start(Run& run, const QString& url, int connections, bool counted = true)
    {
        run.log = _work->filePath(QStringLiteral("log-%1").arg(++_runs));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        run.process = std::make_unique<QProcess>();
        run.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList args{url, target(run.folder), QString::number(connections)};
        if (!counted) {
            run.process->start(QStringLiteral(VELMORA_SEGMENT_DRIVER), args);
            return;
        }
        QString preload = QStringLiteral(VELMORA_CRASH_POINT_SHIM);
        // The sanitizers' runtime must come first among preloaded libraries.
        if (const QString runtime = QStringLiteral(VELMORA_SANITIZER_RUNTIME); !runtime.isEmpty())
            preload = runtime + QLatin1Char(':') + preload;
        env.insert(QStringLiteral("LD_PRELOAD"), preload);
        env.insert(QStringLiteral("VELMORA_CRASH_DIR"), run.folder);
        env.insert(QStringLiteral("VELMORA_CRASH_LOG"), run.log);
        if (!run.kind.isEmpty()) {
            env.insert(QStringLiteral("VELMORA_CRASH_KIND"), run.kind);
            env.insert(QStringLiteral("VELMORA_CRASH_AT"), QString::number(run.at));
        }
        run.process->setProcessEnvironment(env);
        run.process->start(QStringLiteral(VELMORA_SEGMENT_DRIVER), args);
    }

    // Waits for the run's end, the server answering on this thread meanwhile.
    void runToEnd(Run& run)
    {
        QVERIFY2(run.process->waitForStarted(), qPrintable(run.process->errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(run.process->state() == QProcess::NotRunning, kRunTimeoutMs);
        readSteps(run.log, &run.killedAt);
    }

    static bool killed(const Run& run)
    {
        return run.process->exitStatus() == QProcess::CrashExit && !run.killedAt.isEmpty();
    }

    static QString describe(const Run& run)
    {
        return run.kind.isEmpty() ? QStringLiteral("no kill")
                                  : QStringLiteral("kill at %1 #%2 (%3)").arg(run.kind).arg(run.at).arg(run.killedAt);
    }

    // A run without a kill, or the start after one: it ends with `expected` and nothing else.
    static void verifyCompleted(const Run& run, const QString& folder, const QByteArray& expected, const QString& what)
    {
        QVERIFY2(run.process->exitStatus() == QProcess::NormalExit && run.process->exitCode() == 0,
                 qPrintable(QStringLiteral("%1: the program ended with %2 (%3)")
                                .arg(what)
                                .arg(run.process->exitCode())
                                .arg(run.process->exitStatus() == QProcess::CrashExit ? QStringLiteral("a crash")
                                                                                       : QStringLiteral("an exit"))));
        QVERIFY2(readFile(folder + QLatin1Char('/') + kFileName) == expected,
                 qPrintable(what + QStringLiteral(": the finished file is not the server's file")));
        QVERIFY2(filesIn(folder) == QStringList{kFileName},
                 qPrintable(what + QStringLiteral(": left ") + filesIn(folder).join(QLatin1Char(' '))));
    }

    // What a kill left claims only bytes that are really there.
    static void verifyClaims(const QString& folder, const std::map<QString, QByteArray>& versions, qint64 size,
                             const QString& what)
    {
        for (const QString& name : filesIn(folder)) {
            QVERIFY2(name == kFileName || name == kPartName || name == kRecordName || name == kTempRecordName,
                     qPrintable(what + QStringLiteral(": a stray file ") + name));
        }
        const auto isVersion = [&](const QByteArray& bytes) {
            return std::any_of(versions.begin(), versions.end(), [&](const auto& v) { return v.second == bytes; });
        };
        const QString file = folder + QLatin1Char('/') + kFileName;
        if (QFileInfo::exists(file))
            QVERIFY2(isVersion(readFile(file)), qPrintable(what + QStringLiteral(": a finished file of other bytes")));

        const QString part = folder + QLatin1Char('/') + kPartName;
        if (!QFileInfo::exists(part))
            return; // a record beside no part is stale: nothing trusts it
        const QByteArray bytes = readFile(part);
        SegmentRecord record;
        const SegmentRecordState state =
            readSegmentRecord(QFile::encodeName(folder + QLatin1Char('/') + kRecordName), record);
        QVERIFY2(state != SegmentRecordState::unreadable, qPrintable(what + QStringLiteral(": a torn record")));
        if (state == SegmentRecordState::absent) {
            // A plain prefix of one version.
            const auto holds = [&](const auto& version) { return version.second.startsWith(bytes); };
            const bool prefix = bytes.size() <= size && std::any_of(versions.begin(), versions.end(), holds);
            QVERIFY2(prefix, qPrintable(what + QStringLiteral(": a part of %1 bytes without a record is not a plain "
                                                              "prefix of the file")
                                                   .arg(bytes.size())));
            return;
        }
        const auto version = versions.find(record.validator);
        QVERIFY2(version != versions.end(), qPrintable(what + QStringLiteral(": a record of no version")));
        QCOMPARE(record.total, size);
        for (const auto& [begin, end] : record.ranges) {
            QVERIFY2(end <= bytes.size() && bytes.mid(begin, end - begin) == version->second.mid(begin, end - begin),
                     qPrintable(what + QStringLiteral(": the record lists %1-%2, which the part does not hold")
                                           .arg(begin)
                                           .arg(end)));
        }
    }

    // Copies what a killed first run left into `folder`.
    void copyBase(const QString& base, const QString& folder)
    {
        for (const QString& name : filesIn(base))
            QVERIFY(copyWithAttributes(base + QLatin1Char('/') + name, folder + QLatin1Char('/') + name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The runs sync their files a few hundred times: in memory, where a sync costs nothing,
        // they neither wait for the disk nor hold up other tests' syncs. The folder must keep
        // extended attributes (the part keeps its version in one) and have room for a few runs.
        const QString shm = QStringLiteral("/dev/shm");
        if (QFileInfo(shm).isDir() && QStorageInfo(shm).bytesAvailable() > 512 * kMiB) {
            _work = std::make_unique<QTemporaryDir>(shm + QStringLiteral("/velmora-crash-XXXXXX"));
            if (!_work->isValid() || !keepsAttributes(_work->path()))
                _work.reset();
        }
        if (!_work)
            _work = std::make_unique<QTemporaryDir>();
        QVERIFY(_work->isValid());
        _attributes = keepsAttributes(_work->path());
    }

    void killedAtEveryStep_endsWithTheServersFile_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<Start>("from");
        for (int connections : {1, 8}) {
            const char* how = connections == 1 ? "one connection" : "8 connections";
            QTest::addRow("%s, from nothing: does a kill at any step end in another file?", how)
                << connections << Start::fresh;
            QTest::addRow("%s, resumed from half: does a kill at any step end in another file?", how)
                << connections << Start::resume;
            QTest::addRow("%s, resumed after the server replaced the file: does a kill at any step end in a mix?", how)
                << connections << Start::newVersion;
        }
    }

    void killedAtEveryStep_endsWithTheServersFile()
    {
        QFETCH(int, connections);
        QFETCH(Start, from);
        if (connections == 1 && from == Start::newVersion && !_attributes) {
            // A part fetched in one piece keeps the version of its bytes in an attribute.
            QSKIP("the temporary folder's file system keeps no extended attributes: a part cannot keep its version");
        }
        QElapsedTimer clock;
        clock.start();
        // Each connection capped as a gateway caps it, so that the bytes come in blocks of a
        // steady size. On several connections: a file just over the size the engine splits, and
        // connections slow enough (3/4 MiB/s) that the first one splits and the record of ranges
        // is written again while the ranges come.
        const qint64 size = connections > 1 ? 8 * kMiB + 512 * 1024 + 7 : 5 * kMiB / 2 + 7;
        const Route oldVersion{.size = size, .bytesPerTick = connections > 1 ? 6 * 1024 : 64 * 1024, .tickMs = 8,
                               .etag = kOldTag};
        Route newVersion = oldVersion;
        newVersion.patternOffset = kNewVersionOffset;
        newVersion.etag = kNewTag;
        const std::map<QString, QByteArray> versions{
            {QString::fromLatin1(kOldTag), BytePattern::bytes(0, size)},
            {QString::fromLatin1(kNewTag), BytePattern::bytes(kNewVersionOffset, size)}};
        FaultHttpServer server;
        server.setRoute(QStringLiteral("/v.mp4"), oldVersion);
        const QString url = server.urlString(QStringLiteral("/v.mp4"));

        // The half a killed first run leaves, killed at the middle one of its writes.
        QString base;
        if (from != Start::fresh) {
            Run whole{.folder = newFolder()};
            start(whole, url, connections);
            runToEnd(whole);
            if (QTest::currentTestFailed())
                return;
            verifyCompleted(whole, whole.folder, versions.at(QString::fromLatin1(kOldTag)),
                            QStringLiteral("the first run"));
            if (QTest::currentTestFailed())
                return;
            int writes = 0;
            for (const Step& step : readSteps(whole.log, nullptr))
                writes += step.kind == QLatin1String("write") ? 1 : 0;
            // Its writes vary a little from run to run: one that ends before the middle one is
            // tried again with half as many.
            Run half;
            for (int at = std::max(writes / 2, 1);; at = std::max(at / 2, 1)) {
                half = Run{.folder = newFolder(), .kind = QStringLiteral("write"), .at = at};
                start(half, url, connections);
                runToEnd(half);
                if (QTest::currentTestFailed())
                    return;
                if (killed(half) || at == 1)
                    break;
            }
            QVERIFY2(killed(half), "the first run was not killed half-way");
            verifyClaims(half.folder, versions, size, QStringLiteral("the first run's half"));
            if (QTest::currentTestFailed())
                return;
            base = half.folder;
            QVERIFY(QFileInfo::exists(base + QLatin1Char('/') + kPartName));
            // On several connections the half is in ranges, with holes between them.
            if (connections > 1)
                QVERIFY2(QFileInfo::exists(base + QLatin1Char('/') + kRecordName), "the half has no record of ranges");
            if (from == Start::newVersion)
                server.setRoute(QStringLiteral("/v.mp4"), newVersion);
        }
        const QByteArray expected = versions.at(QString::fromLatin1(from == Start::newVersion ? kNewTag : kOldTag));

        // The run to kill, once without a kill: it ends well, and its log says what to kill. On
        // several connections its premise is a file in ranges with a record of them; a resumed run
        // is short, and whether a record falls in it depends on its pace: it is run again then.
        const auto inRangesWithARecord = [](const std::vector<Step>& steps) {
            return std::any_of(steps.begin(), steps.end(),
                               [](const Step& step) { return step.call.startsWith(QLatin1String("pwrite")); })
                && std::any_of(steps.begin(), steps.end(), [](const Step& step) {
                       return step.kind == QLatin1String("rename") && step.path.endsWith(kRecordName);
                   });
        };
        std::vector<Step> steps;
        for (int attempt = 0; attempt < 4; ++attempt) {
            Run count{.folder = newFolder()};
            if (!base.isEmpty())
                copyBase(base, count.folder);
            start(count, url, connections);
            runToEnd(count);
            if (QTest::currentTestFailed())
                return;
            verifyCompleted(count, count.folder, expected, QStringLiteral("the run without a kill"));
            if (QTest::currentTestFailed())
                return;
            steps = readSteps(count.log, nullptr);
            if (connections == 1 || inRangesWithARecord(steps))
                break;
        }
        if (connections > 1)
            QVERIFY2(inRangesWithARecord(steps), "the file never went on several connections with a record of ranges");
        std::map<QString, int> counted;
        for (const Step& step : steps)
            counted[step.kind] = std::max(counted[step.kind], step.n);

        std::vector<std::pair<QString, int>> points;
        std::map<QString, int> lastPoint; // of each kind but writes, the last one queued
        for (const QString& kind : kStepKinds) {
            if (kind == QLatin1String("write")) {
                for (int n : sampledWrites(steps))
                    points.emplace_back(kind, n);
            } else if (counted[kind] > 0) {
                // Every one, and one past the last.
                for (int n = 1; n <= counted[kind] + 1; ++n)
                    points.emplace_back(kind, n);
                lastPoint[kind] = counted[kind] + 1;
            }
        }
        std::map<QString, int> killsPerKind;
        // Each slot takes the next kill point, runs the program until the kill, checks what the
        // kill left, starts the program again and checks its end; then it takes the next one.
        struct Slot
        {
            std::unique_ptr<Run> killed; // the run with the kill
            std::unique_ptr<Run> again;  // the start after it
        };
        std::vector<Slot> slots(kParallelRuns);
        std::size_t next = 0;
        const auto busy = [&slots] {
            return std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return bool(slot.killed); });
        };
        const auto running = [](const std::unique_ptr<Run>& run) {
            return run && run->process->state() != QProcess::NotRunning;
        };
        while (next < points.size() || busy()) {
            for (Slot& slot : slots) {
                if (!slot.killed && next < points.size()) {
                    slot.killed = std::make_unique<Run>();
                    slot.killed->folder = newFolder();
                    slot.killed->kind = points[next].first;
                    slot.killed->at = points[next].second;
                    ++next;
                    if (!base.isEmpty())
                        copyBase(base, slot.killed->folder);
                    start(*slot.killed, url, connections);
                    QVERIFY2(slot.killed->process->waitForStarted(), "the program did not start");
                }
            }
            // Until a run ends, the server answering on this thread meanwhile.
            const auto ended = [&](const Slot& slot) {
                return slot.killed && !running(slot.killed) && !running(slot.again);
            };
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(slots.begin(), slots.end(), ended), kRunTimeoutMs);
            for (Slot& slot : slots) {
                if (!ended(slot))
                    continue;
                Run& run = *slot.killed;
                if (slot.again) {
                    verifyCompleted(*slot.again, run.folder, expected,
                                    describe(run) + QStringLiteral(", then started again"));
                } else if (readSteps(run.log, &run.killedAt); !killed(run)) {
                    // That step did not come this time: the run ended by itself, and well.
                    verifyCompleted(run, run.folder, expected, describe(run));
                } else {
                    ++killsPerKind[run.kind];
                    verifyClaims(run.folder, versions, size, describe(run));
                    // This run got more steps of its kind than the first: the next one is a kill
                    // point too.
                    if (run.kind != QLatin1String("write") && run.at == lastPoint[run.kind]) {
                        lastPoint[run.kind] = run.at + 1;
                        points.emplace_back(run.kind, run.at + 1);
                    }
                    slot.again = std::make_unique<Run>();
                    slot.again->folder = run.folder;
                    start(*slot.again, url, connections, false);
                    QVERIFY2(slot.again->process->waitForStarted(), "the program did not start again");
                    continue;
                }
                if (QTest::currentTestFailed())
                    return;
                QDir(run.folder).removeRecursively();
                QFile::remove(run.log);
                slot = {};
            }
            if (QTest::currentTestFailed())
                return;
        }
        QStringList summary;
        int total = 0;
        for (const QString& kind : kStepKinds) {
            summary << QStringLiteral("%1 %2").arg(kind).arg(killsPerKind[kind]);
            total += killsPerKind[kind];
        }
        qInfo("%d kill points (%s) in %.1f s", total, qPrintable(summary.join(QStringLiteral(", "))),
              double(clock.elapsed()) / 1000.0);
    }
};

QTEST_GUILESS_MAIN(TestCrashPoints)
#include "tst_crash_points.moc"
