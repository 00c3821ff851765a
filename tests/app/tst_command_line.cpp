// The command line: what each form asks for, the links read from files and standard input, and
// the real program's answers and exit statuses.
#include "app/command_line.h"
#include "app/single_instance.h"
#include "support/program_home.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// An upper bound for each wait on the real program, not a delay: every wait ends as soon as its
// condition holds.
constexpr int processTimeoutMs = 30000;

using Action = CommandLine::Action;

// parse() gets the list in the form of a program's whole argument list, with the program's own
// path first. {"--help"} becomes {"/usr/bin/velmora", "--help"}.
QStringList withProgram(const QStringList& arguments)
{
    return QStringList{QStringLiteral("/usr/bin/velmora")} + arguments;
}

// A FILE* with `content`, read from its start, as standard input would be.
std::FILE* inputWith(const QByteArray& content)
{
    // tmpfile() opens a binary stream for writing and reading, so CR LF and NUL bytes pass
    // unchanged. The file disappears when the caller closes it, which is the only clean-up needed.
    std::FILE* file = std::tmpfile();
    if (!file)
        return nullptr;
    // The size is given explicitly, so a NUL inside the content does not end it. Empty content
    // writes nothing, and the reader meets the end of input at once.
    std::fwrite(content.constData(), 1, size_t(content.size()), file);
    // Writing leaves the position at the end, where a read would find nothing. C also requires a
    // repositioning between writing and reading on one stream.
    std::rewind(file);
    return file;
}

} // namespace

