#pragma once

#include "models/download_status.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

// One course link split into the parts that decide where its file goes. Created by
// CourseUrlParser::parse and copied, never changed, by everyone after it.
struct ParsedLink
{
    // The course folder segment as decoded from the link, or "download-folder" for a normal file.
    QString courseName;
    // The decoded segments between the course segment and the file name; for a normal file only
    // the display domain of the link's host.
    QStringList folderSegments;
    // The decoded last non-empty path segment.
    QString fileName;
    // The link text with surrounding white space removed, neither re-encoded nor normalised; the
    // identity of a link.
    QString url;
    // True for a link outside any course folder.
    bool isNormalFile = false;
};

// Finding course links in copied text, splitting them, and the naming rules for courses, files
// and subtitles. Only static operations; the sole shared data are three patterns built on first use.
class CourseUrlParser
{
public:
    CourseUrlParser() = delete;

    // The course site's domain in capital letters.
    static const QString siteTag;

    // The link strings in `text`, in order of appearance, line by line; every match of https?://
    // (any ASCII letter case) starts a link that runs to the next match or the line's end.
    static QStringList extractUrls(const QString& text);

    // The same links one at a time, for texts too long to cut in one go: each call looks no
    // further than the next link.
    class LinkScanner
    {
    public:
        explicit LinkScanner(QString text) : _text(std::move(text)) {}
        // The next link, or nothing after the last.
        std::optional<QString> next();

    private:
        QString _text;
        // The line being cut (white space at its ends left out), where its next link starts
        // (-1: no more in it), and where the line after it starts.
        qsizetype _lineEnd = 0;
        qsizetype _linkStart = -1;
        qsizetype _nextLine = 0;
    };

    // Splits one link into course, folders and file; nothing when it is no usable link.
    static std::optional<ParsedLink> parse(const QString& text);

    // The URL a link's text stands for: the one `parse` splits and the one a download requests,
    // so that the file asked for is the file the names came from. The text's own escapes are kept;
    // a "%" that starts no escape, spaces and non-ASCII letters are percent-encoded. Invalid when
    // the text is no URL.
    static QUrl urlFromLink(const QString& link);

    // The first free name for a second copy of course `name`; `nameTaken` decides what is free.
    static QString generateUniqueCourseName(const QString& name,
                                            const std::function<bool(const QString&)>& nameTaken);

    // `name` made safe as one file or folder name: the nine reserved characters (backslash and
    // / : * ? " < > |) and the control characters become "_", white space at the ends goes, a name
    // of dots only becomes underscores, a name ending in ".part" (any letter case) gets a "_" after
    // it so that it never names another file's partial file (and so does one ending in ".part.ranges"
    // or ".part.tmp.ranges", so that it never names a partial file's record), and a name longer than maxNameBytes
    // is cut so that it and its ".part" companion fit in 255 bytes.
    static QString sanitizeForFileSystem(const QString& name);

    // Longest result of sanitizeForFileSystem, in bytes of UTF-8.
    static constexpr qsizetype maxNameBytes = 250;

    // `name` without its last "." and what follows.
    static QString stripExtension(const QString& name);

    // The name of the `n`-th copy of a file named `name` (n >= 2), as second copies are named:
    // " (n)" before the extension ("lesson.mp4" -> "lesson (2).mp4"), or in place of a bare
    // final "." or at the end of a name without one.
    static QString copyName(const QString& name, qint64 n);

    // video, subtitle or other by the extension; never folder.
    static NodeType nodeTypeForFileName(const QString& name);

    // The language code of a subtitle name like "lesson.fa.srt" in capitals ("FA").
    static std::optional<QString> subtitleLanguageCode(const QString& name);

    // A subtitle name without its language code and extension ("lesson.fa.srt" -> "lesson");
    // other names unchanged.
    static QString subtitleBaseName(const QString& name);

private:
    friend class TestCourseUrlParser;

    static QString _displayDomain(const QString& host);
    static QString _safeDecode(const QString& segment);

    static const QRegularExpression& _courseFolderPattern();
    static const QRegularExpression& _threePartCoursePattern();
    static const QRegularExpression& _subtitleLangPattern();
};
