#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// Free space on the disk that a download is written to, asked before a file's bytes are written.
// The download engine asks it on its transfer thread, while other threads may ask it too: an
// implementation must be safe to call from any thread at any time, and should not keep the
// caller long (a network folder may take its time to answer; the transfer thread waits for it).
class FreeSpaceSource
{
public:
    virtual ~FreeSpaceSource() = default;
    // Bytes this user may still write on the file system that holds `path` (a folder, or a file
    // that does not exist yet); nothing when that cannot be told.
    virtual std::optional<qint64> bytesAvailable(const QString& path) const = 0;
};

// The real disks, through the system's own call (platform/volume_space.h). A path that does not
// exist yet is measured at its nearest existing folder. Holds no state: safe from any thread.
class StorageFreeSpaceSource final : public FreeSpaceSource
{
public:
    std::optional<qint64> bytesAvailable(const QString& path) const override;
};

// Space left free beside every download, for the queue file, the other transfers and the rest
// of the system.
inline constexpr qint64 freeSpaceReserveBytes = 64 * 1024 * 1024;

// Whether a file whose response announced `bytesToWrite` more bytes may be written.
struct FreeSpaceVerdict
{
    bool goOn = true;
    // The free space the file needs: the announced bytes and the reserve; 0 when not known.
    qint64 bytesNeeded = 0;
    // The free space found; nothing when not known.
    std::optional<qint64> bytesFree;

    friend bool operator==(const FreeSpaceVerdict&, const FreeSpaceVerdict&) = default;
};

// The rule: a file goes on unless both its announced size and the free space are known and the
// free space is less than that size and the reserve together. A size that is unknown (or
// negative, as some clients report an absent length) never stops a file; the disk filling up
// anyway is handled where the bytes are written.
FreeSpaceVerdict decideFreeSpace(std::optional<qint64> bytesToWrite, std::optional<qint64> bytesFree,
                                 qint64 reserve = freeSpaceReserveBytes);

// The same, asking `source` about the folder that holds `path`.
FreeSpaceVerdict checkFreeSpace(const FreeSpaceSource& source, const QString& path,
                                std::optional<qint64> bytesToWrite, qint64 reserve = freeSpaceReserveBytes);
