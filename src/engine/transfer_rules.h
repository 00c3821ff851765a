#pragma once

#include <QByteArray>
#include <QString>

#include "engine/transfer_failure.h"

#include <optional>

// The rules of one file's transfer, apart from how its bytes travel: what a request asks for,
// and how the head of an answer is judged against the partial file it continues (what a failed
// transfer means is TransferFailure's). Plain functions of their arguments, used on the transfer
// thread and the window's thread alike.
namespace transfer_rules {

// How an answer's body is compressed (its Content-Encoding), although every request asks for
// none. gzip and deflate can be undone as the body arrives.
enum class BodyCoding { identity, gzip, deflate, unknown };

// The headers of an answer that the rules read; names are matched without regard to case.
struct ResponseHead
{
    int status = 0;
    QByteArray contentRange;
    QByteArray contentLength;
    QByteArray etag;
    QByteArray lastModified;
    bool hasLocation = false;
    bool acceptsRanges = false; // "Accept-Ranges: bytes"
    QByteArray contentEncoding; // lower case, as sent
};

// Records one header line ("Name: value") of an answer into `head`.
void readHeaderLine(ResponseHead& head, const QByteArray& line);

// "bytes 100-199/1000" -> 100; "bytes */1000" or garbage -> -1.
qint64 contentRangeStart(const QByteArray& header);
// The total of a Content-Range header ("bytes x-y/N" or "bytes */N"); -1 when not a number.
qint64 contentRangeTotal(const QByteArray& header);
// The size of the whole file by an answer to a request from `offset`; 0 when unknown.
qint64 totalLength(const ResponseHead& head, qint64 offset);

// What names the version of the file an answer carries, for a later If-Range: its strong ETag,
// else its Last-Modified date; none when it gives neither.
std::optional<QString> validatorOf(const ResponseHead& head);
// True when the answer names another version than `validator`, comparing like with like. A
// server that ignores If-Range gives itself away this way.
bool namesAnotherVersion(const std::optional<QString>& validator, const ResponseHead& head);
// A validator may come from the queue file: only printable Latin-1 text goes into a header.
bool isSendable(const QString& validator);

// The coding of an answer's body by its Content-Encoding; "identity" is none, and more than one
// coding is one the engine does not undo.
BodyCoding codingOf(const ResponseHead& head);

// Whether a head is that of an intermediate answer that is followed (a redirect) or skipped
// (an interim 1xx): the final answer comes later.
bool isIntermediate(const ResponseHead& head);

// What to do with the final answer to a request from `offset` of a part that holds the version
// named by `validator`. `restarts`: how often this transfer already started again from zero.
struct HeadVerdict
{
    enum class Action {
        accept,        // write the body from `offset` on (zero when `fromZero`)
        restart,       // the part is emptied and the file asked for again from zero
        rangeComplete, // the part already holds the whole file
        refuse,        // `failure` says why
        checkEnd,      // a 416 that names no size: the part may be the whole file; the byte before
                       // its end is asked for again (judgeEndCheck judges that answer)
    };
    Action action = Action::refuse;
    TransferFailure::Kind failure = TransferFailure::Kind::none;
    bool fromZero = false;                // the part is emptied first (accept and restart)
    qint64 total = 0;                     // the whole file's size, 0 when unknown
    std::optional<QString> validator;     // the part's version once the body is written
    // accept: the body comes compressed this way and is undone as it is written; it starts at
    // zero and its length is unknown.
    BodyCoding decode = BodyCoding::identity;
    // accept: the body's first bytes repeat the part's last ones. They are compared, not written:
    // another byte there means that the part holds another version.
    qint64 overlap = 0;
};
HeadVerdict judgeHead(const ResponseHead& head, qint64 offset, const std::optional<QString>& validator,
                      int restarts);
// The answer to the request that checkEnd asked for: a range from one byte before the end of a
// part of `partSize` bytes. A 416 now ends the file in error: the server will not say what the
// part is.
HeadVerdict judgeEndCheck(const ResponseHead& head, qint64 partSize, const std::optional<QString>& validator,
                          int restarts);

} // namespace transfer_rules
