// Syncing a folder after a rename into it: done where the folder can be opened, passed over
// quietly where it cannot.
#include "platform/folder_sync.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestFolderSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void syncFolder_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("synced");
        QTest::newRow("an existing folder: is it synced?") << QStringLiteral("پوشه") << true;
        QTest::newRow("a folder that is gone: is it passed over?") << QStringLiteral("gone") << false;
        QTest::newRow("a plain file, not a folder: is it passed over?") << QStringLiteral("file.json") << false;
    }
    void syncFolder()
    {
        QFETCH(QString, relative);
        QFETCH(bool, synced);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("پوشه")));
        QFile file(dir.filePath(QStringLiteral("file.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QCOMPARE(::syncFolder(QFile::encodeName(dir.filePath(relative))), synced);
        // Nothing in the folder changes either way.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestFolderSync)
#include "tst_folder_sync.moc"
