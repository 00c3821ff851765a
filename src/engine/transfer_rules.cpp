#include "engine/transfer_rules.h"

#include <QByteArrayList>

namespace transfer_rules {

using Failure = TransferFailure::Kind;

namespace {

// A strong entity tag is quoted; a weak one ("W/...") cannot be used with If-Range.
bool isStrongEtag(const QByteArray& tag)
{
    return tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"');
}

} // namespace

void readHeaderLine(ResponseHead& head, const QByteArray& line)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-range")
        head.contentRange = value;
    else if (name == "content-length")
        head.contentLength = value;
    else if (name == "etag")
        head.etag = value;
    else if (name == "last-modified")
        head.lastModified = value;
    else if (name == "location")
        head.hasLocation = !value.isEmpty();
    else if (name == "accept-ranges")
        head.acceptsRanges = value.trimmed().toLower() == "bytes";
    else if (name == "content-encoding") // repeated: the codings in the order they were applied
        head.contentEncoding += (head.contentEncoding.isEmpty() ? QByteArray() : QByteArray(", ")) + value.toLower();
}

qint64 contentRangeStart(const QByteArray& header)
{
    QByteArray v = header.trimmed();
    if (!v.startsWith("bytes"))
        return -1;
    v = v.mid(5).trimmed();
    const qsizetype dash = v.indexOf('-');
    if (dash <= 0)
        return -1;
    bool ok = false;
    const qint64 start = v.left(dash).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}

qint64 contentRangeTotal(const QByteArray& header)
{
    const qsizetype slash = header.lastIndexOf('/');
    if (slash < 0)
        return -1;
    bool ok = false;
    const qint64 total = header.mid(slash + 1).trimmed().toLongLong(&ok);
    return ok ? total : -1;
}

qint64 totalLength(const ResponseHead& head, qint64 offset)
{
    // "bytes 100-999/1000" gives 1000; a total of "*" falls through to the length.
    if (const qint64 total = contentRangeTotal(head.contentRange); total >= 0)
        return total;
    bool ok = false;
    const qint64 length = head.contentLength.trimmed().toLongLong(&ok);
    if (!ok || length < 0)
        return 0;
    return offset > 0 ? offset + length : length;
}

std::optional<QString> validatorOf(const ResponseHead& head)
{
    if (isStrongEtag(head.etag))
        return QString::fromLatin1(head.etag);
    if (!head.lastModified.isEmpty())
        return QString::fromLatin1(head.lastModified);
    return std::nullopt;
}

bool namesAnotherVersion(const std::optional<QString>& validator, const ResponseHead& head)
{
    if (!validator)
        return false;
    if (validator->startsWith(QLatin1Char('"')))
        return isStrongEtag(head.etag) && QString::fromLatin1(head.etag) != *validator;
    return !head.lastModified.isEmpty() && QString::fromLatin1(head.lastModified) != *validator;
}

bool isSendable(const QString& validator)
{
    for (const QChar c : validator) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0xff)
            return false;
    }
    return !validator.isEmpty();
}

BodyCoding codingOf(const ResponseHead& head)
{
    BodyCoding coding = BodyCoding::identity;
    for (const QByteArray& part : head.contentEncoding.split(',')) {
        const QByteArray name = part.trimmed();
        if (name.isEmpty() || name == "identity")
            continue;
        if (coding != BodyCoding::identity)
            return BodyCoding::unknown; // compressed twice
        if (name == "gzip" || name == "x-gzip")
            coding = BodyCoding::gzip;
        else if (name == "deflate")
            coding = BodyCoding::deflate;
        else
            return BodyCoding::unknown;
    }
    return coding;
}

bool isIntermediate(const ResponseHead& head)
{
    return (head.status >= 100 && head.status < 200) || (head.status >= 300 && head.status < 400 && head.hasLocation);
}

