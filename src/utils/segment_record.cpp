/*
 * Stores the ranges of a partial file as lines of text closed by a checksum, and reads them back.
 * The writer builds the body, hashes it, writes a temporary file and renames it over the old
 * record. The reader checks size, ending and checksum before it parses a line, then checks the
 * values themselves. Both sides must agree on the exact bytes hashed, so a change to the format
 * has to be made in both.
 */
#include "utils/segment_record.h"

#include <QFile>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line; a record of another format is unreadable.
constexpr char kMagic[] = "velmora-ranges 1";
// A record is small: a few dozen ranges at most. Anything much larger is not one.
constexpr qint64 kMaxRecordBytes = 1024 * 1024;

// write() may take only part of the data, so the loop goes on from where it stopped. On a failed
// write errno is left for the caller.
bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool syncFd(int fd)
{
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// The folder whose entry a rename changes: "." for a bare name, "/" for "/x", "/a" for "/a/x".
QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The body's check: FNV-1a, 64 bits, over every byte before the "end" line.
quint64 checksum(const QByteArray& body)
{
    // Records on disk were hashed with this start value and multiplier; changing either makes them
    // unreadable.
    quint64 h = 1469598103934665603ull;
    for (const char c : body) {
        // char may be signed: without the cast, a byte from 0x80 up would be sign-extended and
        // flip the upper bits as well.
        h ^= quint8(c);
        h *= 1099511628211ull;
    }
    return h;
}

bool readNumber(const QByteArray& text, qint64& out)
{
    bool ok = false;
    out = text.toLongLong(&ok);
    return ok && out >= 0;
}

} // namespace

// A plain sum is right only while the ranges do not overlap: [0, 100) and [200, 250) give 150.
qint64 SegmentRecord::recordedBytes() const
{
    qint64 sum = 0;
    for (const auto& [begin, end] : ranges)
        sum += end - begin;
    return sum;
}

// `out` is assigned only after the whole record has passed, so on any other result the caller's
// value is unchanged.
SegmentRecordState readSegmentRecord(const QByteArray& path, SegmentRecord& out)
{
    QFile file(QFile::decodeName(path));
    if (!file.exists())
        return SegmentRecordState::absent;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
        return SegmentRecordState::unreadable;
    const QByteArray data = file.readAll();
    // The body, then "end <checksum>\n".
    const qsizetype endLine = data.lastIndexOf("\nend ");
    // A record cut off while being written lacks its last newline or the "end" line.
    if (endLine < 0 || !data.endsWith('\n'))
        return SegmentRecordState::unreadable;
    // Keeps the newline before "end", which the writer hashed too. The 5 below skips that newline
    // and "end ".
    const QByteArray body = data.left(endLine + 1);
    bool ok = false;
    const quint64 sum = data.mid(endLine + 5).trimmed().toULongLong(&ok, 16);
    if (!ok || sum != checksum(body))
        return SegmentRecordState::unreadable;

    SegmentRecord record;
    const QList<QByteArray> lines = body.split('\n');
    if (lines.isEmpty() || lines.first() != kMagic)
        return SegmentRecordState::unreadable;
    bool haveTotal = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        // The body ends in a newline, so split() yields an empty last line.
        if (line.isEmpty())
            continue;
        const QList<QByteArray> words = line.split(' ');
        if (words.first() == "total" && words.size() == 2) {
            if (!readNumber(words.at(1), record.total) || record.total <= 0)
                return SegmentRecordState::unreadable;
            haveTotal = true;
        } else if (words.first() == "validator" && words.size() == 2) {
            record.validator = QString::fromLatin1(QByteArray::fromHex(words.at(1)));
        } else if (words.first() == "range" && words.size() == 3) {
            qint64 begin = 0;
            qint64 end = 0;
            if (!readNumber(words.at(1), begin) || !readNumber(words.at(2), end) || end <= begin)
                return SegmentRecordState::unreadable;
            // Touching ranges are refused as well: after [0, 100) a begin of 100 fails and 101
            // passes. Whoever fills a record must merge neighbours first, or it cannot be read
            // back.
            if (!record.ranges.empty() && begin <= record.ranges.back().second)
                return SegmentRecordState::unreadable;
            record.ranges.emplace_back(begin, end);
        } else {
            return SegmentRecordState::unreadable;
        }
    }
    // The ranges are in order by now, so checking the last end against the total covers them all.
    if (!haveTotal || record.validator.isEmpty() ||
        (!record.ranges.empty() && record.ranges.back().second > record.total))
        return SegmentRecordState::unreadable;
    out = std::move(record);
    return SegmentRecordState::read;
}

std::optional<qint64> recordedBytesBeside(const QString& partPath)
{
    SegmentRecord record;
    if (readSegmentRecord(QFile::encodeName(segmentRecordPathFor(partPath)), record) != SegmentRecordState::read)
        return std::nullopt;
    return record.recordedBytes();
}

bool writeSegmentRecord(const QByteArray& path, const SegmentRecord& record, bool sync)
{
    QByteArray body = kMagic;
    body += "\ntotal " + QByteArray::number(record.total) + '\n';
    // Hex keeps spaces and line breaks in the validator from splitting its line. An empty
    // validator would be refused on reading.
    body += "validator " + record.validator.toLatin1().toHex() + '\n';
    for (const auto& [begin, end] : record.ranges)
        body += "range " + QByteArray::number(begin) + ' ' + QByteArray::number(end) + '\n';
    const QByteArray data = body + "end " + QByteArray::number(checksum(body), 16) + '\n';

    // "x.part.ranges" is written as "x.part.tmp.ranges", then renamed.
    const QByteArray suffix = ".ranges";
    // Cuts by length without looking, so `path` must end in ".ranges". The name has to match the
    // one deleteSegmentRecordBeside() removes.
    const QByteArray temp = path.left(path.size() - suffix.size()) + ".tmp.ranges";
    int fd = -1;
    do {
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // The data is synced before the rename; otherwise a crash could leave the final name on a file
    // whose bytes never reached the disk.
    bool ok = writeAll(fd, data) && (!sync || syncFd(fd));
    const int savedErrno = errno;
    ok = ::close(fd) == 0 && ok;
    // After a failed write the rename is not tried, so the old record stays in place.
    if (!ok || std::rename(temp.constData(), path.constData()) != 0) {
        const int failure = ok ? errno : savedErrno;
        ::unlink(temp.constData());
        // unlink() may have changed errno, so the cause is put back last.
        errno = failure;
        return false;
    }
    if (sync) {
        // The new name is an entry in the folder, which needs a sync of its own to outlast a
        // crash.
        const int dir = ::open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir); // best effort: not every file system syncs a folder
            ::close(dir);
        }
    }
    return true;
}

void deleteSegmentRecordBeside(const QString& partPath)
{
    const QString record = segmentRecordPathFor(partPath);
    for (const QString& path : {record, partPath + QString::fromUtf16(segmentRecordTempSuffix)}) {
        const QByteArray encoded = QFile::encodeName(path);
        struct stat info {};
        // lstat() does not follow links, so a link or a folder with this name is left alone.
        if (::lstat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode))
            ::unlink(encoded.constData());
    }
}
