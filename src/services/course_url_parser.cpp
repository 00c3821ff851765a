#include "services/course_url_parser.h"

#include "utils/segment_record.h"

#include "services/course_site.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>

namespace {

const QString normalFileCourseName = QStringLiteral("download-folder");

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isPercentEscapeAt(QStringView text, qsizetype i)
{
    const auto hexAt = [&](qsizetype j) { return text[j].unicode() < 0x80 && isHexDigit(char(text[j].unicode())); };
    return i + 2 < text.size() && hexAt(i + 1) && hexAt(i + 2);
}

// QUrl's tolerant mode re-encodes every "%" of a link as soon as one of them is not followed by
// two hex digits, which would undo the link's real escapes. Encoding only the stray ones keeps the
// others meaning what they say.
QString escapeStrayPercents(const QString& text)
{
    if (!text.contains(u'%'))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && !isPercentEscapeAt(text, i))
            out += QStringLiteral("%25");
        else
            out += text[i];
    }
    return out;
}

const QString partialFileSuffix = QStringLiteral(".part");

// An extension longer than this is taken for part of the name when a long name is cut.
constexpr qsizetype kMaxKeptExtensionBytes = 32;
// "~" and 16 hex digits of the full name's hash.
constexpr qsizetype kCutTagLength = 17;

qsizetype utf8Length(char32_t codePoint)
{
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// The longest start of `text` of at most `maxBytes` bytes of UTF-8 that ends between two
// characters as a reader sees them (a letter keeps its marks), or between two code points when
// even the first such character is longer.
QString utf8Prefix(const QString& text, qsizetype maxBytes)
{
    qsizetype end = 0;
    qsizetype bytes = 0;
    while (end < text.size()) {
        const bool pair = text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
        const char32_t codePoint = pair ? QChar::surrogateToUcs4(text[end], text[end + 1]) : text[end].unicode();
        bytes += utf8Length(codePoint);
        if (bytes > maxBytes)
            break;
        end += pair ? 2 : 1;
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary()) {
        const qsizetype previous = graphemes.toPreviousBoundary();
        if (previous > 0)
            end = previous;
    }
    return text.left(end);
}

// A name longer than CourseUrlParser::maxNameBytes is cut, and its extension kept. The cut
// name carries a short hash of the whole name before the extension: names that differ only past
// the cut ("… (2).mp4", "….fa.srt" and "….en.srt") still name different files, and the rule
// gives the same name every time, so that save paths and duplicate checks agree.
QString fitToNameLength(const QString& name)
{
    // A UTF-16 unit takes at most three bytes of UTF-8: most names need no encoding to tell.
    if (name.size() * 3 <= CourseUrlParser::maxNameBytes)
        return name;
    const QByteArray utf8 = name.toUtf8();
    if (utf8.size() <= CourseUrlParser::maxNameBytes)
        return name;

    const qsizetype dot = name.lastIndexOf(u'.');
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (extension.toUtf8().size() > kMaxKeptExtensionBytes)
        extension.clear();
    const QString tag =
        u'~' + QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex().left(16));
    Q_ASSERT(tag.size() == kCutTagLength);

    const qsizetype headBytes = CourseUrlParser::maxNameBytes - kCutTagLength - extension.toUtf8().size();
    QString head = utf8Prefix(name.left(name.size() - extension.size()), headBytes);
    while (!head.isEmpty() && head.back().isSpace())
        head.chop(1);
    return head + tag + extension;
}

// `text` as a pattern that matches it in any ASCII letter case and in nothing else. The
// case-insensitive option would fold Unicode look-alikes too: the long s (U+017F) would match
// "s" and the Kelvin sign (U+212A) "k".
QString asciiCaseless(QStringView text)
{
    QString pattern;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z')) {
            const QChar lower(char16_t(u | 0x20));
            const QChar upper(char16_t(u & ~0x20));
            pattern += u'[' + QString(upper) + QString(lower) + u']';
        } else {
            pattern += QRegularExpression::escape(QString(c));
        }
    }
    return pattern;
}

