/*
 * Checks the path of a course link from pasted text to a file on disk: links are cut out of text,
 * split into course, folders and file, and turned into names a file system accepts, then names are
 * sorted by type and subtitle language. Table checks come in pairs, where a slot ending in _data
 * fills the rows and the slot of the same name without the ending runs once per row. Sample texts
 * are written with a placeholder for the site tag, which the helpers replace. Some checks go
 * beyond strings: one downloads from a local server and reads the request line it received, others
 * create the resulting files in a temporary folder. Tests share only constants, so they can run
 * alone or in any order.
 */
#include "services/course_site.h"
#include "services/course_url_parser.h"
#include "engine/download_manager.h"

#include "support/hostile_links.h"
#include "support/fault_http_server.h"
#include "support/manual_time_source.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace {

// Test texts write the site tag as TAG and its lower-case spelling as LOWTAG.
QString t(const char* text)
{
    // LOWTAG has to be replaced first because it contains TAG. In the other order "12-Web-LOWTAG"
    // would become "12-Web-LOW" followed by the capital tag.
    return QString::fromUtf8(text)
        .replace(QStringLiteral("LOWTAG"), CourseUrlParser::siteTag.toLower())
        .replace(QStringLiteral("TAG"), CourseUrlParser::siteTag);
}

// Unicode letters that Unicode case folding equates with an ASCII letter: a case-insensitive
// pattern would take them for that letter.
struct LookAlike
{
    // Goes into the name of the table row, so that a failure tells which letter was taken for
    // another.
    const char* name;
    // Written in lower case, but looked for in the tag in either case.
    char16_t ascii;
    // One UTF-16 unit, so that it can replace the ASCII letter in place without moving the rest of
    // the tag.
    char16_t unicode;
};
// Case folding maps U+017F to "s" and U+212A to "k". A letter that the current tag does not
// contain adds no row to the tables.
constexpr LookAlike lookAlikes[] = {
    {"long s for s", u's', u'\u017F'},
    {"Kelvin sign for k", u'k', u'\u212A'},
};

// The site tag with its first `ascii` letter (either case) written as `unicode`; empty when the
// tag has no such letter.
QString tagWithLookAlike(const LookAlike& l)
{
    // Works on a copy, since the tag is a constant shared with the parser.
    QString tag = CourseUrlParser::siteTag;
    const qsizetype at = tag.indexOf(QChar(l.ascii), 0, Qt::CaseInsensitive);
    if (at < 0)
        return {};
    tag[at] = QChar(l.unicode);
    return tag;
}

QStringList tl(std::initializer_list<const char*> texts)
{
    QStringList list;
    for (const char* text : texts)
        list.append(t(text));
    return list;
}

} // namespace

class TestCourseUrlParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Ties three constants together: the host of the home address in capitals must equal the
    // parser's tag, and that must equal the site's own tag. Changing one of them alone fails here.
    void siteTag_isHomeHostInCapitals()
    {
        const QUrl home(CourseSite::homeUrl.toString());
        QVERIFY(home.isValid());
        QCOMPARE(home.host().toUpper(), CourseUrlParser::siteTag);
        QCOMPARE(CourseUrlParser::siteTag, CourseSite::tag.toString());
    }

    void extractUrls_cutsLinksLineByLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("links");

        // The expected result of several rows: the kind of line break and blank lines between must
        // not change which links are found.
        const QStringList abc = tl({"http://a/1", "https://b/2", "http://c/3"});
        QTest::newRow("empty text") << QString() << QStringList{};
        QTest::newRow("single link") << t("https://a.b.c/x.mp4") << tl({"https://a.b.c/x.mp4"});
        QTest::newRow("lines split at LF") << t("http://a/1\nhttps://b/2\nhttp://c/3") << abc;
        QTest::newRow("lines split at CR LF") << t("http://a/1\r\nhttps://b/2\r\nhttp://c/3") << abc;
        QTest::newRow("lines split at CR") << t("http://a/1\rhttps://b/2\rhttp://c/3") << abc;
        QTest::newRow("mixed breaks, blank and white lines skipped")
            << t("\r\n  \thttp://a/1  \n\n \r\r\nhttps://b/2\r\n\t\nhttp://c/3\n") << abc;
        // A link runs on to the next scheme or to the end of its line, not to the first space,
        // because links may hold unescaped spaces. The price is that a word after the link stays
        // attached to it.
        QTest::newRow("link, space, word, second link")
            << t("http://a/1 word http://c/3") << tl({"http://a/1 word", "http://c/3"});
        QTest::newRow("two links separated by a comma")
            << t("http://a/x.mp4,http://c/y.mp4") << tl({"http://a/x.mp4,", "http://c/y.mp4"});
        // A scheme starts a new link wherever it stands, even inside a query, so the outer link
        // ends at "to=".
        QTest::newRow("link inside another link's query is cut out")
            << t("http://a/go?to=https://b/2&x=1") << tl({"http://a/go?to=", "https://b/2&x=1"});
        QTest::newRow("label before the link dropped") << t("lesson 1: http://a/1") << tl({"http://a/1"});
        QTest::newRow("line without a link yields nothing") << t("just words\nftp://a/1\nhttp:/a") << QStringList{};
        QTest::newRow("upper-case scheme") << t("HTTPS://A/1") << tl({"HTTPS://A/1"});
        QTest::newRow("mixed-case schemes")
            << t("HtTp://a/1 hTTps://b/2") << tl({"HtTp://a/1", "hTTps://b/2"});
        QTest::newRow("scheme inside a longer word starts a link") << t("xhttp://a/1") << tl({"http://a/1"});
        // Cutting does not remove duplicates; the caller sees as many links as the text has.
        QTest::newRow("same link twice kept twice")
            << t("http://a/1\nhttp://a/1") << tl({"http://a/1", "http://a/1"});
        QTest::newRow("white space at the line's ends removed") << t(" \t http://a/1 x \t ") << tl({"http://a/1 x"});
        // Cutting looks for the scheme and does not judge what follows. Whether the piece is a
        // usable link is for parse() to decide.
        QTest::newRow("bare scheme is still a link") << t("see http://") << tl({"http://"});
        QTest::newRow("long s in the scheme starts no link") << t("http\u017F://a/1") << QStringList{};
    }
    void extractUrls_cutsLinksLineByLine()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, links);
        QCOMPARE(CourseUrlParser::extractUrls(text), links);
    }

    void parse_splitsLinkIntoCourseFoldersAndFile_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QString>("courseName");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("isNormalFile");

        // The course name under which links that belong to no course are filed.
        const QString normal = QStringLiteral("download-folder");
        // Adds a row for a link inside a course. The link, the course and the folders have the tag
        // filled in; the file name is taken as written.
        const auto course = [](const char* name, const char* link, const char* course,
                               std::initializer_list<const char*> folders, const char* file) {
            QTest::newRow(name) << t(link) << true << t(course) << tl(folders) << QString::fromUtf8(file) << false;
        };
        // Adds a row for a link outside any course: the fixed course name, and the display domain
        // as its only folder. The file name has the tag filled in, because a course-like last
        // segment ends up as the file.
        const auto plain = [&](const char* name, const char* link, const char* domain, const char* file) {
            QTest::newRow(name) << t(link) << true << normal << QStringList{QString::fromUtf8(domain)}
                                << t(file) << true;
        };
        // Adds a row for text that must be refused. The empty columns only fill the table, since
        // the test returns before it reads them.
        const auto none = [](const char* name, const char* link) {
            QTest::newRow(name) << t(link) << false << QString() << QStringList{} << QString() << false;
        };

        course("course below a prefix, with a folder", "https://a.b.c/v/1234-web-basics-TAG/01-intro/lesson1.mp4",
               "1234-web-basics-TAG", {"01-intro"}, "lesson1.mp4");
        course("query not part of the file", "https://a.b.c/1234-web-basics-TAG/lesson1.mp4?x=1",
               "1234-web-basics-TAG", {}, "lesson1.mp4");
        course("doubled slash leaves no empty folder", "https://a.b.c/1234-a-TAG/part1//part2/x.srt", "1234-a-TAG",
               {"part1", "part2"}, "x.srt");
        // Query and fragment have to go before the path is split at slashes. Otherwise "b",
        // "c#frag" and "d" would count as segments and "d" would be the file.
        course("query and fragment with slashes ignored", "https://a.b.c/1-TAG/x.mp4?a=/b/c#frag/d", "1-TAG", {},
               "x.mp4");
        course("lower-case tag recognised, case kept", "https://a.b.c/12-Web-LOWTAG/x.mp4", "12-Web-LOWTAG", {},
               "x.mp4");
        course("first of several course segments is the course", "https://a.b.c/1-a-TAG/2-b-TAG/x.mp4", "1-a-TAG",
               {"2-b-TAG"}, "x.mp4");
        // Empty segments are dropped first, so "/1-TAG/dir/sub/" gives course, "dir" and "sub",
        // and the last of them is the file even though the link ends in a slash.
        course("trailing slash: last non-empty segment is the file", "https://a.b.c/1-TAG/dir/sub/", "1-TAG",
               {"dir"}, "sub");
        course("course link needs no host", "file:///1-TAG/x.mp4", "1-TAG", {}, "x.mp4");
        course("mixed-case scheme and host", "HTTPS://A.B.C/1-TAG/X.MP4", "1-TAG", {}, "X.MP4");
        course("%20 becomes a space", "https://a.b.c/1-TAG/My%20File.mp4", "1-TAG", {}, "My File.mp4");
        // Segments are decoded twice, for links that were encoded twice: "%2520" becomes "%20" in
        // the first pass and a space in the second.
        course("%2520 decoded twice to a space", "https://a.b.c/1-TAG/My%2520File.mp4", "1-TAG", {},
               "My File.mp4");
        course("lone percent stays", "https://a.b.c/1-TAG/50%/x.mp4", "1-TAG", {"50%"}, "x.mp4");
        // Decoding goes segment by segment. "50%" has no valid escape and stays as it is, while
        // the file name beside it is still decoded in both passes.
        course("lone percent leaves other escapes as they are", "https://a.b.c/1-TAG/50%/My%2520File.mp4", "1-TAG",
               {"50%"}, "My File.mp4");
        // The first pass turns "100%25off" into "100%off". The second finds "%of", which is no hex
        // pair, and leaves the text alone.
        course("%25 before non-hex left after one decoding", "https://a.b.c/1-TAG/100%25off.mp4", "1-TAG", {},
               "100%off.mp4");
        // The path is split before it is decoded, so an escaped slash does not make a new folder.
        // The slash stays in the name until sanitizeForFileSystem() replaces it.
        course("encoded slash stays inside its segment", "https://a.b.c/1-TAG/a%2Fb/x.mp4", "1-TAG", {"a/b"},
               "x.mp4");
        course("double-encoded slash stays inside its segment", "https://a.b.c/1-TAG/a%252Fb/x.mp4", "1-TAG",
               {"a/b"}, "x.mp4");
        course("plus stays plus", "https://a.b.c/1-TAG/a+b%2B.mp4", "1-TAG", {}, "a+b+.mp4");
        course("encoded UTF-8 letters decoded", "https://a.b.c/1-TAG/%D8%AF%D8%B1%D8%B3/x.mp4", "1-TAG",
               {"درس"}, "x.mp4");
        course("raw non-ASCII letters kept", "https://a.b.c/1-TAG/درس/x.mp4", "1-TAG", {"درس"}, "x.mp4");
        course("space inside the link kept", "https://a.b.c/1-TAG/My File.mp4", "1-TAG", {}, "My File.mp4");
        course("encoded course segment decoded", "https://a.b.c/1-web%20basics-TAG/x.mp4", "1-web basics-TAG", {},
               "x.mp4");

        plain("no course segment: filed under the display domain", "https://a.b.c/files/lesson1.mp4", "b.c",
              "lesson1.mp4");
        // A course needs a file after it. Here the course-like segment is the last non-empty one,
        // so it becomes the file name and the link counts as a normal file.
        plain("course segment only last: normal file", "https://a.b.c/x/1234-web-basics-TAG/", "b.c",
              "1234-web-basics-TAG");
        plain("two-label host kept whole", "http://x.y/f.pdf", "x.y", "f.pdf");
        plain("four-label host drops its first label", "http://a.b.c.d/f.pdf", "b.c.d", "f.pdf");
        plain("IPv4 address kept whole?", "http://10.0.0.5/f.pdf", "10.0.0.5", "f.pdf");
        plain("loopback address with a port kept whole?", "http://127.0.0.1:8080/a/f.pdf", "127.0.0.1", "f.pdf");
        plain("IPv6 address kept whole?", "http://[2001:db8::1]/f.pdf", "2001:db8::1", "f.pdf");
        plain("IPv6 loopback with a port kept whole?", "http://[::1]:8080/f.pdf", "::1", "f.pdf");
        plain("IPv4-mapped IPv6 address kept whole?", "http://[::ffff:10.0.0.5]/f.pdf", "::ffff:10.0.0.5", "f.pdf");
        plain("digits that are a name, not an address?", "http://1.2.3.example/f.pdf", "2.3.example", "f.pdf");
        plain("single-label host", "http://localhost/f.pdf", "localhost", "f.pdf");
        plain("port and user info not part of the host", "http://u:p@WWW.Ex.com:8080/f.pdf", "ex.com", "f.pdf");
        plain("comma at the end belongs to the file", "http://a.b.c/x.mp4,", "b.c", "x.mp4,");
        plain("segment without leading digit is no course", "http://a.b.c/web-basics-TAG/x.mp4", "b.c", "x.mp4");
        plain("segment without dash before tag is no course", "http://a.b.c/1234TAG/x.mp4", "b.c", "x.mp4");
        plain("segment with text after tag is no course", "http://a.b.c/1234-a-TAG-extra/x.mp4", "b.c", "x.mp4");

        // The escape decodes to a line break at the end of the segment. In a regular expression
        // "$" also matches just before a final line break, so the pattern has to be tied to the
        // very end of the text.
        plain("line break after the tag is no course", "https://a.b.c/1234-x-TAG%0A/lesson.mp4", "b.c",
              "lesson.mp4");
        // These rows catch a case-insensitive match that folds Unicode letters: it would accept
        // the altered tag and file the link as a course.
        for (const LookAlike& l : lookAlikes) {
            const QString tag = tagWithLookAlike(l);
            if (tag.isEmpty())
                continue;
            QTest::newRow(qPrintable(QStringLiteral("tag with a %1 is no course").arg(QLatin1String(l.name))))
                << (QStringLiteral("https://a.b.c/1234-x-") + tag + QStringLiteral("/x.mp4")) << true << normal
                << QStringList{QStringLiteral("b.c")} << QStringLiteral("x.mp4") << true;
        }

        none("root path only", "https://a.b.c/");
        none("no path", "https://a.b.c");
        none("only slashes", "https://a.b.c///");
        none("normal file without host", "file:///files/x.mp4");
        none("plain words", "not a link");
        none("invalid host", "http://exa mple.com/x.mp4");
        none("empty text", "");
    }
    void parse_splitsLinkIntoCourseFoldersAndFile()
    {
        QFETCH(QString, link);
        QFETCH(bool, parses);

        // The result is an optional: text that cannot be filed gives no value, and the remaining
        // columns are compared only when there is one.
        const std::optional<ParsedLink> parsed = CourseUrlParser::parse(link);
        QCOMPARE(parsed.has_value(), parses);
        if (!parsed)
            return;
        QTEST(parsed->courseName, "courseName");
        QTEST(parsed->folderSegments, "folders");
        QTEST(parsed->fileName, "fileName");
        QTEST(parsed->isNormalFile, "isNormalFile");
        // For all rows that parse, the address kept for the download is the link as given, without
        // the white space around it, whatever was decoded for the names.
        QCOMPARE(parsed->url, link.trimmed());
    }

    // The names are decoded but the address is not: it is what a download later asks for, and
    // decoding, encoding or resolving it could ask the server for something else.
    void parse_urlIsTrimmedTextUnchanged_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("url");

        QTest::newRow("surrounding white space removed") << t(" \t https://a.b.c/1-TAG/x.mp4 \n")
                                                         << t("https://a.b.c/1-TAG/x.mp4");
        QTest::newRow("escapes not decoded") << t("https://A.B.C/1-TAG/My%20File.mp4?q=%41")
                                             << t("https://A.B.C/1-TAG/My%20File.mp4?q=%41");
        QTest::newRow("spaces and letters not encoded") << t("HTTPS://a.b.c/1-TAG/درس ۱.mp4")
                                                        << t("HTTPS://a.b.c/1-TAG/درس ۱.mp4");
        // Resolving would turn the path into "/1-TAG/y.mp4", which differs from what the link
        // wrote.
        QTest::newRow("dot segments not resolved") << t("https://a.b.c/1-TAG/x/../y.mp4")
                                                   << t("https://a.b.c/1-TAG/x/../y.mp4");
    }
    void parse_urlIsTrimmedTextUnchanged()
    {
        QFETCH(QString, link);
        const std::optional<ParsedLink> parsed = CourseUrlParser::parse(link);
        QVERIFY(parsed);
        QTEST(parsed->url, "url");
    }

    // The engine asks the server for the very path the parser split into folders and file: the
    // link's own escapes, with only what a request line cannot carry encoded.
    void download_requestsThePathTheLinkWrites_data()
    {
        QTest::addColumn<QString>("linkPath");
        QTest::addColumn<QByteArray>("requestPath");
        QTest::addColumn<QString>("fileName");

        // Takes the path as the link writes it, the path expected in the request as UTF-8 bytes,
        // and the decoded file name. The request and the name follow different rules, so each is
        // stated on its own.
        const auto row = [](const char* name, const char* linkPath, const char* requestPath, const char* fileName) {
            QTest::newRow(name) << t(linkPath) << t(requestPath).toUtf8() << QString::fromUtf8(fileName);
        };
        // "%of" is no escape, so its percent sign has to be sent as "%25", while the real escape
        // "%20" in the same segment goes out unchanged. Encoding all percent signs would turn the
        // latter into "%2520".
        row("stray percent beside an escape", "/1-TAG/50%off%20x.bin", "/1-TAG/50%25off%20x.bin", "50%off x.bin");
        row("lone percent folder", "/1-TAG/50%/x.bin", "/1-TAG/50%25/x.bin", "x.bin");
        row("stray percent at the end", "/1-TAG/x.bin%", "/1-TAG/x.bin%25", "x.bin%");
        row("encoded slash stays encoded", "/1-TAG/a%2Fb.bin", "/1-TAG/a%2Fb.bin", "a/b.bin");
        row("encoded slash beside a stray percent", "/1-TAG/a%2Fb%.bin", "/1-TAG/a%2Fb%25.bin", "a/b%.bin");
        row("space", "/1-TAG/My File.bin", "/1-TAG/My%20File.bin", "My File.bin");
        // The file name is decoded twice to a plain space, yet the request keeps "%2520". Decoding
        // for display must not reach the address.
        row("double-encoded space asked for as written", "/1-TAG/My%2520File.bin", "/1-TAG/My%2520File.bin",
            "My File.bin");
        row("Persian letters", "/1-TAG/درس ۱.bin", "/1-TAG/%D8%AF%D8%B1%D8%B3%20%DB%B1.bin", "درس ۱.bin");
        row("Persian letters, stray percent and encoded slash", "/1-TAG/۵۰%/a%2Fدرس.bin",
            "/1-TAG/%DB%B5%DB%B0%25/a%2F%D8%AF%D8%B1%D8%B3.bin", "a/درس.bin");
        row("normal file with a stray percent", "/files/100%.bin", "/files/100%25.bin", "100%.bin");
    }
    void download_requestsThePathTheLinkWrites()
    {
        QFETCH(QString, linkPath);
        QFETCH(QByteArray, requestPath);
        QFETCH(QString, fileName);

        ManualTimeSource time;
        FaultHttpServer server;
        QVERIFY(server.isListening());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The route is registered under the encoded path that the request is expected to carry,
        // with a body of 5000 bytes.
        server.setRoute(QString::fromLatin1(requestPath), Route{.size = 5000});

        const std::optional<ParsedLink> parsed = CourseUrlParser::parse(server.urlString(linkPath));
        QVERIFY(parsed);
        QCOMPARE(parsed->fileName, fileName);

        // The decoded name may hold a slash, as in "a/b.bin". Without sanitising, the target would
        // lie in a folder "a" that nobody made; with it the file is "a_b.bin".
        const QString target = dir.filePath(CourseUrlParser::sanitizeForFileSystem(parsed->fileName));
        DownloadNode node(QStringLiteral("1"), parsed->fileName, NodeType::other,
                          DownloadNode::Options{.url = parsed->url, .savePath = target});
        int drained = 0;
        DownloadManager manager(1, [](DownloadNode&) {}, [&] { ++drained; }, time);
        // Has to be set before start(), which needs it to find work. The node is offered only
        // while it is queued, so the queue runs empty once the download has begun and ended, and
        // the drained callback counts that.
        manager.buildQueueUnits = [&] {
            return node.status == DownloadStatus::queued ? QList<QueueUnit>{{&node}} : QList<QueueUnit>{};
        };
        manager.start();
        QTRY_COMPARE_WITH_TIMEOUT(drained, 1, 20'000);

        const QList<FaultHttpServer::Request> requests = server.requests();
        // Exactly one request: the first one already asks for the right path, with no second try
        // under another spelling.
        QCOMPARE(requests.size(), 1);
        // The raw request line is compared, because a parsed URL could hide a difference in the
        // escapes.
        QCOMPARE(requests.first().requestLine, "GET " + requestPath + " HTTP/1.1");
        QCOMPARE(node.status, DownloadStatus::completed);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compares the whole file with the server's pattern, so a completed status with wrong or
        // missing bytes does not pass.
        QCOMPARE(file.readAll(), FaultHttpServer::patternBytes(0, 5000));
    }

    void courseFolderPattern_recognisesCourseSegments_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<bool>("matches");

        // Every dot of the tag is exchanged for an ordinary letter. An unescaped dot in the
        // pattern would match that letter and accept the wrong tag.
        QString tagWithoutDot = CourseUrlParser::siteTag;
        tagWithoutDot.replace(u'.', u'X');

        QTest::newRow("digits, title, tag") << t("1234-web-basics-TAG") << true;
        QTest::newRow("digits and tag only") << t("77-TAG") << true;
        // Only the first character has to be a digit; what stands between it and the dash before
        // the tag is free, apart from a slash.
        QTest::newRow("letters after the digits") << t("12x-TAG") << true;
        QTest::newRow("lower-case tag") << t("5-a-LOWTAG") << true;
        QTest::newRow("no leading digit") << t("web-basics-TAG") << false;
        QTest::newRow("no dash before the tag") << t("1234TAG") << false;
        QTest::newRow("text after the tag") << t("1234-web-basics-TAG-extra") << false;
        QTest::newRow("dash and tag only") << t("-TAG") << false;
        QTest::newRow("dot of the tag is literal") << (QStringLiteral("1234-") + tagWithoutDot) << false;
        // The digits are Arabic-Indic ones. A test for digits in the Unicode sense would accept
        // them, so the pattern has to mean 0 to 9.
        QTest::newRow("non-ASCII digits are no digits") << t("١٢-TAG") << false;
        QTest::newRow("slash inside the segment") << t("12-a/b-TAG") << false;
        // A run of 200 dashes offers a backtracking pattern many places to try the tag. The pair
        // of rows checks that such a segment is refused without the tag and still recognised with
        // it.
        QTest::newRow("long run of dashes without tag") << (QStringLiteral("1") + QString(200, u'-') + u'x')
                                                        << false;
        QTest::newRow("long run of dashes then tag") << (QStringLiteral("1") + QString(200, u'-') + t("TAG"))
                                                     << true;
        QTest::newRow("line break after the tag") << t("1234-a-TAG\n") << false;
        QTest::newRow("line break after the lower-case tag") << t("1234-a-LOWTAG\n") << false;
        QTest::newRow("carriage return after the tag") << t("1234-a-TAG\r") << false;
        for (const LookAlike& l : lookAlikes) {
            const QString tag = tagWithLookAlike(l);
            if (!tag.isEmpty())
                QTest::newRow(qPrintable(QStringLiteral("tag with a %1").arg(QLatin1String(l.name))))
                    << (QStringLiteral("1234-a-") + tag) << false;
        }
    }
    void courseFolderPattern_recognisesCourseSegments()
    {
        QFETCH(QString, segment);
        // Looks at the pattern directly, on decoded segments. Whether a matching segment really
        // becomes the course also depends on its place in the path, which the rows for parse()
        // cover.
        QTEST(CourseUrlParser::_courseFolderPattern().match(segment).hasMatch(), "matches");
    }

    void displayDomain_dropsFirstLabelFromThreeOn_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("domain");

        QTest::newRow("two labels unchanged") << QStringLiteral("x.y") << QStringLiteral("x.y");
        QTest::newRow("three labels") << QStringLiteral("a.b.c") << QStringLiteral("b.c");
        QTest::newRow("four labels") << QStringLiteral("a.b.c.d") << QStringLiteral("b.c.d");
        QTest::newRow("IPv4 address kept whole?") << QStringLiteral("10.0.0.5") << QStringLiteral("10.0.0.5");
        QTest::newRow("IPv6 address kept whole?") << QStringLiteral("fe80::1:2") << QStringLiteral("fe80::1:2");
        // Four numbers make an address, five make a name, so here the first label is dropped as
        // usual.
        QTest::newRow("five numbers are no address?") << QStringLiteral("1.2.3.4.5") << QStringLiteral("2.3.4.5");
        QTest::newRow("one label unchanged") << QStringLiteral("localhost") << QStringLiteral("localhost");
        QTest::newRow("no host") << QString() << QString();
        // Empty pieces do not count as labels: "a..b.c." has the three labels a, b and c, loses
        // the first and is joined again as "b.c".
        QTest::newRow("empty pieces dropped") << QStringLiteral("a..b.c.") << QStringLiteral("b.c");
        // With only two real labels the host is returned as it came, leading dot included, and is
        // not joined again from its pieces.
        QTest::newRow("two labels with empty pieces unchanged") << QStringLiteral(".x.y") << QStringLiteral(".x.y");
    }
    void displayDomain_dropsFirstLabelFromThreeOn()
    {
        QFETCH(QString, host);
        QTEST(CourseUrlParser::_displayDomain(host), "domain");
    }

    void safeDecode_decodesOnlyWellFormedText_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("decoded");

        const auto row = [](const char* name, const char* in, const char* out) {
            QTest::newRow(name) << QString::fromUtf8(in) << QString::fromUtf8(out);
        };
        row("no percent unchanged", "a b+c", "a b+c");
        row("escaped space", "a%20b", "a b");
        row("lower-case hex digits", "%e2%82%ac", "€");
        row("two-byte UTF-8", "%C3%A9t%C3%A9", "été");
        row("plus stays plus", "a+b%2B", "a+b+");
        // One call decodes one level. The double decoding seen in the rows for parse() comes from
        // applying it twice.
        row("escaped percent decoded once", "%2520", "%20");
        row("lone percent", "%", "%");
        row("percent with one digit", "ab%2", "ab%2");
        row("percent with non-hex digits", "%zz", "%zz");
        // Decoding is all or nothing: one bad escape leaves the whole text as it was, so the
        // result is "%41%" and not "A%".
        row("valid escape then lone percent", "%41%", "%41%");
        row("invalid UTF-8 byte", "%FF", "%FF");
        row("truncated UTF-8 sequence", "%C3", "%C3");
        // These two bytes are an overlong form of a slash. A lenient decoder would produce a real
        // "/", so the text has to stay undecoded.
        row("overlong encoding", "%C0%AF", "%C0%AF");
        row("encoded surrogate", "%ED%A0%80", "%ED%A0%80");
        // QString::fromUtf8 would drop the mark from the expected text, so it is built by hand.
        QTest::newRow("leading byte order mark kept") << QStringLiteral("%EF%BB%BFa") << (QChar(0xFEFF) + QStringLiteral("a"));
        row("non-ASCII letters around an escape", "درس%20۱", "درس ۱");
    }
    void safeDecode_decodesOnlyWellFormedText()
    {
        QFETCH(QString, segment);
        QTEST(CourseUrlParser::_safeDecode(segment), "decoded");
    }

    void generateUniqueCourseName_returnsFirstFreeCandidate_data()
    {
        QTest::addColumn<QString>("name");
        // How many of the offered names are reported as taken before one is free.
        QTest::addColumn<int>("takenCandidates");
        QTest::addColumn<QString>("expected");

        // The name is taken apart into leading digits, title, number and tag. The digits go and a
        // counter starting at 2 stands between title and number: "web-basics", 2, 56, tag.
        QTest::newRow("three-part name drops the leading digits")
            << t("1234-web-basics-56-TAG") << 0 << t("web-basics-2-56-TAG");
        QTest::newRow("three-part name, first two taken") << t("1234-web-basics-56-TAG") << 2 << t("web-basics-4-56-TAG");
        // A three-part name is put together anew with the tag constant, which is why the
        // lower-case tag comes back in capitals. A plain name only gets a suffix and keeps its
        // letters.
        QTest::newRow("three-part name with lower-case tag gets capital tag")
            << t("1234-web-basics-56-LOWTAG") << 0 << t("web-basics-2-56-TAG");
        // The title reaches to the last number before the tag: it is "a-7-b" with 22 as the
        // number, not "a" with 7.
        QTest::newRow("greedy title keeps inner numbers") << t("1-a-7-b-22-TAG") << 0 << t("a-7-b-2-22-TAG");
        QTest::newRow("plain name gets -2") << t("1234-web-basics-TAG") << 0 << t("1234-web-basics-TAG-2");
        QTest::newRow("plain name, first two taken") << t("1234-web-basics-TAG") << 2 << t("1234-web-basics-TAG-4");
        QTest::newRow("plain name keeps its letter case") << t("1234-x-LOWTAG") << 0 << t("1234-x-LOWTAG-2");
        // Between the leading digits and the tag only "56" is left, so there is no title, and the
        // counter goes to the end of the whole name.
        QTest::newRow("number without title is plain") << t("1234-56-TAG") << 0 << t("1234-56-TAG-2");
        // The nine refused names carry 2 to 10, so the first free one carries 11.
        QTest::newRow("n past nine in decimal") << t("1234-x-TAG") << 9 << t("1234-x-TAG-11");
        QTest::newRow("name without tag") << QStringLiteral("notes") << 0 << QStringLiteral("notes-2");
        QTest::newRow("line break after the tag: plain")
            << t("1234-web-56-TAG\n") << 0 << t("1234-web-56-TAG\n-2");
        for (const LookAlike& l : lookAlikes) {
            const QString name = QStringLiteral("1234-web-56-") + tagWithLookAlike(l);
            if (!tagWithLookAlike(l).isEmpty())
                QTest::newRow(qPrintable(QStringLiteral("tag with a %1: plain").arg(QLatin1String(l.name))))
                    << name << 0 << (name + QStringLiteral("-2"));
        }
    }
    void generateUniqueCourseName_returnsFirstFreeCandidate()
    {
        QFETCH(QString, name);
        QFETCH(int, takenCandidates);

        QStringList offered;
        // The callback answers whether a candidate is taken, and records it. With takenCandidates
        // at 2 the list has size 1 and 2 for the first two calls, both taken, and size 3 for the
        // third, which is free.
        const QString unique = CourseUrlParser::generateUniqueCourseName(name, [&](const QString& candidate) {
            offered.append(candidate);
            return offered.size() <= takenCandidates;
        });
        QTEST(unique, "expected");
        // The original name is known to be in use, so it must not be offered as a candidate.
        QVERIFY(!offered.contains(name));
        // The search stops at the first free name: nothing is asked after the one that is
        // returned.
        QCOMPARE(offered.last(), unique);
    }

    void sanitizeForFileSystem_makesOneSafeName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sanitized");

        const auto row = [](const char* name, const char* in, const char* out) {
            QTest::newRow(name) << QString::fromUtf8(in) << QString::fromUtf8(out);
        };
        row("colon, slash and question mark", "a:b/c?", "a_b_c_");
        // These are the nine characters Windows forbids in file names. Each becomes one
        // underscore, so the length of the name does not change.
        row("all nine characters", "\\/:*?\"<>|", "_________");
        // White space alone trims to nothing, and the empty result is handed back as it is.
        // Callers have to deal with an empty name, as the save path in the hostile link test does.
        row("two spaces become empty", "  ", "");
        row("empty stays empty", "", "");
        row("surrounding white space trimmed", " \t name \n", "name");
        row("inner white space kept", "a  b", "a  b");
        row("single dot", ".", "_");
        // As path segments "." and ".." mean a folder and its parent, so names made only of dots
        // have the dots replaced. A dot beside other characters does no such thing and stays.
        row("two dots", "..", "__");
        row("three dots", "...", "___");
        row("two dots inside white space", " .. ", "__");
        row("dots and a letter unchanged", "..a", "..a");
        row("hidden-file name unchanged", ".hidden", ".hidden");
        row("trailing dot unchanged", "name.", "name.");
        // The slash is replaced first, which leaves "._..". That is no longer a name of dots
        // alone, so its dots stay.
        row("dots around a slash", "./..", "._..");
        // The literal is split in two because a hex escape takes in all hex digits that follow:
        // "\x01b" would be a single character.
        row("control character becomes underscore", "a\x01" "b", "a_b");
        row("delete character becomes underscore", "a\x7f" "b", "a_b");
        row("escape sequence", "\x1b[31mred", "_[31mred");
        row("tab and line breaks inside become underscores", "a\tb\nc\rd", "a_b_c_d");
        // Trimming comes before the replacement of control characters, otherwise the tab and line
        // breaks at the ends would turn into underscores.
        row("white space at the ends still trimmed, not replaced", "\t\n name \r\n", "name");
        row("control character at the end is no white space", "name\x01", "name_");
        row("reserved device name passes", "CON", "CON");
        row("non-ASCII letters kept", "درس ۱", "درس ۱");
        // The ending ".part" is kept for partial files, so a name that ends in it gets an
        // underscore after it.
        row("partial-file name gets an underscore", "x.bin.part", "x.bin.part_");
        row("partial-file name in any letter case", "x.bin.PaRt", "x.bin.PaRt_");
        row("bare .part", ".part", ".part_");
        row(".part before trailing white space", "x.part  ", "x.part_");
        row(".part after a reserved character", "x:.part", "x_.part_");
        // The altered form is itself accepted unchanged, so sanitising a second time adds nothing.
        row("name already ending in .part_ unchanged", "x.part_", "x.part_");
        row("longer extension unchanged", "x.parts", "x.parts");
        row("part inside the name unchanged", "x.part.bin", "x.part.bin");
        row("part without a dot unchanged", "xpart", "xpart");

        // Built by hand: a NUL would end a C string.
        const QString nul(1, QChar(0));
        QTest::newRow("NUL becomes underscore") << (QStringLiteral("lesson1.mp4") + nul + QStringLiteral(".fa.srt"))
                                                << QStringLiteral("lesson1.mp4_.fa.srt");
        QString allControls;
        // Collects U+0000 to U+001F, and U+007F after the loop: 33 characters, which must come out
        // as 33 underscores.
        for (char16_t c = 0; c < 0x20; ++c)
            allControls += QChar(c);
        allControls += QChar(0x7f);
        QTest::newRow("every control character")
            << (u'x' + allControls + u'x') << (u'x' + QString(allControls.size(), u'_') + u'x');
        // Only the ASCII control characters are replaced. The right-to-left mark is a legitimate
        // part of names in right-to-left scripts.
        QTest::newRow("C1 control and right-to-left mark kept") << QStringLiteral("a\u0085b\u200Fc")
                                                                << QStringLiteral("a\u0085b\u200Fc");
    }
    void sanitizeForFileSystem_makesOneSafeName()
    {
        QFETCH(QString, name);
        QTEST(CourseUrlParser::sanitizeForFileSystem(name), "sanitized");
    }

    void sanitizeForFileSystem_cutsLongNamesToFitWithTheirPartialFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension"); // what the result ends with

        // `count` copies of `piece`, then `extension`.
        const auto row = [](const char* name, const QString& piece, int count, const char* extension) {
            const QString ext = QString::fromUtf8(extension);
            QTest::newRow(name) << (piece.repeated(count) + ext) << ext;
        };
        // 248 letters and four for ".bin" make 252 bytes, just over the limit of 250, so this is
        // about the shortest name that has to be cut.
        row("252-byte ASCII name", QStringLiteral("a"), 248, ".bin");
        row("130 Persian letters (264 bytes)", QStringLiteral("د"), 130, ".mp4");
        row("three-byte characters, odd budget", QStringLiteral("€"), 100, ".srt");
        // Each of these characters takes two UTF-16 units and four UTF-8 bytes: 70 of them and the
        // extension make 284 bytes. A cut by unit could leave half a pair.
        row("surrogate pairs", QStringLiteral("😀"), 70, ".mkv");
        // A letter and its mark are two characters to Unicode but one to the reader, so the cut
        // may not fall between them.
        row("letters with combining marks", QStringLiteral("e\u0301"), 150, ".txt");
        row("long name with reserved and control characters", QStringLiteral("a:b\x01"), 100, ".mp4");
        row("white space at the cut", QStringLiteral("a "), 200, ".mp4");
        row("no extension", QStringLiteral("a"), 300, "");
        // The dot at the start belongs to the name, so there is no extension to carry over the
        // cut.
        row("leading dot is no extension", QStringLiteral(".") + QString(300, u'a'), 1, "");
        // The extension alone is longer than the limit, so it cannot be kept whole. The expected
        // ending is empty, which every name satisfies, and the other checks do the work.
        row("extension too long to keep", QStringLiteral("a.") + QString(300, u'b'), 1, "");
        // The name needs both a cut and the underscore after ".part", and the result still has to
        // fit.
        QTest::newRow("long partial-file name")
            << (QString(300, u'a') + QStringLiteral(".bin.part")) << QStringLiteral(".part_");
    }
    void sanitizeForFileSystem_cutsLongNamesToFitWithTheirPartialFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, extension);

        const QString safe = CourseUrlParser::sanitizeForFileSystem(name);
        const QByteArray utf8 = safe.toUtf8();
        // The partial file adds the five bytes of ".part", which brings 250 to 255, the longest
        // name that common file systems take.
        QVERIFY2(utf8.size() <= 250, qPrintable(QString::number(utf8.size())));
        QVERIFY2(utf8.size() >= 200, "cut no more than needed");
        QCOMPARE(QString::fromUtf8(utf8), safe); // no half character
        QVERIFY(safe.endsWith(extension));
        QVERIFY(!safe.endsWith(QStringLiteral(".part"), Qt::CaseInsensitive));
        // Sanitising the result again must change nothing, otherwise a name read back and
        // sanitised once more would point to another file.
        QCOMPARE(CourseUrlParser::sanitizeForFileSystem(safe), safe);

        // The name keeps its beginning, and what is kept of it ends between whole characters:
        // never inside a surrogate pair, never between a letter and its mark.
        const QString start = CourseUrlParser::sanitizeForFileSystem(name.left(60));
        QVERIFY2(safe.startsWith(start), qPrintable(safe));
        // Counts how far the result agrees with the original. The count stops at the cut or
        // earlier, at the first replaced character: "a:b" already differs at the colon, which
        // leaves one.
        qsizetype kept = 0;
        while (kept < safe.size() && kept < name.size() && safe[kept] == name[kept])
            ++kept;
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
        graphemes.setPosition(kept);
        QVERIFY2(graphemes.isAtBoundary(), qPrintable(QString::number(kept)));

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // Creates the target and its partial file for real, so that a name the file system refuses
        // shows up here. The listing then has to give back both names exactly.
        for (const QString& file : {safe, safe + QStringLiteral(".part")}) {
            QFile f(QDir(tmp.path()).filePath(file));
            QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
        }
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{safe, safe + QStringLiteral(".part")}));
    }

    void sanitizeForFileSystem_keepsShortNamesWhole()
    {
        // Exactly 250 bytes must pass untouched: 246 letters and ".bin".
        const QString name250 = QString(246, u'a') + QStringLiteral(".bin");
        QCOMPARE(CourseUrlParser::sanitizeForFileSystem(name250), name250);
        // The limit is in bytes, not characters: 123 letters of two bytes each and four for ".mp4"
        // make 250, though the name has only 127 characters.
        const QString persian125 = QString(123, QChar(0x062F)) + QStringLiteral(".mp4"); // 250 bytes
        QCOMPARE(CourseUrlParser::sanitizeForFileSystem(persian125), persian125);
    }

    // Cut names that differ only past the cut still name different files, so that a second copy
    // "name (2).ext" gets a file of its own and two subtitle languages do not share one.
    void sanitizeForFileSystem_longNamesDifferingPastTheCutStayApart()
    {
        // The shared start alone is over the limit, so what tells these names apart lies past any
        // cut and has to be carried into the result in some other way.
        const QString head(300, u'a');
        const QStringList names{head + QStringLiteral(".mp4"), head + QStringLiteral(" (2).mp4"),
                                head + QStringLiteral(" (3).mp4"), head + QStringLiteral(".fa.srt"),
                                head + QStringLiteral(".en.srt")};
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QStringList created;
        for (const QString& name : names) {
            const QString safe = CourseUrlParser::sanitizeForFileSystem(name);
            QVERIFY(safe.toUtf8().size() <= 250);
            QFile f(QDir(tmp.path()).filePath(safe));
            // NewOnly refuses a file that exists already, so two names that were cut to the same
            // result fail at this line.
            QVERIFY2(f.open(QIODevice::NewOnly), qPrintable(safe));
            created.append(safe);
        }
        created.sort();
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files, QDir::Name), created);
        // And the rule gives the same name every time.
        QCOMPARE(CourseUrlParser::sanitizeForFileSystem(names[1]), CourseUrlParser::sanitizeForFileSystem(names[1]));
    }

    // A partial file is its target's name followed by ".part"; no sanitised name may be one.
    void sanitizeForFileSystem_neverNamesAnotherFilesPartialFile()
    {
        const QStringList names{QStringLiteral("x.bin"), QStringLiteral("x.bin.part"), QStringLiteral("x.bin.PART"),
                                QStringLiteral("x.bin.part_"), QStringLiteral("x.bin.part.part"),
                                QStringLiteral("x.bin:"), QStringLiteral("x.bin.part "),
                                QString(300, u'x') + QStringLiteral(".bin.part")};
        // Several of these names may give the same target: "x.bin.part" and "x.bin.part_" both end
        // as "x.bin.part_". That is allowed here; only a clash with a partial file is tested.
        QSet<QString> targets;
        for (const QString& name : names)
            targets.insert(CourseUrlParser::sanitizeForFileSystem(name));
        for (const QString& target : targets) {
            // If "x.bin.part" were kept, it would be both a finished file and the partial file of
            // "x.bin", and the two downloads would write over each other. The second check repeats
            // this in capitals for file systems that ignore case.
            QVERIFY2(!targets.contains(target + QStringLiteral(".part")), qPrintable(target));
            QVERIFY2(!targets.contains(target + QStringLiteral(".PART")), qPrintable(target));
        }
    }

    // A part fetched on several connections has a record beside it, named like the part with
    // ".ranges" after it (and ".tmp.ranges" while it is written). No sanitised name, and no
    // partial file of one, may ever be such a record, in any letter case (exFAT and NTFS fold
    // case).
    void sanitizeForFileSystem_neverNamesARecordOfRanges_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("is a record's own name altered?") << QStringLiteral("x.bin.part.ranges");
        QTest::newRow("is a record's name in capitals altered?") << QStringLiteral("x.bin.PART.Ranges");
        QTest::newRow("is a record's temporary name altered?") << QStringLiteral("x.bin.part.tmp.ranges");
        QTest::newRow("is a record's name after trailing white space altered?") << QStringLiteral("x.part.ranges  ");
        QTest::newRow("is a record's name after a reserved character altered?") << QStringLiteral("x:.part.ranges");
        QTest::newRow("is a long record's name altered after its cut?")
            << (QString(300, u'x') + QStringLiteral(".bin.part.ranges"));
        // The ending is reserved only after ".part" or ".part.tmp". An ordinary file that happens
        // to end in ".ranges" keeps its name.
        QTest::newRow("is a plain .ranges file kept as it is?") << QStringLiteral("x.ranges");
    }
    void sanitizeForFileSystem_neverNamesARecordOfRanges()
    {
        QFETCH(QString, name);
        // The neighbours are chosen to collide: a record kept for "x.bin" would be called
        // "x.bin.part.ranges", which is the name of the first row.
        const QStringList others{QStringLiteral("x.bin"), QStringLiteral("x"), QStringLiteral("x.bin.part"),
                                 QStringLiteral("x.bin.tmp"), QString(300, u'x') + QStringLiteral(".bin"), name};
        QSet<QString> targets;
        // Names are compared in lower case, as a file system that folds case would see them.
        for (const QString& other : others)
            targets.insert(CourseUrlParser::sanitizeForFileSystem(other).toLower());
        const QString safe = CourseUrlParser::sanitizeForFileSystem(name).toLower();
        QVERIFY2(!safe.endsWith(QStringLiteral(".part.ranges")), qPrintable(safe));
        QVERIFY2(!safe.endsWith(QStringLiteral(".part.tmp.ranges")), qPrintable(safe));
        for (const QString& target : targets) {
            const QString part = target + QStringLiteral(".part");
            // For each target both possible records are built, the finished one and the temporary
            // one, and neither may be the name of another target.
            for (const QString& record : {part + QStringLiteral(".ranges"), part + QStringLiteral(".tmp.ranges")}) {
                QVERIFY2(!targets.contains(record), qPrintable(record));
                QVERIFY2(record != part, qPrintable(record));
            }
            // No partial file is a record either: a partial file always ends in ".part".
            QVERIFY(part.endsWith(QStringLiteral(".part")));
        }
        if (name == QStringLiteral("x.ranges"))
            QCOMPARE(safe, QStringLiteral("x.ranges"));
    }

    void sanitizedParts_hostileLinkStaysInsideDownloadRoot_data()
    {
        QTest::addColumn<QString>("link");
        // A link of the same folder whose target and partial file are already on disk, or empty.
        QTest::addColumn<QString>("neighbour");
        // The links come from a shared table, so that other tests can use the same rows.
        for (const HostileLink& row : hostileLinks())
            QTest::newRow(row.name) << row.link << row.neighbour;
    }
    void sanitizedParts_hostileLinkStaysInsideDownloadRoot()
    {
        QFETCH(QString, link);
        QFETCH(QString, neighbour);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = QDir::cleanPath(tmp.path());

        // The save path as the store joins it, relative to the download folder.
        const auto savePath = [](const ParsedLink& parsed) {
            QStringList parts;
            const QStringList raw =
                QStringList{parsed.courseName} + parsed.folderSegments + QStringList{parsed.fileName};
            for (const QString& part : raw) {
                const QString safe = CourseUrlParser::sanitizeForFileSystem(part);
                if (!safe.isEmpty())
                    parts.append(safe);
            }
            // A file name that sanitises to nothing is stored as "_", never as its folder.
            if (CourseUrlParser::sanitizeForFileSystem(parsed.fileName).isEmpty())
                parts.append(QStringLiteral("_"));
            return parts.join(u'/');
        };

        const std::optional<ParsedLink> parsed = CourseUrlParser::parse(link);
        QVERIFY2(parsed, "a hostile link still files its node");
        const QString relative = savePath(*parsed);
        // cleanPath() resolves "..", so a path that climbs out shows itself. The slash after the
        // root matters in the check: without it "/tmp/ab" would pass as lying inside "/tmp/a".
        const QString path = QDir::cleanPath(root + u'/' + relative);
        QVERIFY2(path.startsWith(root + u'/'), qPrintable(path));

        // Write the neighbour's target and partial file first, then this link's, as a download
        // would: each of them must end up as a file of its own, holding what was written to it.
        QStringList files;
        if (!neighbour.isEmpty()) {
            const std::optional<ParsedLink> other = CourseUrlParser::parse(neighbour);
            QVERIFY(other);
            files << savePath(*other) << savePath(*other) + QStringLiteral(".part");
        }
        files << relative << relative + QStringLiteral(".part");
        // Each file gets its own relative path as content. If two names led to one file, the later
        // write would replace the earlier text, and the comparison further down would notice.
        for (const QString& file : std::as_const(files)) {
            const QString full = root + u'/' + file;
            QVERIFY2(QDir().mkpath(QFileInfo(full).absolutePath()), qPrintable(full));
            QFile f(full);
            QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
            QVERIFY(f.write(file.toUtf8()) > 0);
        }

        QStringList onDisk;
        // Hidden files are included because a sanitised name may start with a dot, and subfolders
        // because the links have folders of their own.
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString found = it.next();
            QFile f(found);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString relativeFound = QDir(root).relativeFilePath(found);
            // The content must name the place where the file was found. A file opened under a
            // slightly different name, for example one the file system altered, fails here.
            QCOMPARE(QString::fromUtf8(f.readAll()), relativeFound);
            onDisk.append(relativeFound);
        }
        onDisk.sort();
        files.sort();
        // Both lists must agree exactly: a missing entry means that two names fell together, an
        // extra one that something was written elsewhere.
        QCOMPARE(onDisk, files);
    }

    void stripExtension_removesLastExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stripped");

        QTest::newRow("two extensions") << QStringLiteral("lesson.en.srt") << QStringLiteral("lesson.en");
        // The last dot decides, even when it is the first character, so nothing is left of the
        // name.
        QTest::newRow("leading dot only") << QStringLiteral(".hidden") << QString();
        QTest::newRow("no extension") << QStringLiteral("readme") << QStringLiteral("readme");
        QTest::newRow("trailing dot") << QStringLiteral("x.") << QStringLiteral("x");
        QTest::newRow("empty") << QString() << QString();
    }
    void stripExtension_removesLastExtension()
    {
        QFETCH(QString, name);
        QTEST(CourseUrlParser::stripExtension(name), "stripped");
    }

    // One rule for second copies, for the import and for a download whose name was taken.
    void copyName_putsTheNumberBeforeTheExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("copy");

        QTest::newRow("does a video get \" (2)\" before its extension?")
            << QStringLiteral("lesson.mp4") << 2 << QStringLiteral("lesson (2).mp4");
        // Only the last extension moves behind the number: "lesson.fa.srt" splits into "lesson.fa"
        // and ".srt".
        QTest::newRow("does a subtitle keep its language code before the number?")
            << QStringLiteral("lesson.fa.srt") << 3 << QStringLiteral("lesson.fa (3).srt");
        QTest::newRow("does a name without an extension get the number at its end?")
            << QStringLiteral("readme") << 12 << QStringLiteral("readme (12)");
        // Here the extension is a dot with nothing after it, and it is dropped: the result is "x
        // (2)", not "x (2).".
        QTest::newRow("does a bare final dot give way to the number?") << QStringLiteral("x.") << 2
                                                                       << QStringLiteral("x (2)");
        QTest::newRow("does a leading dot stay the extension's?") << QStringLiteral(".hidden") << 2
                                                                  << QStringLiteral(" (2).hidden");
    }
    void copyName_putsTheNumberBeforeTheExtension()
    {
        QFETCH(QString, name);
        QFETCH(int, n);
        QTEST(CourseUrlParser::copyName(name, n), "copy");
    }

    void nodeTypeForFileName_byExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<NodeType>("type");

        // The file name doubles as the name of the row, so a failure shows directly which name was
        // sorted wrongly.
        const auto row = [](const char* name, NodeType type) {
            QTest::newRow(name) << QString::fromUtf8(name) << type;
        };
        row("LESSON.MP4", NodeType::video);
        row("a.mkv", NodeType::video);
        row("a.avi", NodeType::video);
        row("a.Mov", NodeType::video);
        row("a.webm", NodeType::video);
        row("a.flv", NodeType::video);
        row("a.m4v", NodeType::video);
        row("x.ts", NodeType::video);
        // The text after the last dot counts as the extension even when nothing stands before it.
        // "mp4" without a dot has none.
        row(".mp4", NodeType::video);
        row("a.vtt", NodeType::subtitle);
        row("a.fa.SRT", NodeType::subtitle);
        row("a.ass", NodeType::subtitle);
        row("x.sub", NodeType::subtitle);
        row("archive.tar.gz", NodeType::other);
        // A partial file is not a video, although its target is one: the last extension decides.
        row("x.mp4.part", NodeType::other);
        row("readme", NodeType::other);
        row("mp4", NodeType::other);
        row("x.", NodeType::other);
        row("", NodeType::other);
        // The Kelvin sign stands where "mkv" has its k, and the row below has a long s in "srt".
        // Comparing with Unicode folding would take both for known extensions.
        row("a.m\u212Av", NodeType::other);
        row("a.\u017Frt", NodeType::other);
    }
    void nodeTypeForFileName_byExtension()
    {
        QFETCH(QString, name);
        QTEST(CourseUrlParser::nodeTypeForFileName(name), "type");
    }

    void subtitleLanguageCode_beforeSubtitleExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hasCode");
        QTest::addColumn<QString>("code");

        // A null `code` means that no language code is expected. It sets the hasCode column to
        // false and leaves the code column empty.
        const auto row = [](const char* name, const char* code) {
            QTest::newRow(name) << QString::fromUtf8(name) << (code != nullptr) << QString::fromUtf8(code);
        };
        row("lesson.fa.srt", "FA");
        // Codes have two or three letters and are returned in capitals, whatever case the file
        // name uses. "english" in a row below is too long to be one.
        row("lesson.eng.VTT", "ENG");
        row("lesson.Fa.Srt", "FA");
        row("part.1.en.vtt", "EN");
        row(".fa.srt", "FA");
        row("lesson.srt", nullptr);
        row("lesson.english.srt", nullptr);
        // The code is read only before .srt and .vtt. An .ass file counts as a subtitle by type,
        // yet gives no code.
        row("lesson.fa.ass", nullptr);
        row("lesson.f1.srt", nullptr);
        row("lesson.fa.srt.bak", nullptr);
        // The code needs a dot in front of it, so here "fa" is the name of the file itself. In
        // ".fa.srt" the dot is there and the code is found.
        row("fa.srt", nullptr);
        // Like the tag, the extension must stand at the very end; a pattern ending in "$" would
        // let the line break through.
        QTest::newRow("lesson.fa.srt and a line break") << QStringLiteral("lesson.fa.srt\n") << false << QString();
        QTest::newRow("lesson.fa.vtt and CR LF") << QStringLiteral("lesson.fa.vtt\r\n") << false << QString();
        row("lesson.\u212Ao.srt", nullptr);
        row("lesson.f\u017F.srt", nullptr);
        row("lesson.fa.\u017Frt", nullptr);
    }
    void subtitleLanguageCode_beforeSubtitleExtension()
    {
        QFETCH(QString, name);
        QFETCH(bool, hasCode);
        const std::optional<QString> code = CourseUrlParser::subtitleLanguageCode(name);
        // Compares presence first, so that a code missing or found against expectation fails here
        // and the value is looked at only if there is one.
        QCOMPARE(code.has_value(), hasCode);
        if (code)
            QTEST(*code, "code");
    }

    void subtitleBaseName_withoutCodeAndExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("base");

        const auto row = [](const char* name, const char* base) {
            QTest::newRow(name) << QString::fromUtf8(name) << QString::fromUtf8(base);
        };
        row("lesson.fa.srt", "lesson");
        row("part.1.EN.VTT", "part.1");
        // Without a language code nothing is removed, not even the extension. The whole name comes
        // back, in step with the rows where subtitleLanguageCode() finds no code.
        row("lesson.srt", "lesson.srt");
        row("lesson.mp4", "lesson.mp4");
        row("lesson.english.srt", "lesson.english.srt");
        // The code and the extension make up the whole name, so the base is empty. Callers cannot
        // take a non-empty base for granted.
        row(".fa.srt", "");
        QTest::newRow("lesson.fa.srt and a line break") << QStringLiteral("lesson.fa.srt\n")
                                                        << QStringLiteral("lesson.fa.srt\n");
        row("lesson.\u212Ao.srt", "lesson.\u212Ao.srt");
        row("lesson.fa.\u017Frt", "lesson.fa.\u017Frt");
    }
    void subtitleBaseName_withoutCodeAndExtension()
    {
        QFETCH(QString, name);
        QTEST(CourseUrlParser::subtitleBaseName(name), "base");
    }
};

// Runs under a QCoreApplication: the download test needs an event loop for its network traffic,
// but nothing here needs a display.
QTEST_GUILESS_MAIN(TestCourseUrlParser)
#include "tst_course_url_parser.moc"