// The parse, text and message tests call the functions in this process, while the last two tests
// start the built binary against a SingleInstance held here. They share only the home and runtime
// folders that initTestCase() makes. Each guard is a local of its test, because every row expects
// to claim the first role anew.
class TestCommandLine : public QObject
{
    Q_OBJECT

private:
    // Serves as HOME for the started programs. It is removed with the test object, after the last
    // test has run.
    QTemporaryDir _home;
    QString _runtime;

private Q_SLOTS:
    // Runs once before all tests. If a check here fails, Qt Test runs none of the test functions,
    // so they may take both folders for granted.
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        _runtime = _home.path() + QStringLiteral("/runtime");
        QVERIFY(makeRuntimeFolder(_runtime));
        // This process and the programs it starts meet in one runtime folder of their own.
        qputenv("XDG_RUNTIME_DIR", _runtime.toLocal8Bit());
    }

    // Rows whose names end in a question mark are the ones that must be refused as usage errors.
    // For any action other than run, parse() does not compare the last three columns, so their
    // values there are only fillers.
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QStringList>("files");
        const int run = int(Action::run);
        const int error = int(Action::usageError);
        const QString a = QStringLiteral("https://a.example/1-x/v1.mp4");
        // The query has "?", "=" and "&" in it, so the rows that use this link also show that it
        // comes through uncut.
        const QString b = QStringLiteral("https://a.example/1-x/v2.mp4?t=1&u=2");
        QTest::newRow("nothing") << QStringList{} << run << false << QStringList{} << QStringList{};
        QTest::newRow("--minimized") << QStringList{QStringLiteral("--minimized")} << run << true << QStringList{}
                                     << QStringList{};
        // The second link comes first on purpose: a parser that sorted its links would return a, b
        // and fail.
        QTest::newRow("links keep their order")
            << QStringList{b, a} << run << false << QStringList{b, a} << QStringList{};
        QTest::newRow("links around --minimized")
            << QStringList{a, QStringLiteral("--minimized"), b} << run << true << QStringList{a, b} << QStringList{};
        QTest::newRow("--import FILE") << QStringList{QStringLiteral("--import"), QStringLiteral("list.txt")} << run
                                       << false << QStringList{} << QStringList{QStringLiteral("list.txt")};
        QTest::newRow("--import=FILE") << QStringList{QStringLiteral("--import=list.txt")} << run << false
                                       << QStringList{} << QStringList{QStringLiteral("list.txt")};
        QTest::newRow("--import - is standard input")
            << QStringList{QStringLiteral("--import"), QStringLiteral("-")} << run << false << QStringList{}
            << QStringList{QStringLiteral("-")};
        // A repeated option adds to the list rather than replacing the earlier value: "a" and "b"
        // both stay, in that order.
        QTest::newRow("--import twice")
            << QStringList{QStringLiteral("--import"), QStringLiteral("a"), QStringLiteral("--import"), QStringLiteral("b")}
            << run << false << QStringList{} << QStringList{QStringLiteral("a"), QStringLiteral("b")};
        // The same word that sets the flag elsewhere must leave it false here and arrive as a link
        // with its dashes.
        QTest::newRow("after --, a dash is a link")
            << QStringList{QStringLiteral("--"), QStringLiteral("--minimized")} << run << false
            << QStringList{QStringLiteral("--minimized")} << QStringList{};
        // This option takes the next argument as its value. If only "-platform" were skipped,
        // "offscreen" would turn up as a first link before a.
        QTest::newRow("Qt's own -platform NAME is passed over")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"), a} << run << false << QStringList{a}
            << QStringList{};
        // Here the value sits in the same argument, and "-reverse" has none.
        QTest::newRow("Qt's own -style=NAME and -reverse are passed over")
            << QStringList{QStringLiteral("-style=fusion"), QStringLiteral("-reverse")} << run << false << QStringList{}
            << QStringList{};
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << int(Action::showHelp) << false
                                << QStringList{} << QStringList{};
        QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << int(Action::showHelp) << false << QStringList{}
                            << QStringList{};
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << int(Action::showVersion) << false
                                   << QStringList{} << QStringList{};
        QTest::newRow("unknown option?") << QStringList{QStringLiteral("--bogus")} << error << false << QStringList{}
                                         << QStringList{};
        // One bad option refuses the whole command line, even with good links on both sides of it.
        QTest::newRow("unknown option among links?")
            << QStringList{a, QStringLiteral("--bogus"), b} << error << false << QStringList{} << QStringList{};
        QTest::newRow("--import without its file?") << QStringList{QStringLiteral("--import")} << error << false
                                                    << QStringList{} << QStringList{};
        QTest::newRow("--minimized with a value?") << QStringList{QStringLiteral("--minimized=1")} << error << false
                                                   << QStringList{} << QStringList{};
        // This row and the three after it hold option names to their exact form: letter case, two
        // dashes and spelling all count, and near misses are refused instead of being guessed at
        // or taken for links.
        QTest::newRow("--Minimized?") << QStringList{QStringLiteral("--Minimized")} << error << false << QStringList{}
                                      << QStringList{};
        QTest::newRow("-minimized?") << QStringList{QStringLiteral("-minimized")} << error << false << QStringList{}
                                     << QStringList{};
        QTest::newRow("---minimized?") << QStringList{QStringLiteral("---minimized")} << error << false
                                       << QStringList{} << QStringList{};
        QTest::newRow("--minimised?") << QStringList{QStringLiteral("--minimised")} << error << false << QStringList{}
                                      << QStringList{};
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(bool, minimized);
        QFETCH(QStringList, links);
        QFETCH(QStringList, files);
        const CommandLine command = CommandLine::parse(withProgram(arguments));
        QCOMPARE(int(command.action), action);
        // Help, version and usage errors carry a text for the terminal, so only its closing new
        // line is checked here. The rest of the row applies to a run alone.
        if (command.action != Action::run) {
            QVERIFY(command.text.endsWith(u'\n'));
            return;
        }
        QCOMPARE(command.startMinimized, minimized);
        QCOMPARE(command.links, links);
        QCOMPARE(command.importFiles, files);
        // Naming a file is enough to count as bringing links, before anything is read: "--import
        // list.txt" gives true although no such file is made for this test.
        QCOMPARE(command.bringsLinks(), !links.isEmpty() || !files.isEmpty());
    }

    // The argument is looked for without its dashes, since the message quotes the bare name, as in
    // "Unknown option 'bogus'".
    void usageErrorNamesTheArgumentAndTheHelp()
    {
        const CommandLine command = CommandLine::parse(withProgram({QStringLiteral("--bogus")}));
        QVERIFY2(command.text.contains(QLatin1String("bogus")), qPrintable(command.text));
        QVERIFY2(command.text.contains(QLatin1String("velmora --help")), qPrintable(command.text));
    }

    void helpNamesEveryOption()
    {
        const QString help = CommandLine::parse(withProgram({QStringLiteral("--help")})).text;
        QVERIFY2(help.startsWith(QLatin1String("Usage: velmora ")), qPrintable(help));
        // The option itself is the failure message, so a failing run shows which one the help
        // lacks.
        for (const char* option : {"--help", "--version", "--minimized", "--import <file>", "link"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
    }

    // FILE1 in the arguments stands for the path of a temporary file, which linkText() fills with
    // the file1 column and puts in its place. The input column is what standard input holds.
    void linkText_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("file1");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("text");
        QTest::newRow("links only, one a line")
            << QStringList{QStringLiteral("u1"), QStringLiteral("u2")} << QByteArray() << QByteArray()
            << QStringLiteral("u1\nu2");
        // The content is passed on as it is: CR LF stays CR LF, and the last new line is neither
        // dropped nor doubled.
        QTest::newRow("a file")
            << QStringList{QStringLiteral("--import"), QStringLiteral("FILE1")} << QByteArray("f1\r\nf2\n")
            << QByteArray() << QStringLiteral("f1\r\nf2\n");
        QTest::newRow("standard input") << QStringList{QStringLiteral("--import"), QStringLiteral("-")} << QByteArray()
                                        << QByteArray("s1\ns2") << QStringLiteral("s1\ns2");
        // The link comes last among the arguments but first in the text. The sources follow in the
        // order they were named, and since none ends in a new line, one is put between each pair:
        // u1, s1, f1.
        QTest::newRow("links, then the files in their order")
            << QStringList{QStringLiteral("--import"), QStringLiteral("-"), QStringLiteral("--import"),
                           QStringLiteral("FILE1"), QStringLiteral("u1")}
            << QByteArray("f1") << QByteArray("s1") << QStringLiteral("u1\ns1\nf1");
        // Both options name the same stream, so the result is "s1" alone, with no second copy and
        // no separator left at the end.
        QTest::newRow("standard input twice is read once")
            << QStringList{QStringLiteral("--import=-"), QStringLiteral("--import=-")} << QByteArray()
            << QByteArray("s1") << QStringLiteral("s1");
        // Empty is not a failure: the result must hold a value, and that value is an empty text. A
        // null and an empty QString compare equal.
        QTest::newRow("an empty file?") << QStringList{QStringLiteral("--import"), QStringLiteral("FILE1")}
                                        << QByteArray("") << QByteArray() << QString();
        // The length 3 is needed: without it QByteArray would stop at the NUL and hold just "a".
        QTest::newRow("a NUL in the text separates like a new line?")
            << QStringList{QStringLiteral("--import"), QStringLiteral("FILE1")} << QByteArray("a\0b", 3)
            << QByteArray() << QStringLiteral("a\nb");
        // The byte 0xff occurs nowhere in valid UTF-8. It becomes one replacement character, while
        // the "x" before it and the line "y" after it stay intact.
        QTest::newRow("bytes that are not UTF-8 spoil only themselves?")
            << QStringList{QStringLiteral("--import"), QStringLiteral("FILE1")} << QByteArray("x\xff\ny")
            << QByteArray() << (QStringLiteral("x") + QChar(QChar::ReplacementCharacter) + QStringLiteral("\ny"));
    }

    // Runs the whole path from arguments to text: parse() sorts out links and sources, then
    // readLinkText() joins them, reading a temporary stream in place of the real standard input.
    void linkText()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, file1);
        QFETCH(QByteArray, input);
        QFETCH(QString, text);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("list.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(file1);
        // Closing writes out what QFile still buffers. Without it the file could look empty or
        // short to readLinkText(), which opens it by its path.
        file.close();
        // Replaces the name wherever it occurs inside an argument. Rows without FILE1 are left as
        // they are, and their file is simply not read.
        arguments.replaceInStrings(QStringLiteral("FILE1"), path);
        std::FILE* in = inputWith(input);
        QVERIFY(in);
        QString error;
        const std::optional<QString> read = readLinkText(CommandLine::parse(withProgram(arguments)), in, &error);
        // Closed before the checks, because a failing QVERIFY2 returns from the function at once
        // and would leave the stream open.
        std::fclose(in);
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(*read, text);
    }

    void unreadableSourcesAreNamed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a missing file") << QStringLiteral("missing");
        QTest::newRow("a folder") << QStringLiteral("folder");
        QTest::newRow("a file over the limit") << QStringLiteral("large");
        QTest::newRow("files over the limit together") << QStringLiteral("two large halves");
    }

    // Each kind must give no text at all and an error that contains the path, so that the user can
    // tell which source failed.
    void unreadableSourcesAreNamed()
    {
        QFETCH(QString, kind);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QString path = folder.filePath(QStringLiteral("list.txt"));
        QStringList arguments{QStringLiteral("--import"), path};
        if (kind == QLatin1String("folder")) {
            path = folder.path();
            arguments = {QStringLiteral("--import"), path};
        } else if (kind != QLatin1String("missing")) {
            // With a limit of 100 bytes, each half would be 100 / 2 + 1 = 51: one passes alone,
            // but two make 102 and exceed it. The single large file would have 101, the smallest
            // size that is too big.
            const bool halves = kind == QLatin1String("two large halves");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(halves ? maxLinkTextBytes / 2 + 1 : maxLinkTextBytes + 1, 'x'));
            file.close();
            if (halves)
                arguments << QStringLiteral("--import") << path;
        }
        QString error;
        QVERIFY(!readLinkText(CommandLine::parse(withProgram(arguments)), stdin, &error));
        QVERIFY2(error.contains(path), qPrintable(error));
    }

    // handOverMessage() and linkTextOf() must undo each other, because the sender and the receiver
    // are separate processes that share only this list of strings.
    void handOverMessageCarriesTheLinksWhole()
    {
        // New lines in the middle and at the end, a space and letters outside ASCII must all
        // survive the round trip.
        const QString text = QStringLiteral("https://a/1\nhttps://b/2 یک\n");
        QCOMPARE(linkTextOf(handOverMessage(text)), std::optional<QString>(text));
        // An empty text differs from no text: it comes back as a value, whereas nullopt becomes an
        // empty message and comes back as nullopt.
        QCOMPARE(linkTextOf(handOverMessage(QString())), std::optional<QString>(QString()));
        QVERIFY(handOverMessage(std::nullopt).isEmpty());
        QCOMPARE(linkTextOf(handOverMessage(std::nullopt)), std::nullopt);
        // What an older start sends, its own arguments, only brings the window forward.
        QCOMPARE(linkTextOf({QStringLiteral("--minimized"), QStringLiteral("https://a/1")}), std::nullopt);
        // The word alone, with no text after it, is not taken for a message with links.
        QCOMPARE(linkTextOf({QStringLiteral("import")}), std::nullopt);
    }

    // The real program with each kind of command line. A test instance holds the guard here, so
    // that a start that runs hands over at once and ends; what it handed over is checked too.
    void realProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The statuses expected are 0 for an answer or a hand-over, 2 for a wrong command line and
        // 1 for a source that cannot be read.
        QTest::addColumn<int>("status");
        // For out and err, an empty value demands that the stream be empty. Any other value only
        // has to occur somewhere in it.
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // Empty: nothing handed over; "show": the window only; otherwise the links handed over.
        QTest::addColumn<QString>("handedOver");
        const QString none;
        const QString show = QStringLiteral("show");
        const QString link = QStringLiteral("https://a.example/1-x/v1.mp4");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--import <file>")
                                << none << none;
        QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0 << QStringLiteral("Usage: velmora") << none << none;
        // The new line belongs to the expected text, so nothing may stand between the version and
        // the end of its line.
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                                   << (QStringLiteral("velmora ") + QStringLiteral(VELMORA_VERSION) + u'\n') << none
                                   << none;
        QTest::newRow("unknown option?") << QStringList{QStringLiteral("--bogus")} << 2 << none
                                         << QStringLiteral("Unknown option 'bogus'") << none;
        QTest::newRow("unknown short option?") << QStringList{QStringLiteral("-x")} << 2 << none
                                               << QStringLiteral("Unknown option 'x'") << none;
        QTest::newRow("--import without its file?")
            << QStringList{QStringLiteral("--import")} << 2 << none << QStringLiteral("--import") << none;
        QTest::newRow("--minimized with a value?") << QStringList{QStringLiteral("--minimized=1")} << 2 << none
                                                   << QStringLiteral("minimized") << none;
        // The command line itself is well formed, hence 1 and not 2. The start must fail before it
        // hands anything over, so the running window is not disturbed.
        QTest::newRow("--import of a missing file?")
            << QStringList{QStringLiteral("--import"), QStringLiteral("/nonexistent/links.txt")} << 1 << none
            << QStringLiteral("/nonexistent/links.txt") << none;
        QTest::newRow("nothing") << QStringList{} << 0 << none << none << show;
        QTest::newRow("--minimized") << QStringList{QStringLiteral("--minimized")} << 0 << none << none << show;
        // Only the link is expected in the message; the flag beside it leaves no trace there.
        QTest::newRow("a link") << QStringList{QStringLiteral("--minimized"), link} << 0 << none << none << link;
    }

    void realProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, handedOver);
        SingleInstance first;
        // The child looks in the same runtime folder and so finds this instance. If the role were
        // not held here, the rows that run would become the first instance themselves and stay
        // open until the time-out.
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        // Set up before the program starts, so that no hand-over can arrive uncounted.
        QSignalSpy handOvers(&first, &SingleInstance::activationRequested);

        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
        // Answers that end before the toolkit starts need no display: a platform that does not
        // exist would end any start that gets that far.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                   handedOver.isEmpty() ? QStringLiteral("no-such-platform") : QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VELMORA_BINARY), arguments);
        QVERIFY(program.waitForStarted(processTimeoutMs));
        // Gives the program an end of input at once, so a read from standard input could not hang.
        program.closeWriteChannel();
        // The hand-over needs this event loop to answer.
        QTRY_COMPARE_WITH_TIMEOUT(program.state(), QProcess::NotRunning, processTimeoutMs);
        const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
        // Checked before the status, because an exit code means something only after a normal
        // exit.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == status, qPrintable(QString::number(program.exitCode()) + u' ' + stdErr));
        if (out.isEmpty())
            QVERIFY2(stdOut.isEmpty(), qPrintable(stdOut));
        else
            QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        if (err.isEmpty())
            QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
        else
            QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
        if (handedOver.isEmpty()) {
            QCOMPARE(handOvers.size(), 0);
        } else {
            // Exactly one signal: a start must not ask twice, for example once for the window and
            // once for the links.
            QCOMPARE(handOvers.size(), 1);
            // The first index picks the signal and the second its argument, the message as the
            // list of strings that linkTextOf() reads.
            const QStringList message = handOvers.at(0).at(0).toStringList();
            if (handedOver == QLatin1String("show"))
                QCOMPARE(message, QStringList{});
            else
                QCOMPARE(linkTextOf(message), std::optional<QString>(handedOver));
        }
    }

    // A running Velmora that does not answer (its event loop is busy): a start with links says
    // that nothing took them and ends with 1.
    void linksNobodyTakesEndWithAMessage()
    {
        // Claims the role as in realProgram(), but this test then blocks its thread, so the claim
        // is visible to the child while its request goes unanswered.
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VELMORA_BINARY), {QStringLiteral("https://a.example/1-x/v1.mp4")});
        // Waiting without an event loop: the guard here never answers.
        QVERIFY(program.waitForFinished(processTimeoutMs));
        // The program has to give up by itself within processTimeoutMs. Its status is 1, as for an
        // unreadable file, since the command line was correct.
        QCOMPARE(program.exitCode(), 1);
        const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(stdErr.contains(QLatin1String("did not take the links")), qPrintable(stdErr));
    }
};

// A QCoreApplication is enough: this process needs an event loop for QProcess and the guard but
// shows no window, and the started programs bring their own platform setting.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestCommandLine test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_command_line.moc"
