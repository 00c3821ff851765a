// Whether a file may be written, given its announced size and the free space of its disk.
#include "utils/free_space.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// A disk whose free space the test sets; it remembers where it was asked.
class FixedFreeSpace final : public FreeSpaceSource
{
public:
    explicit FixedFreeSpace(std::optional<qint64> free) : _free(free) {}
    std::optional<qint64> bytesAvailable(const QString& path) const override
    {
        asked.append(path);
        return _free;
    }
    mutable QStringList asked;

private:
    std::optional<qint64> _free;
};

using Size = std::optional<qint64>;

} // namespace

Q_DECLARE_METATYPE(Size)

class TestFreeSpace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decide_data()
    {
        QTest::addColumn<Size>("announced");
        QTest::addColumn<Size>("free");
        QTest::addColumn<bool>("goOn");
        QTest::addColumn<qint64>("needed");
        const qint64 reserve = freeSpaceReserveBytes;
        QTest::newRow("plenty of room") << Size(100 * MiB) << Size(10'000 * MiB) << true << 100 * MiB + reserve;
        QTest::newRow("room for the file and the reserve, to the byte")
            << Size(100 * MiB) << Size(100 * MiB + reserve) << true << 100 * MiB + reserve;
        QTest::newRow("one byte short of the reserve?")
            << Size(100 * MiB) << Size(100 * MiB + reserve - 1) << false << 100 * MiB + reserve;
        QTest::newRow("room for the file but not the reserve?")
            << Size(100 * MiB) << Size(100 * MiB) << false << 100 * MiB + reserve;
        QTest::newRow("a full disk?") << Size(1) << Size(0) << false << 1 + reserve;
        QTest::newRow("an empty file on a nearly full disk?") << Size(0) << Size(reserve - 1) << false << reserve;
        QTest::newRow("an empty file with the reserve free") << Size(0) << Size(reserve) << true << reserve;
        QTest::newRow("size unknown, the disk full") << Size() << Size(0) << true << qint64(0);
        QTest::newRow("size reported as -1 (unknown)") << Size(-1) << Size(0) << true << qint64(0);
        QTest::newRow("free space unknown") << Size(100 * MiB) << Size() << true << 100 * MiB + reserve;
        QTest::newRow("a size that no disk holds?")
            << Size(std::numeric_limits<qint64>::max() - 1) << Size(std::numeric_limits<qint64>::max() / 2) << false
            << std::numeric_limits<qint64>::max();
    }

    void decide()
    {
        QFETCH(Size, announced);
        QFETCH(Size, free);
        QFETCH(bool, goOn);
        QFETCH(qint64, needed);
        const FreeSpaceVerdict verdict = decideFreeSpace(announced, free);
        QCOMPARE(verdict.goOn, goOn);
        QCOMPARE(verdict.bytesNeeded, needed);
        QCOMPARE(verdict.bytesFree, free);
        // The injected source gives the same verdict, asked about the file's own path.
        FixedFreeSpace disk(free);
        const QString path = QStringLiteral("/downloads/course/lesson.mp4");
        const FreeSpaceVerdict checked = checkFreeSpace(disk, path, announced);
        QCOMPARE(checked.goOn, goOn);
        QCOMPARE(checked.bytesNeeded, needed);
        if (announced && *announced >= 0)
            QCOMPARE(disk.asked, QStringList{path});
        else
            QCOMPARE(disk.asked, QStringList{}); // an unknown size never needs the disk
    }

    // The real disks: a figure for an existing folder, and for a file in folders a download has
    // not made yet, the figure of the nearest folder that exists. Other processes may write to
    // the same disk at any moment, and in a container the mount table may describe other disks,
    // so only figures that nothing else can change are compared.
    void theRealDiskIsMeasuredAtTheNearestExistingFolder()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        StorageFreeSpaceSource disk;
        const std::optional<qint64> there = disk.bytesAvailable(folder.path());
        QVERIFY(there);
        QVERIFY(*there >= 0);
        QVERIFY(disk.bytesAvailable(folder.filePath(QStringLiteral("c/s1/lesson.mp4.part"))));
        QCOMPARE(disk.bytesAvailable(QString()), std::nullopt);
        // The process file system never has room: a path below folders that do not exist there
        // is measured on it, not on the disk that holds "/".
        if (!QFileInfo::exists(QStringLiteral("/proc/self/stat")))
            QSKIP("no process file system mounted at /proc here");
        const QString inProc = QStringLiteral("/proc/velmora-none/c/s1/lesson.mp4.part");
        QCOMPARE(disk.bytesAvailable(inProc), std::optional<qint64>(0));
    }
};

QTEST_GUILESS_MAIN(TestFreeSpace)
#include "tst_free_space.moc"