QString caselessSiteTag()
{
    return asciiCaseless(CourseSite::tag);
}

// `a` and `b` equal when ASCII letters are compared without their case; nothing else is folded.
bool equalsAsciiCaseless(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= u'A' && x <= u'Z')
            x |= 0x20;
        if (y >= u'A' && y <= u'Z')
            y |= 0x20;
        if (x != y)
            return false;
    }
    return true;
}

// Whether a course folder pattern can match `segment` at all: it ends in "-" and the tag. Most
// segments fail here, without the pattern's cost.
bool mayBeCourseFolder(QStringView segment)
{
    const qsizetype tail = CourseSite::tag.size() + 1;
    return segment.size() > tail && segment[segment.size() - tail] == u'-'
           && equalsAsciiCaseless(segment.last(CourseSite::tag.size()), CourseSite::tag);
}

// The length of the link start ("http://" or "https://", ASCII letters in any case) at `i` of
// `line`, or 0.
qsizetype linkStartAt(QStringView line, qsizetype i)
{
    static constexpr QStringView http = u"http";
    // Most characters are no "h": the cheap test first.
    if ((line[i].unicode() | 0x20) != u'h' || i + 7 > line.size() || !equalsAsciiCaseless(line.sliced(i, 4), http))
        return 0;
    qsizetype j = i + 4;
    if (line[j] == u's' || line[j] == u'S')
        ++j;
    if (j + 3 > line.size() || line.sliced(j, 3) != u"://")
        return 0;
    return j + 3 - i;
}

// Where the next link start at or after `from` lies in `text` before `end`, or -1.
qsizetype nextLinkStart(QStringView text, qsizetype from, qsizetype end)
{
    for (qsizetype i = from; i < end; ++i) {
        if (linkStartAt(text.first(end), i) > 0)
            return i;
    }
    return -1;
}

} // namespace

// Built from the constant itself, not from another static, so that it is right whenever it is read.
const QString CourseUrlParser::siteTag = CourseSite::tag.toString();

const QRegularExpression& CourseUrlParser::_courseFolderPattern()
{
    // Same language as ^\d+(?:[^/]*-)+TAG$ ("digits, then anything ending in '-', then the tag"),
    // written without the nested repetition, which backtracks exponentially on long runs of "-".
    // \z, not $: "$" also matches before a final line break.
    static const QRegularExpression pattern(QStringLiteral("^\\d+[^/]*-%1\\z").arg(caselessSiteTag()));
    return pattern;
}

const QRegularExpression& CourseUrlParser::_threePartCoursePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\d+-(.+)-(\\d+)-%1\\z").arg(caselessSiteTag()));
    return pattern;
}

const QRegularExpression& CourseUrlParser::_subtitleLangPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\.([a-zA-Z]{2,3})\\.(%1|%2)\\z").arg(asciiCaseless(u"vtt"), asciiCaseless(u"srt")));
    return pattern;
}

QStringList CourseUrlParser::extractUrls(const QString& text)
{
    QStringList links;
    LinkScanner scanner(text);
    while (std::optional<QString> link = scanner.next())
        links.append(std::move(*link));
    return links;
}

