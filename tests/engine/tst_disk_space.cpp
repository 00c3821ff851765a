// Room on the disk, as the engine meets it with real transfers: a file whose answer announces
// more than the disk can take (with the reserve kept free) is paused before a byte is written,
// its partial file as it was, while the rest of the run goes on; the user hears of it once per
// run, with the folder and the space needed. The free space comes from a test double; a disk
// that fills up while writing is met for real (/dev/full, a file size cap).
#include "engine/download_manager.h"
#include "utils/formatters.h"
#include "utils/free_space.h"

#include "support/engine_harness.h"
#include "support/fault_http_server.h"
#include "support/manual_time_source.h"
#include "support/read_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>

#include <csignal>
#include <sys/resource.h>

using S = DownloadStatus;

Q_DECLARE_METATYPE(Route)

namespace {

constexpr qint64 kReserve = freeSpaceReserveBytes;
constexpr qint64 kUnknown = -1;

// A disk with a chosen amount of free space (kUnknown: it cannot tell). Asked from the transfer
// thread: it notes the folders it was asked about and whether any question came from the
// window's thread.
class FakeFreeSpace final : public FreeSpaceSource
{
public:
    explicit FakeFreeSpace(qint64 free) : _free(free) {}

    void setFree(qint64 free) { _free.store(free); }

    std::optional<qint64> bytesAvailable(const QString& path) const override
    {
        std::lock_guard lock(_mutex);
        _asked.append(path);
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            _askedOnWindowThread = true;
        const qint64 free = _free.load();
        return free == kUnknown ? std::nullopt : std::optional<qint64>(free);
    }

    QStringList asked() const
    {
        std::lock_guard lock(_mutex);
        return _asked;
    }
    bool askedOnWindowThread() const
    {
        std::lock_guard lock(_mutex);
        return _askedOnWindowThread;
    }

private:
    std::atomic<qint64> _free;
    mutable std::mutex _mutex;
    mutable QStringList _asked;
    mutable bool _askedOnWindowThread = false;
};

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Caps the size of any file this process writes: a write past it fails (EFBIG), after a short
// write up to the cap, as a disk that fills up does.
class FileSizeCap
{
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        _oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &_previous);
        rlimit capped = _previous;
        capped.rlim_cur = bytes;
        _active = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeCap()
    {
        ::setrlimit(RLIMIT_FSIZE, &_previous);
        ::signal(SIGXFSZ, _oldHandler);
    }
    bool active() const { return _active; }

private:
    rlimit _previous{};
    void (*_oldHandler)(int) = nullptr;
    bool _active = false;
};

struct Notice
{
    QString folder;
    qint64 bytesNeeded = 0;
};

// The engine with a fake disk, the fault server, a folder to download into and a tree of nodes.
struct Harness : EngineHarness
{
    explicit Harness(qint64 free, qint64 limit = 2) : EngineHarness(limit), disk(std::make_shared<FakeFreeSpace>(free))
    {
        manager->setFreeSpaceSource(disk);
        manager->onDiskSpaceShort = [this](const QString& folder, qint64 bytesNeeded) {
            notices.append({folder, bytesNeeded});
        };
    }

    DownloadNode* file(const QString& name, const Route& route, NodeType type = NodeType::other)
    {
        server.setRoute(QLatin1Char('/') + name, route);
        return add(name, server.urlString(QLatin1Char('/') + name), dir.filePath(name), type);
    }

    int requestsFor(const DownloadNode* node) const
    {
        return int(server.requestsFor(QLatin1Char('/') + node->name).size());
    }
    QString folder() const { return QDir(dir.path()).absolutePath(); }

    bool runOver() const { return drained > 0 && !manager->isRunning(); }

    std::shared_ptr<FakeFreeSpace> disk;
    QList<Notice> notices;
};

} // namespace