HeadVerdict judgeHead(const ResponseHead& head, qint64 offset, const std::optional<QString>& validator, int restarts)
{
    using Action = HeadVerdict::Action;
    HeadVerdict verdict;
    const int status = head.status;
    // Any other answer is judged here, at its head: its body is never read (it may trickle, or
    // never come), so that the node leaves `downloading` at once and an expired link is
    // reported while the answer is fresh.
    if (status == 416 && offset > 0) {
        const qint64 total = contentRangeTotal(head.contentRange);
        if ((total >= 0 && total < offset) || namesAnotherVersion(validator, head)) {
            // The part is longer than the server's file, or holds another version of it: it can
            // never be finished, so the file starts again from zero.
            if (restarts == 0)
                return {.action = Action::restart, .fromZero = true};
        } else if (total == offset) {
            return {.action = Action::rangeComplete, .total = offset, .validator = validator};
        } else if (total < 0) {
            // HTTP lets a 416 leave out the size. The part may be the whole file (a crash between
            // its last byte and its rename) or not: only the server's last byte can tell.
            return {.action = Action::checkEnd};
        }
    }
    // Only 200 and 206 carry the file. Any other answer, a 204 or 202 too, leaves the part as it
    // is and ends in error.
    if (status != 200 && status != 206)
        return {.action = Action::refuse, .failure = Failure::badStatus};

    // Compressed although every request asks for none: only the file's own bytes are stored.
    if (const BodyCoding coding = codingOf(head); coding != BodyCoding::identity) {
        if (coding == BodyCoding::unknown)
            return {.action = Action::refuse, .failure = Failure::badEncoding};
        if (status == 206) {
            // A range of the compressed bytes cannot be placed in a part of the file's bytes.
            if (offset > 0 && restarts == 0)
                return {.action = Action::restart, .fromZero = true};
            return {.action = Action::refuse, .failure = Failure::badEncoding};
        }
        // The whole file, compressed: undone from zero as it comes; how long it is, no header says.
        return {.action = Action::accept, .fromZero = offset > 0, .validator = validatorOf(head), .decode = coding};
    }

    if (status == 206) {
        const qint64 start = contentRangeStart(head.contentRange);
        const bool otherVersion = offset > 0 && namesAnotherVersion(validator, head);
        if (start != offset || otherVersion) {
            if (start == 0 && offset > 0) {
                // The range was ignored but the answer starts at zero: keep it, drop the old part.
                verdict.fromZero = true;
            } else if (offset > 0 && restarts == 0) {
                // A range elsewhere, or of another version, cannot be placed: start the file
                // again from zero.
                return {.action = Action::restart, .fromZero = true};
            } else {
                return {.action = Action::refuse, .failure = Failure::badRange};
            }
        }
    } else if (offset > 0) {
        // A whole-file answer to a range request: the part starts again from zero.
        verdict.fromZero = true;
    }
    const qint64 from = verdict.fromZero ? 0 : offset;
    verdict.action = Action::accept;
    // A file started from zero takes the version of this answer; a resume keeps the version of
    // its part, or learns one if it had none.
    verdict.validator = (from == 0 || !validator) ? validatorOf(head) : validator;
    verdict.total = totalLength(head, from);
    return verdict;
}

HeadVerdict judgeEndCheck(const ResponseHead& head, qint64 partSize, const std::optional<QString>& validator,
                          int restarts)
{
    using Action = HeadVerdict::Action;
    const qint64 from = partSize - 1;
    if (head.status == 416) {
        // Even the byte before the part's end is refused: the part is longer than the file, of
        // another version, or the server cannot be understood.
        const qint64 total = contentRangeTotal(head.contentRange);
        if (((total >= 0 && total < partSize) || namesAnotherVersion(validator, head)) && restarts == 0)
            return {.action = Action::restart, .fromZero = true};
        return {.action = Action::refuse, .failure = Failure::badStatus};
    }
    HeadVerdict verdict = judgeHead(head, from, validator, restarts);
    if (verdict.action != Action::accept)
        return verdict;
    if (head.status == 200) {
        // The whole file: it replaces the part (also a part of one byte, asked for from zero).
        verdict.fromZero = true;
    } else if (!verdict.fromZero) {
        verdict.overlap = 1;
    }
    return verdict;
}

} // namespace transfer_rules
