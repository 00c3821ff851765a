// Which finished downloads the desktop would run when asked to open them: decided by name and by
// content, so that neither a misleading extension nor a misleading content gets a program run.
#include "utils/runnable_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Reads a real program from the machine instead of keeping one in the source. If it cannot be
// opened the result is empty, and the check for empty content in runsWhenOpened() fails the row
// rather than letting an empty file be judged.
QByteArray elfProgram()
{
    QFile program(QStringLiteral("/bin/true"));
    return program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
}

const QByteArray mp4Bytes = QByteArray::fromHex("0000002066747970697336d000000200") + QByteArray(64, '\0');
const QByteArray zipBytes = QByteArray::fromHex("504b0304140000000800") + QByteArray(40, 'z');
const QByteArray jarBytes =
    QByteArray::fromHex("504b03040a0000000000") + QByteArray(18, '\0') + "META-INF/MANIFEST.MF" + QByteArray(20, '\0');
// The test only writes this text to a temporary file and passes the path on; its interpreter line
// is what marks it when the name says nothing.
const QByteArray shellScript = "#!/bin/sh\nrm -rf \"$HOME\"\n";
const QByteArray desktopEntry = "[Desktop Entry]\nType=Application\nName=Lesson\nExec=sh -c 'touch /tmp/x'\n";
// The four bytes at offset 60 give the position of the PE signature, little-endian: 0x80 is 128,
// which is 2 + 58 + 4 + 64. The explicit length 4 keeps the signature's two zero bytes, which a
// plain C string would lose.
const QByteArray dosProgram = QByteArray("MZ") + QByteArray(58, '\0') + QByteArray::fromHex("80000000") +
                              QByteArray(64, '\0') + QByteArray("PE\0\0", 4);

} // namespace

// Each row is a file name, its content, whether it carries the executable permission, and the
// expected answer. The file is created for real, since the check gets only a path.
class TestRunnableFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runsWhenOpened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("executableMark");
        QTest::addColumn<bool>("runs");

        // The values go in the order of the columns above, as each << must match the type of its
        // column.
        const auto row = [](const char* title, const char* name, const QByteArray& content, bool mark, bool runs) {
            QTest::newRow(title) << QString::fromUtf8(name) << content << mark << runs;
        };
        // What courses are made of: opened as they are.
        row("a video?", "01 - intro.mp4", mp4Bytes, false, false);
        row("a PDF?", "slides.pdf", QByteArray("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"), false, false);
        row("a zip of exercises?", "exercises.zip", zipBytes, false, false);
        row("subtitles?", "01 - intro.fa.srt", QByteArray("1\n00:00:01,000 --> 00:00:02,000\nسلام\n"), false, false);
        row("a text file?", "readme.txt", QByteArray("Read me first.\n"), false, false);
        row("a picture?", "cover.png", QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"), false, false);
        row("a web page?", "index.html", QByteArray("<!DOCTYPE html><html><body>hi</body></html>"), false, false);
        row("a file without a name's extension or known content?", "notes", QByteArray("just words\n"), false, false);

        // Programs, by their names.
        row("a desktop entry?", "lesson.desktop", desktopEntry, false, true);
        row("a shell script?", "setup.sh", shellScript, false, true);
        // The content has no interpreter line, so the name alone must decide.
        row("a Python script?", "tool.py", QByteArray("print('hi')\n"), false, true);
        row("a Perl script?", "tool.pl", QByteArray("print 'hi';\n"), false, true);
        row("a Java archive?", "player.jar", jarBytes, false, true);
        row("a Java Web Start file?", "start.jnlp", QByteArray("<?xml version=\"1.0\"?><jnlp codebase=\"http://127.0.0.1/\"></jnlp>"),
            false, true);
        row("a Windows program?", "setup.exe", dosProgram, false, true);
        row("a Windows batch file?", "run.bat", QByteArray("@echo off\r\n"), false, true);
        row("a Windows installer?", "setup.msi", QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(64, '\0'), false,
            true);
        // This one could be recognized by name or by content; the rows further down separate the
        // two.
        row("an AppImage?", "Player.AppImage", elfProgram(), false, true);
        // Extensions have to match whatever their case.
        row("a desktop entry in capitals?", "LESSON.DESKTOP", desktopEntry, false, true);
        row("a Windows shortcut?", "lesson.lnk", QByteArray::fromHex("4c0000000114020000000000c000000000000046"),
            false, true);
        row("a Windows internet shortcut?", "lesson.url", QByteArray("[InternetShortcut]\r\nURL=file:///C:/x.exe\r\n"),
            false, true);
        row("a PowerShell script?", "setup.ps1", QByteArray("Write-Host hi\r\n"), false, true);

        // Programs in disguise, by their contents.
        row("a native program named like a video?", "lesson.mp4", elfProgram(), false, true);
        row("a native program without an extension?", "lesson", elfProgram(), false, true);
        row("a shell script without an extension?", "install", shellScript, false, true);
        row("a desktop entry named like text?", "readme.txt", desktopEntry, false, true);
        // The same bytes as in setup.sh above; an unremarkable extension must not outweigh them.
        row("a shell script named like subtitles?", "intro.srt", shellScript, false, true);

        // Whatever the type, a file marked executable.
        row("a video marked executable?", "01 - intro.mp4", mp4Bytes, true, true);
    }

    void runsWhenOpened()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, executableMark);
        QFETCH(bool, runs);
        QVERIFY(!content.isEmpty());
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing flushes QFile's buffer; otherwise the check could find an empty or partial file.
        file.close();
        // setPermissions() replaces the whole mode, so the umask has no say and the executable
        // bits depend on the row alone. The video rows show the effect: same name and bytes, but
        // no without the mark and yes with it.
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (executableMark)
            permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(path, permissions));
        QCOMPARE(RunnableFiles::runsWhenOpened(path), runs);
    }
};

QTEST_GUILESS_MAIN(TestRunnableFiles)
#include "tst_runnable_files.moc"
