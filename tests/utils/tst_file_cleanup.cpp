/*
 * Tests deleteDownloadFiles() on real files in a fresh temporary folder: it has to remove a
 * download's target and its ".part" companion, whichever of them exist, and leave other files
 * alone. Each test lays out files with touch(), calls the function and then looks at what is left
 * on disk.
 */
#include "utils/file_cleanup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestFileCleanup : public QObject
{
    Q_OBJECT

    static void touch(const QString& path)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
    }

private Q_SLOTS:
    void deleteDownloadFiles_data()
    {
        QTest::addColumn<bool>("target");
        QTest::addColumn<bool>("part");
        QTest::newRow("neither present: nothing happens") << false << false;
        QTest::newRow("only the partial file: it goes") << false << true;
        QTest::newRow("only the target: it goes") << true << false;
        QTest::newRow("both present: both go") << true << true;
    }

    // The slot has the same name as the function under test, so the call needs its leading ::;
    // without it the compiler finds the slot, which takes no arguments.
    void deleteDownloadFiles()
    {
        QFETCH(bool, target);
        QFETCH(bool, part);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("درس ۱.mp4"));
        const QString neighbour = dir.filePath(QStringLiteral("درس ۲.mp4"));
        touch(neighbour);
        if (target)
            touch(path);
        if (part)
            touch(path + QStringLiteral(".part"));

        ::deleteDownloadFiles(path);

        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(path + QStringLiteral(".part")));
        QVERIFY(QFile::exists(neighbour));
    }

    void noSavePath_deletesNothing()
    {
        QTemporaryDir dir;
        touch(dir.filePath(QStringLiteral("a.part")));
        ::deleteDownloadFiles(std::nullopt);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("a.part"))));
    }

    void undeletableTarget_partialStillDeleted()
    {
        QTemporaryDir dir;
        // A folder in the target's place cannot be removed by a plain file deletion.
        const QString path = dir.filePath(QStringLiteral("lesson.mp4"));
        // mkpath() creates lesson.mp4 itself as a folder on the way to inner.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inner")));
        touch(path + QStringLiteral("/inner/keep.txt"));
        touch(path + QStringLiteral(".part"));

        ::deleteDownloadFiles(path);

        QVERIFY(QFile::exists(path + QStringLiteral("/inner/keep.txt")));
        // A target that cannot be deleted must not keep the partial file from being removed.
        QVERIFY(!QFile::exists(path + QStringLiteral(".part")));
    }
};

QTEST_GUILESS_MAIN(TestFileCleanup)
#include "tst_file_cleanup.moc"