class TestDiskSpace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One file, with or without a partial file from before, against the room its answer needs.
    void oneFile_againstTheRoomItsAnswerNeeds_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<qint64>("partBytes"); // the partial file from before; 0: none
        QTest::addColumn<qint64>("free");      // kUnknown: the disk cannot tell
        QTest::addColumn<bool>("fits");
        QTest::addColumn<qint64>("needed");    // told to the user when it does not fit

        const qint64 size = 100'000;
        const qint64 part = 40'000;
        QTest::newRow("does a file with exactly its size and the reserve free download whole?")
            << Route{.size = size} << qint64(0) << size + kReserve << true << qint64(0);
        QTest::newRow("does a file one byte short of room stay paused, with no part made?")
            << Route{.size = size} << qint64(0) << size + kReserve - 1 << false << size + kReserve;
        QTest::newRow("does a resume need room only for the bytes still to come?")
            << Route{.size = size} << part << size - part + kReserve << true << qint64(0);
        QTest::newRow("does a resume without room for the rest keep its part as it was?")
            << Route{.size = size} << part << size - part + kReserve - 1 << false << size - part + kReserve;
        QTest::newRow("does a 200 to a resume count the space its part gives back?")
            << Route{.size = size, .ignoreRange = true} << part << size - part + kReserve << true << qint64(0);
        QTest::newRow("does a 200 to a resume without room leave the part untouched?")
            << Route{.size = size, .ignoreRange = true} << part << size - part + kReserve - 1 << false
            << size + kReserve;
        QTest::newRow("does a chunked answer of unknown size download on a full disk?")
            << Route{.size = size, .chunked = true} << qint64(0) << qint64(0) << true << qint64(0);
        QTest::newRow("does an answer without a length that ends at the close download on a full disk?")
            << Route{.size = size, .noContentLength = true} << part << qint64(0) << true << qint64(0);
        QTest::newRow("does a disk that cannot tell its free space let the file through?")
            << Route{.size = size} << part << kUnknown << true << qint64(0);
    }

    void oneFile_againstTheRoomItsAnswerNeeds()
    {
        QFETCH(Route, route);
        QFETCH(qint64, partBytes);
        QFETCH(qint64, free);
        QFETCH(bool, fits);
        QFETCH(qint64, needed);

        Harness h(free);
        DownloadNode* node = h.file(QStringLiteral("lesson.mp4"), route, NodeType::video);
        h.units = {{node}};
        const QByteArray before = FaultHttpServer::patternBytes(0, partBytes);
        if (partBytes > 0)
            QVERIFY(writeFile(h.part(node), before));
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.runOver(), 20'000);

        if (fits) {
            QCOMPARE(node->status, S::completed);
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, route.size));
            QVERIFY(!QFileInfo::exists(h.part(node)));
            QVERIFY(h.notices.isEmpty());
            return;
        }
        // Paused, not failed: nothing waits for a retry, and the part is exactly as it was.
        QCOMPARE(node->status, S::paused);
        QCOMPARE(node->failure, FailureReason::notEnoughSpace);
        QCOMPARE(node->retryAt, 0);
        QVERIFY(!QFileInfo::exists(*node->savePath));
        if (partBytes > 0)
            QCOMPARE(readFile(h.part(node)), before);
        else
            QVERIFY(!QFileInfo::exists(h.part(node)));
        QCOMPARE(h.notices.size(), 1);
        QCOMPARE(h.notices[0].folder, h.folder());
        QCOMPARE(h.notices[0].bytesNeeded, needed);
        // The part's folder was asked, never from the window's thread.
        QCOMPARE(h.disk->asked(), QStringList{h.folder()});
        QVERIFY(!h.disk->askedOnWindowThread());

        // It is not tried again by itself, however long the program waits.
        h.time.advance(3'600'000);
        QTest::qWait(50);
        QCOMPARE(node->status, S::paused);
        QCOMPARE(h.requestsFor(node), 1);

        // Room made, a new run finishes it from its part.
        h.disk->setFree(qint64(1) << 40);
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, route.size));
        if (partBytes > 0 && !route.ignoreRange) {
            const auto requests = h.server.requestsFor(QStringLiteral("/lesson.mp4"));
            QCOMPARE(requests.last().header("range"), "bytes=" + QByteArray::number(partBytes) + '-');
        }
    }

    // A video that does not fit, with its subtitle, among other units: the video and its
    // subtitle wait, the slot goes to the next unit, and the run ends with the others done.
    void aUnitWithoutRoom_waitsWithItsSubtitle_theRunGoesOn()
    {
        const qint64 small = 5'000;
        Harness h(small * 2 + kReserve, 1);
        // The subtitle is still coming when the video is refused.
        DownloadNode* video = h.file(QStringLiteral("big.mp4"), Route{.size = 10'000'000}, NodeType::video);
        DownloadNode* subtitle =
            h.file(QStringLiteral("big.fa.srt"), Route{.size = 3'000, .stallAfter = 1'000}, NodeType::subtitle);
        DownloadNode* next = h.file(QStringLiteral("next.mp4"), Route{.size = small}, NodeType::video);
        DownloadNode* last = h.file(QStringLiteral("last.zip"), Route{.size = small});
        h.units = {{video, subtitle}, {next}, {last}};
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.runOver(), 20'000);

        QCOMPARE(video->status, S::paused);
        QCOMPARE(subtitle->status, S::paused);
        QCOMPARE(next->status, S::completed);
        QCOMPARE(last->status, S::completed);
        QCOMPARE(readFile(*next->savePath), FaultHttpServer::patternBytes(0, small));
        QCOMPARE(readFile(*last->savePath), FaultHttpServer::patternBytes(0, small));
        QVERIFY(!QFileInfo::exists(h.part(video)));
        QCOMPARE(h.notices.size(), 1);
        QCOMPARE(h.notices[0].folder, h.folder());
        QCOMPARE(h.notices[0].bytesNeeded, 10'000'000 + kReserve);
        QCOMPARE(h.requestsFor(video), 1);
        QCOMPARE(h.requestsFor(next), 1);

        // Both come back with the next run.
        h.disk->setFree(qint64(1) << 40);
        h.server.setRoute(QStringLiteral("/big.fa.srt"), Route{.size = 3'000});
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(video->status == S::completed && subtitle->status == S::completed, 20'000);
        QCOMPARE(readFile(*subtitle->savePath), FaultHttpServer::patternBytes(0, 3'000));
        QCOMPARE(h.requestsFor(next), 1);
    }

    // Several files refused in one run, and a second run: one notice each run.
    void severalRefusals_oneNoticePerRun()
    {
        Harness h(kReserve, 3);
        DownloadNode* a = h.file(QStringLiteral("a.mp4"), Route{.size = 10'000}, NodeType::video);
        DownloadNode* b = h.file(QStringLiteral("b.mp4"), Route{.size = 30'000}, NodeType::video);
        DownloadNode* c = h.file(QStringLiteral("c.zip"), Route{.size = 20'000});
        h.units = {{a}, {b}, {c}};
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.runOver(), 20'000);
        QTest::qWait(50); // a second notice would come from the event loop
        for (const DownloadNode* n : {a, b, c})
            QCOMPARE(n->status, S::paused);
        QCOMPARE(h.notices.size(), 1);
        QCOMPARE(h.notices[0].folder, h.folder());
        const QList<qint64> needs{10'000 + kReserve, 30'000 + kReserve, 20'000 + kReserve};
        QVERIFY(needs.contains(h.notices[0].bytesNeeded));

        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.drained == 2 && !h.manager->isRunning(), 20'000);
        QTest::qWait(50);
        QCOMPARE(h.notices.size(), 2);
    }

    // A disk that fills up while the file is written, although the look at its head found room:
    // the file ends in error with its part as far as it got, and the user hears of it once.
    void aDiskThatFillsWhileWriting_failsTheFile_withOneNotice()
    {
        Harness h(qint64(1) << 40);
        QList<DownloadNode*> nodes;
        for (const QString& name : {QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}) {
            nodes.append(h.file(name, Route{.size = 200'000}, NodeType::video));
            h.units.append({nodes.last()});
            // The partial file leads to a device that is always full.
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), h.part(nodes.last())));
        }
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.runOver(), 20'000);
        QTest::qWait(50);
        for (const DownloadNode* node : nodes) {
            QCOMPARE(node->status, S::error);
            QCOMPARE(node->failure, FailureReason::diskFull);
            QCOMPARE(node->receivedBytes, 0);
            QCOMPARE(QFileInfo(h.part(node)).symLinkTarget(), QStringLiteral("/dev/full"));
            QVERIFY(!QFileInfo::exists(*node->savePath));
        }
        QCOMPARE(h.notices.size(), 1);
        QCOMPARE(h.notices[0].folder, h.folder());
        QCOMPARE(h.notices[0].bytesNeeded, 200'000 + kReserve);
    }

    // A write cut short by a size limit: the part holds exactly the bytes that were written.
    // Too large a file for its file system is no matter of free space: no notice.
    void aWriteCutShort_keepsThePartExact()
    {
        Harness h(qint64(1) << 40);
        DownloadNode* node = h.file(QStringLiteral("a.mp4"), Route{.size = 300'000}, NodeType::video);
        h.units = {{node}};
        const qint64 cap = 123'456;
        {
            FileSizeCap limit(cap);
            if (!limit.active())
                QSKIP("the file size limit cannot be set here");
            h.manager->start();
            QTRY_VERIFY_WITH_TIMEOUT(h.runOver(), 20'000);
        }
        QCOMPARE(node->status, S::error);
        QCOMPARE(node->failure, FailureReason::diskFull);
        QCOMPARE(readFile(h.part(node)), FaultHttpServer::patternBytes(0, cap));
        QCOMPARE(node->receivedBytes, cap);
        QTest::qWait(50);
        QVERIFY(h.notices.isEmpty());

        // The next run continues from the exact part.
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, 300'000));
    }
};

QTEST_GUILESS_MAIN(TestDiskSpace)
#include "tst_disk_space.moc"