std::optional<QString> CourseUrlParser::LinkScanner::next()
{
    // Cut by hand rather than with patterns: a batch of links can be megabytes long.
    const QStringView text(_text);
    for (;;) {
        if (_linkStart >= 0) {
            // A link runs from its start to the next start on its line, or to the line's end.
            const qsizetype start = _linkStart;
            const qsizetype following = nextLinkStart(text, start + linkStartAt(text.first(_lineEnd), start), _lineEnd);
            const qsizetype end = following < 0 ? _lineEnd : following;
            _linkStart = following;
            const QStringView link = text.sliced(start, end - start).trimmed();
            if (!link.isEmpty())
                return link.toString();
            continue;
        }
        if (_nextLine > text.size())
            return std::nullopt;
        // The next line: it ends at CR LF, CR or LF (the pair is one break).
        qsizetype lineStart = _nextLine;
        qsizetype lineEnd = lineStart;
        while (lineEnd < text.size() && text[lineEnd] != u'\n' && text[lineEnd] != u'\r')
            ++lineEnd;
        const bool crlf = lineEnd + 1 < text.size() && text[lineEnd] == u'\r' && text[lineEnd + 1] == u'\n';
        _nextLine = lineEnd + (crlf ? 2 : 1);
        while (lineStart < lineEnd && text[lineStart].isSpace())
            ++lineStart;
        while (lineEnd > lineStart && text[lineEnd - 1].isSpace())
            --lineEnd;
        _lineEnd = lineEnd;
        _linkStart = nextLinkStart(text, lineStart, lineEnd);
    }
}

QUrl CourseUrlParser::urlFromLink(const QString& link)
{
    // Tolerant: spaces and non-ASCII letters inside a link are encoded rather than rejected.
    return QUrl(escapeStrayPercents(link.trimmed()), QUrl::TolerantMode);
}

std::optional<ParsedLink> CourseUrlParser::parse(const QString& text)
{
    const QString trimmed = text.trimmed();
    const QUrl uri = urlFromLink(trimmed);
    if (!uri.isValid())
        return std::nullopt;

    // Split the encoded path first, so that an encoded "/" stays inside its segment, then decode
    // each segment once (as QUrl decodes) and once more through _safeDecode.
    QStringList segments;
    const QStringList encodedSegments = uri.path(QUrl::FullyEncoded).split(u'/');
    for (const QString& encoded : encodedSegments) {
        const QString segment = _safeDecode(QUrl::fromPercentEncoding(encoded.toUtf8()));
        if (!segment.isEmpty())
            segments.append(segment);
    }
    if (segments.isEmpty())
        return std::nullopt;

    qsizetype courseIndex = -1;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (mayBeCourseFolder(segments[i]) && _courseFolderPattern().match(segments[i]).hasMatch()) {
            courseIndex = i;
            break;
        }
    }

    if (courseIndex >= 0 && courseIndex < segments.size() - 1) {
        return ParsedLink{
            .courseName = segments[courseIndex],
            .folderSegments = segments.mid(courseIndex + 1, segments.size() - courseIndex - 2),
            .fileName = segments.last(),
            .url = trimmed,
            .isNormalFile = false,
        };
    }

    const QString domain = _displayDomain(uri.host().toLower());
    if (domain.isEmpty())
        return std::nullopt;
    return ParsedLink{
        .courseName = normalFileCourseName,
        .folderSegments = QStringList{domain},
        .fileName = segments.last(),
        .url = trimmed,
        .isNormalFile = true,
    };
}

QString CourseUrlParser::_displayDomain(const QString& host)
{
    // An address is one name: "127.0.0.1" has no first label to drop.
    if (!host.isEmpty() && QHostAddress().setAddress(host))
        return host;
    const QStringList pieces = host.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() < 3)
        return host;
    return pieces.mid(1).join(u'.');
}

