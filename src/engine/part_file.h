#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The ".part" companion a download is written into, on disk: opened for appending, emptied when
// a transfer starts again from zero, written block by block with the write-back of the data
// started as it goes, synced, then given its final name, and the folder synced so that the name
// survives a power cut.
class PartFile
{
public:
    // How the data of a finished part is made durable; tests replace it to hold a sync open.
    using SyncData = std::function<bool(int fd)>;

    PartFile() = default;
    PartFile(int fd, qint64 size, bool writeBack) : _fd(fd), _size(size), _writeBackFrom(size), _writeBack(writeBack) {}
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;

    // Opens (creating) the partial file at `path` (encoded) for appending, emptied first when
    // `empty`; -1 when it cannot be opened.
    static int open(const QByteArray& path, bool empty);
    // The size of the open file; 0 when unknown.
    static qint64 sizeOf(int fd);

    bool isOpen() const { return _fd >= 0; }
    // The bytes appended so far, the few not yet handed to the system included.
    qint64 size() const { return _size + _pending; }

    // Appends all of `data`; false when the file takes less. Small blocks are gathered and
    // written together: one system call per block would cost more than the copy.
    bool append(const char* data, qint64 length);
    // Hands the gathered bytes to the system; false when the file takes less.
    bool flush();
    // Writes all of `data` at byte `offset`, whatever the file's size: a part fetched on several
    // connections is written range by range. Call stopAppending() first. False when the file
    // takes less.
    bool writeAt(const char* data, qint64 length, qint64 offset);
    // From now on writes land where writeAt() puts them, not at the end of the file.
    bool stopAppending();
    // Makes the data written so far durable, leaving the file open.
    bool syncNow();
    // Starts the part again from zero.
    bool truncate();
    // Keeps with the part the version of the file its bytes belong to (the server's validator;
    // none: no version is kept), as an extended attribute where the file system has them. Set
    // before the first byte of that version is written, it tells a resume after a crash which
    // version the part holds even when the queue file does not know it yet. Best effort: false
    // when the file system keeps no version.
    bool markVersion(const std::optional<QString>& validator);
    // The version kept with the part open at `fd`; none when it has none.
    static std::optional<QString> versionOf(int fd);
    // Closes the file once its data is on disk when `sync` (made so by `hook` when set, by the
    // system otherwise); false when a write, the sync or the close failed.
    bool finish(bool sync, const SyncData& hook);
    // Closes the file without waiting for its data.
    void close();

    // Waits until the file's data is on disk; false when the system cannot make it so.
    static bool syncData(int fd);
    // Makes the renames inside `folder` survive a power cut. Best effort: not every file system
    // can sync a folder, and the files' data is already on disk.
    static void syncFolder(const QByteArray& folder);
    // Renames only onto a free name: false (errno EEXIST) when something is there, and false
    // too where the file system cannot promise that.
    static bool renameOntoFreeName(const QByteArray& from, const QByteArray& to);
    // The same, and where the file system cannot promise it, a look at the name before an
    // ordinary rename: a file there is never replaced (EEXIST), unless one appears in the
    // moment between the two.
    static bool renameWithoutReplacing(const QByteArray& from, const QByteArray& to);

private:
    void _startWriteBack();
    bool _write(const char* data, qint64 length);

    int _fd = -1;
    qint64 _size = 0;
    qint64 _writeBackFrom = 0; // write-back has been started for the bytes before this
    bool _writeBack = false;
    bool _failed = false;
    std::unique_ptr<char[]> _buffer; // gathered bytes not yet written, `_pending` of them
    qint64 _pending = 0;
};
