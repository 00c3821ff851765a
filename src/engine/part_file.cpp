#include "engine/part_file.h"

#include "platform/folder_sync.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/xattr.h>
#endif

namespace {

// Write-back of a part's data is started every this many bytes, so that dirty pages never pile
// up and the sync at the end has little left to do.
constexpr qint64 kWriteBackStep = 8 * 1024 * 1024;

// libcurl hands over a body in blocks of 16 KiB at most; they are written in batches this large.
constexpr qint64 kGatherBytes = 256 * 1024;

// The extended attribute that keeps the version of a part's bytes, and its longest value.
[[maybe_unused]] constexpr char kVersionAttribute[] = "user.velmora.version";
[[maybe_unused]] constexpr size_t kMaxVersionBytes = 1024;

} // namespace

PartFile::PartFile(PartFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)),
      _size(other._size),
      _writeBackFrom(other._writeBackFrom),
      _writeBack(other._writeBack),
      _failed(other._failed),
      _buffer(std::move(other._buffer)),
      _pending(std::exchange(other._pending, 0))
{
}

PartFile& PartFile::operator=(PartFile&& other) noexcept
{
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
        _size = other._size;
        _writeBackFrom = other._writeBackFrom;
        _writeBack = other._writeBack;
        _failed = other._failed;
        _buffer = std::move(other._buffer);
        _pending = std::exchange(other._pending, 0);
    }
    return *this;
}

int PartFile::open(const QByteArray& path, bool empty)
{
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty ? O_TRUNC : 0);
    int fd = -1;
    do {
        fd = ::open(path.constData(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

qint64 PartFile::sizeOf(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? qint64(info.st_size) : 0;
}

bool PartFile::append(const char* data, qint64 length)
{
    if (_fd < 0 || _failed)
        return false;
    if (_pending + length > kGatherBytes && !flush())
        return false;
    if (length >= kGatherBytes)
        return _write(data, length);
    if (!_buffer)
        _buffer = std::make_unique<char[]>(size_t(kGatherBytes));
    std::memcpy(_buffer.get() + _pending, data, size_t(length));
    _pending += length;
    return true;
}

bool PartFile::flush()
{
    if (_pending == 0)
        return !_failed;
    const qint64 pending = std::exchange(_pending, 0);
    return _write(_buffer.get(), pending);
}

bool PartFile::_write(const char* data, qint64 length)
{
    if (_fd < 0 || _failed)
        return false;
    while (length > 0) {
        const ssize_t n = ::write(_fd, data, size_t(length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _failed = true;
            return false;
        }
        if (n == 0) {
            _failed = true;
            return false;
        }
        data += n;
        length -= n;
        _size += n;
    }
    if (_writeBack && _size - _writeBackFrom >= kWriteBackStep)
        _startWriteBack();
    return true;
}

bool PartFile::writeAt(const char* data, qint64 length, qint64 offset)
{
    if (_fd < 0 || _failed || !flush())
        return false;
    while (length > 0) {
        const ssize_t n = ::pwrite(_fd, data, size_t(length), off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _failed = true;
            return false;
        }
        if (n == 0) {
            _failed = true;
            return false;
        }
        data += n;
        length -= n;
        offset += n;
    }
    _size = std::max(_size, offset);
    return true;
}

bool PartFile::stopAppending()
{
    // What was gathered goes to the end of the file first, where it belongs.
    if (_fd < 0 || !flush())
        return false;
    const int flags = ::fcntl(_fd, F_GETFL);
    if (flags < 0 || ::fcntl(_fd, F_SETFL, flags & ~O_APPEND) != 0) {
        _failed = true;
        return false;
    }
    return true;
}

bool PartFile::syncNow()
{
    if (_fd < 0 || _failed || !flush())
        return false;
    return syncData(_fd);
}

bool PartFile::truncate()
{
    _pending = 0;
    if (_fd < 0 || ::ftruncate(_fd, 0) != 0) {
        _failed = true;
        return false;
    }
    _size = _writeBackFrom = 0;
    return true;
}

bool PartFile::markVersion(const std::optional<QString>& validator)
{
#ifdef Q_OS_LINUX
    if (_fd < 0)
        return false;
    if (validator && !validator->isEmpty()) {
        const QByteArray value = validator->toLatin1();
        if (size_t(value.size()) <= kMaxVersionBytes &&
            ::fsetxattr(_fd, kVersionAttribute, value.constData(), size_t(value.size()), 0) == 0)
            return true;
    }
    // No version, or one that cannot be kept: none at all is better than an older one, which
    // would name these bytes wrongly.
    return ::fremovexattr(_fd, kVersionAttribute) == 0 || errno == ENODATA;
#else
    Q_UNUSED(validator);
    return false;
#endif
}

std::optional<QString> PartFile::versionOf(int fd)
{
#ifdef Q_OS_LINUX
    char value[kMaxVersionBytes];
    const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kVersionAttribute, value, sizeof value) : -1;
    if (n > 0)
        return QString::fromLatin1(value, qsizetype(n));
#else
    Q_UNUSED(fd);
#endif
    return std::nullopt;
}

void PartFile::_startWriteBack()
{
#ifdef Q_OS_LINUX
    // Only a hint: a failure shows up at the final sync.
    if (_size > _writeBackFrom)
        ::sync_file_range(_fd, _writeBackFrom, _size - _writeBackFrom, SYNC_FILE_RANGE_WRITE);
#endif
    _writeBackFrom = _size;
}

bool PartFile::finish(bool sync, const SyncData& hook)
{
    if (_fd < 0)
        return false;
    bool ok = flush() && (!sync || (hook ? hook(_fd) : syncData(_fd)));
    ok = ::close(std::exchange(_fd, -1)) == 0 && ok;
    return ok;
}

void PartFile::close()
{
    // A stop keeps every byte received.
    flush();
    if (_fd >= 0)
        ::close(std::exchange(_fd, -1));
}

bool PartFile::syncData(int fd)
{
    if (fd < 0)
        return false;
    int rc = 0;
    do {
#ifdef Q_OS_LINUX
        rc = ::fdatasync(fd);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void PartFile::syncFolder(const QByteArray& folder)
{
    ::syncFolder(folder);
}


bool PartFile::renameOntoFreeName(const QByteArray& from, const QByteArray& to)
{
#ifdef Q_OS_LINUX
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    errno = ENOTSUP;
    return false;
#endif
}

bool PartFile::renameWithoutReplacing(const QByteArray& from, const QByteArray& to)
{
    if (renameOntoFreeName(from, to))
        return true;
    // EINVAL: the file system does not take the flag; ENOSYS, ENOTSUP: the system does not.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        return false;
    struct stat info {};
    if (::lstat(to.constData(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return std::rename(from.constData(), to.constData()) == 0;
}
