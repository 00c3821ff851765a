#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The record beside a partial file fetched on several connections at once: which byte ranges of
// the part are on disk, of which version of the file (its validator) and of what total size.
// Such a part has holes, so its size says nothing; only the ranges the record lists count. The
// record is replaced atomically (written to a temporary name, synced, renamed over the old one,
// its folder synced) and only ever lists data that was synced before it was written.
//
// Its name is the part's name followed by segmentRecordSuffix ("lesson.mp4.part.ranges"); while
// it is written, the part's name followed by segmentRecordTempSuffix. Imported names never end
// in either (CourseUrlParser::sanitizeForFileSystem alters a name ending in ".part.ranges" or
// ".part.tmp.ranges"), so no user's file can take them.
struct SegmentRecord
{
    qint64 total = 0;
    QString validator;
    std::vector<std::pair<qint64, qint64>> ranges; // [begin, end), sorted, disjoint, within total

    // The bytes the ranges hold.
    qint64 recordedBytes() const;
    bool operator==(const SegmentRecord&) const = default;
};

inline constexpr char16_t segmentRecordSuffix[] = u".ranges";
inline constexpr char16_t segmentRecordTempSuffix[] = u".tmp.ranges";

inline QString segmentRecordPathFor(const QString& partPath)
{
    return partPath + QString::fromUtf16(segmentRecordSuffix);
}
inline QByteArray segmentRecordPathFor(const QByteArray& partPath) { return partPath + ".ranges"; }

enum class SegmentRecordState { absent, unreadable, read };

// Reads the record at `path` (encoded). `unreadable` for a file that is not a whole record of
// this format (torn, damaged, ranges out of order or past the total).
SegmentRecordState readSegmentRecord(const QByteArray& path, SegmentRecord& out);
// What the record beside `partPath` says the part holds: its recorded bytes, or nothing when
// there is no readable record (the part is then a plain prefix of the file).
std::optional<qint64> recordedBytesBeside(const QString& partPath);
// Replaces the record at `path` (encoded) atomically; with `sync`, the new record and its name
// are on disk when this returns true. False (errno set) when it could not be written; the old
// record is then still whole.
bool writeSegmentRecord(const QByteArray& path, const SegmentRecord& record, bool sync);
// Removes the record beside `partPath` and any temporary one left by a crash. Missing files are
// skipped, failures ignored.
void deleteSegmentRecordBeside(const QString& partPath);
