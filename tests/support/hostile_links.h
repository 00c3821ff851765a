#pragma once

#include "services/course_url_parser.h"

#include <QList>
#include <QString>

// Links crafted to lead a file out of the download folder, to cut or bend its path, or to make
// it collide with another file. Shared by the parser's and the store's tests, so that every name
// rule is checked both as a string and end to end.
struct HostileLink
{
    const char* name;
    QString link;
    // A link of the same folder whose files are already on disk, or empty.
    QString neighbour;
};

inline QList<HostileLink> hostileLinks()
{
    // The texts write the site tag as TAG.
    const auto t = [](const QString& text) { return QString(text).replace(QStringLiteral("TAG"), CourseUrlParser::siteTag); };
    QList<HostileLink> rows;
    const auto row = [&](const char* name, const char* link, const char* neighbour = "") {
        rows.append({name, t(QString::fromUtf8(link)), t(QString::fromUtf8(neighbour))});
    };
    row("dot-dot file", "http://a.b.c/..");
    row("encoded dot-dot file", "http://a.b.c/%2e%2e");
    row("double-encoded dot-dot file", "http://a.b.c/%252e%252e");
    row("dot file", "http://a.b.c/.");
    row("dot-dot, encoded slash, dot-dot", "http://a.b.c/..%2f..");
    row("dot-dot, backslash, dot-dot", "http://a.b.c/..\\..");
    row("encoded backslashes", "http://a.b.c/1-TAG/..%5C..%5Cx.mp4");
    row("dot-dot folders after the course", "http://a.b.c/1-TAG/../../../x.mp4");
    row("dot-dot file after the course", "http://a.b.c/1-TAG/../..");
    row("encoded dot-dot folders after the course", "http://a.b.c/1-TAG/%2e%2e/%252E%252E/x.mp4");
    row("dot-dot inside white space", "http://a.b.c/1-TAG/%20..%20/x.mp4");
    row("encoded path in one segment", "http://a.b.c/1-TAG/%2e%2e%2f%2e%2e%2fetc%2fpasswd");
    row("leading encoded slash", "http://a.b.c/1-TAG/%2Fetc/passwd");
    row("host ending in a dot, dot-dot file", "http://a.b./%2e%2e");
    row("three dots", "http://a.b.c/1-TAG/.../x.mp4");
    row("NUL cuts a subtitle down to its video", "http://a.b.c/1-TAG/s1/lesson1.mp4%00.fa.srt",
        "http://a.b.c/1-TAG/s1/lesson1.mp4");
    row("double-encoded NUL", "http://a.b.c/1-TAG/s1/lesson1.mp4%2500.fa.srt", "http://a.b.c/1-TAG/s1/lesson1.mp4");
    row("NUL in a folder", "http://a.b.c/1-TAG/s1%00x/lesson1.mp4", "http://a.b.c/1-TAG/s1/lesson1.mp4");
    row("NUL in the course name", "http://a.b.c/1-a%00b-TAG/lesson1.mp4");
    row("line break, tab and DEL", "http://a.b.c/1-TAG/a%0Ab%09/x%7F%0D.mp4");
    row("line break after the site tag", "http://a.b.c/1-TAG%0A/x.mp4", "http://a.b.c/1-TAG/x.mp4");
    row("file named like a neighbour's partial file", "http://a.b.c/1-TAG/x.bin.part", "http://a.b.c/1-TAG/x.bin");
    row("partial-file name in capitals", "http://a.b.c/1-TAG/x.bin.PART", "http://a.b.c/1-TAG/x.bin");
    row("normal file named like a partial file", "http://a.b.c/x.bin.part", "http://a.b.c/x.bin");
    row("blank file name", "http://a.b.c/1-TAG/s1/%20", "http://a.b.c/1-TAG/s1/a.mp4");
    // 130 encoded Persian letters: 260 bytes once decoded.
    const QString persian = QStringLiteral("%D8%AF").repeated(130);
    const QString base = t(QStringLiteral("http://a.b.c/1-TAG/"));
    rows.append({"252-byte file name", base + QString(248, u'a') + QStringLiteral(".bin"), {}});
    rows.append({"130 Persian letters", base + persian + QStringLiteral(".mp4"), {}});
    rows.append({"long folder name", base + persian + QStringLiteral("/x.mp4"), {}});
    rows.append({"long course name", QStringLiteral("http://a.b.c/1-") + persian + t(QStringLiteral("-TAG/x.mp4")), {}});
    return rows;
}