QString CourseUrlParser::_safeDecode(const QString& segment)
{
    if (!segment.contains(u'%'))
        return segment;

    const QByteArray raw = segment.toUtf8();
    // A string that UTF-8 cannot carry unchanged (a lone surrogate) is left alone.
    if (QString::fromUtf8(raw) != segment)
        return segment;

    // "%" and hex digits are ASCII, and UTF-8 never uses ASCII bytes inside a multi-byte
    // character, so scanning the bytes is safe.
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        if (i + 2 >= raw.size() || !isHexDigit(raw[i + 1]) || !isHexDigit(raw[i + 2]))
            return segment;
        bytes.append(char(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
        i += 2;
    }

    // Keep a leading byte order mark as a character: it was part of the name.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return segment;
    return decoded;
}

QString CourseUrlParser::generateUniqueCourseName(const QString& name,
                                                  const std::function<bool(const QString&)>& nameTaken)
{
    const QRegularExpressionMatch threePart = _threePartCoursePattern().match(name);
    const QString tag = CourseSite::tag.toString();
    for (qint64 n = 2;; ++n) {
        const QString candidate = threePart.hasMatch()
            ? threePart.captured(1) + u'-' + QString::number(n) + u'-' + threePart.captured(2) + u'-' + tag
            : name + u'-' + QString::number(n);
        if (!nameTaken(candidate))
            return candidate;
    }
}

QString CourseUrlParser::sanitizeForFileSystem(const QString& name)
{
    static constexpr QStringView forbidden = u"\\/:*?\"<>|";
    QString result = name;
    for (QChar& c : result) {
        if (forbidden.contains(c))
            c = u'_';
    }
    result = result.trimmed();
    // After the trim, so that line breaks and tabs at the ends still go rather than turn into
    // "_". A NUL would cut the path short when the file is opened, so that a subtitle named
    // "lesson1.mp4<NUL>.fa.srt" would overwrite its video.
    for (QChar& c : result) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u'_';
    }
    // "." and ".." (and longer runs of dots, which Windows folds into them) would leave the folder
    // the name is joined to.
    const bool onlyDots =
        !result.isEmpty() && std::all_of(result.cbegin(), result.cend(), [](QChar c) { return c == u'.'; });
    if (onlyDots)
        result.fill(u'_');
    // A target named like another target's partial file would resume from, or be spliced into,
    // that download's bytes. Every partial file ends in ".part" and now no target does.
    // Likewise the record of a part fetched on several connections ("x.part.ranges", written as
    // "x.part.tmp.ranges"): no target is ever named like one.
    if (result.endsWith(partialFileSuffix, Qt::CaseInsensitive) ||
        result.endsWith(partialFileSuffix + QString::fromUtf16(segmentRecordSuffix), Qt::CaseInsensitive) ||
        result.endsWith(partialFileSuffix + QString::fromUtf16(segmentRecordTempSuffix), Qt::CaseInsensitive))
        result += u'_';
    // Last: the cut keeps the extension, so a ".part_" stays at the end of a long name.
    return fitToNameLength(result);
}

QString CourseUrlParser::copyName(const QString& name, qint64 n)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
    QString copy = stripExtension(name) + QStringLiteral(" (") + QString::number(n) + u')';
    if (!extension.isEmpty())
        copy += u'.' + extension;
    return copy;
}

QString CourseUrlParser::stripExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name : name.left(dot);
}

NodeType CourseUrlParser::nodeTypeForFileName(const QString& name)
{
    static constexpr std::array<QStringView, 8> videoExtensions{u"mp4", u"mkv", u"avi", u"mov",
                                                                 u"webm", u"flv", u"m4v", u"ts"};
    static constexpr std::array<QStringView, 4> subtitleExtensions{u"vtt", u"srt", u"ass", u"sub"};

    const qsizetype dot = name.lastIndexOf(u'.');
    // ASCII letters only: a full case fold would take the Kelvin sign for "k".
    const QStringView extension = dot < 0 ? QStringView() : QStringView(name).sliced(dot + 1);
    if (extension.isEmpty())
        return NodeType::other;
    const auto is = [extension](QStringView known) { return equalsAsciiCaseless(extension, known); };
    if (std::any_of(videoExtensions.begin(), videoExtensions.end(), is))
        return NodeType::video;
    if (std::any_of(subtitleExtensions.begin(), subtitleExtensions.end(), is))
        return NodeType::subtitle;
    return NodeType::other;
}

std::optional<QString> CourseUrlParser::subtitleLanguageCode(const QString& name)
{
    const QRegularExpressionMatch match = _subtitleLangPattern().match(name);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toUpper();
}

QString CourseUrlParser::subtitleBaseName(const QString& name)
{
    const QRegularExpressionMatch match = _subtitleLangPattern().match(name);
    return match.hasMatch() ? name.left(match.capturedStart()) : name;
}
