// Preloaded into the program the crash tests start (LD_PRELOAD): it counts the calls that change
// files under one folder and kills the process with SIGKILL at a chosen one, before it runs, so
// that a test can stop a download at every step of its life on disk.
//
//   VELMORA_CRASH_DIR   the folder (absolute); only calls on paths in it, or on descriptors
//                       opened from such paths, count
//   VELMORA_CRASH_KIND  open | write | truncate | sync | rename | unlink | attr
//   VELMORA_CRASH_AT    the call of that kind, counted from 1, that never runs (0 or unset: none)
//   VELMORA_CRASH_LOG   a file outside the folder: one line per counted call ("<kind> <n> <call>
//                       <path>"), and "killed <kind> <n> ..." for the call that was stopped
//
// Kinds: open (open, openat, creat), write (write, pwrite), truncate (ftruncate, truncate), sync
// (fsync, fdatasync, sync_file_range), rename (rename, renameat, renameat2), unlink (unlink,
// unlinkat, remove), attr (setting or removing an extended attribute).
//
// It is built without the sanitizers: under them it is preloaded after their runtime, which
// calls through to it as it would call the C library.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Stands in front of the C library's file calls: each wrapper decides whether its call touches the
// chosen folder, lets step count and log it, and then passes it on to the real function. Settings
// are read from the environment once, when the library is loaded. Calls that take a path are
// judged by its text, while calls on a descriptor rely on a table that the open wrappers fill and
// close clears. Step runs before the real call, so the chosen call leaves no trace on disk, and a
// call that later fails has still used up a number. The enum values index both the names and the
// counters.
enum Kind { kOpen, kWrite, kTruncate, kSync, kRename, kUnlink, kAttr, kKinds };
// The order must match Kind, since a kind's value picks its name. These words are also what
// VELMORA_CRASH_KIND is compared with.
constexpr const char* kKindNames[kKinds] = {"open", "write", "truncate", "sync", "rename", "unlink", "attr"};

// Descriptors from this number up are never tracked, so calls on them are passed on uncounted.
constexpr int kMaxFd = 65536;
constexpr size_t kMaxPath = 4096;

char g_dir[kMaxPath];
// Zero means no usable folder was given: inFolder then refuses every path, and nothing is tracked,
// counted or killed.
size_t g_dirLength = 0;
// -1 matches no kind, so an unset or unknown VELMORA_CRASH_KIND gives a run that only counts and
// logs.
int g_killKind = -1;
long g_killAt = 0;
int g_log = -1;
// Each kind has a counter of its own, so the third write is number 3 however many opens came
// before it. They are atomic because several threads may make calls at once.
std::atomic<long> g_counts[kKinds];
// The descriptors opened from paths in the folder, and those paths, for the log.
std::atomic<char*> g_fdPaths[kMaxFd];

// RTLD_NEXT looks for the name in the libraries after this one in search order. A plain lookup
// would find the wrapper again, which would call itself without end.
template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Writes through the real function, so the shim's own log lines are neither counted nor able to
// set off the kill. The write wrapper uses it for its last step too.
ssize_t rawWrite(int fd, const void* data, size_t length)
{
    static const auto write = real<ssize_t (*)(int, const void*, size_t)>("write");
    return write(fd, data, length);
}

// Runs when the library is loaded. A missing, relative or overlong folder ends it early, before
// the log is opened, and leaves the shim passive.
__attribute__((constructor)) void readEnvironment()
{
    const char* dir = std::getenv("VELMORA_CRASH_DIR");
    if (!dir || dir[0] != '/' || std::strlen(dir) >= kMaxPath)
        return;
    std::strcpy(g_dir, dir);
    g_dirLength = std::strlen(g_dir);
    // inFolder expects the '/' right after the folder's name, so trailing slashes go: "/tmp/x//"
    // becomes "/tmp/x". A lone "/" is left as it is.
    while (g_dirLength > 1 && g_dir[g_dirLength - 1] == '/')
        g_dir[--g_dirLength] = '\0';
    if (const char* kind = std::getenv("VELMORA_CRASH_KIND")) {
        for (int k = 0; k < kKinds; ++k) {
            if (std::strcmp(kind, kKindNames[k]) == 0)
                g_killKind = k;
        }
    }
    if (const char* at = std::getenv("VELMORA_CRASH_AT"))
        g_killAt = std::strtol(at, nullptr, 10);
    if (const char* log = std::getenv("VELMORA_CRASH_LOG")) {
        static const auto open = real<int (*)(const char*, int, ...)>("open");
        // Opened with the real open, so the log itself is not counted. O_APPEND keeps lines from
        // earlier runs and puts each new one at the end; O_CLOEXEC keeps the descriptor out of
        // programs started by exec.
        g_log = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
}

// Compares text only: links and ".." are not resolved, so callers must spell the folder as the
// variable does. The character after the match keeps neighbours out: with "/tmp/x", both "/tmp/x"
// and "/tmp/x/part" are in, but "/tmp/xy" has 'y' there and is not.
bool inFolder(const char* path)
{
    return g_dirLength > 0 && path && std::strncmp(path, g_dir, g_dirLength) == 0 &&
           (path[g_dirLength] == '\0' || path[g_dirLength] == '/');
}

bool tracked(int fd) { return fd >= 0 && fd < kMaxFd && g_fdPaths[fd].load() != nullptr; }

// Gives "?" for a descriptor without a path, which can also happen when another thread closes it
// between the caller's check and this one.
const char* pathOf(int fd) { return tracked(fd) ? g_fdPaths[fd].load() : "?"; }

// The table owns a copy, since the caller's string may be gone by the time of a later write. An
// older path under the same number is freed, as the system hands numbers out again.
void track(int fd, const char* path)
{
    if (fd < 0 || fd >= kMaxFd)
        return;
    char* copy = strdup(path);
    if (char* old = g_fdPaths[fd].exchange(copy))
        std::free(old);
}

// The exchange takes the pointer out in one step, so two threads untracking the same number cannot
// both free it.
void untrack(int fd)
{
    if (fd >= 0 && fd < kMaxFd) {
        if (char* old = g_fdPaths[fd].exchange(nullptr))
            std::free(old);
    }
}

void logLine(const char* prefix, int kind, long n, const char* call, const char* path)
{
    if (g_log < 0)
        return;
    char line[kMaxPath + 128];
    const int length = std::snprintf(line, sizeof line, "%s%s %ld %s %s\n", prefix, kKindNames[kind], n, call, path);
    // snprintf returns the length the full text would need, which may exceed the buffer. The limit
    // is the 4223 characters that fit in 4096 + 128 bytes before the closing zero.
    if (length > 0)
        rawWrite(g_log, line, size_t(std::min<int>(length, int(sizeof line) - 1)));
}

// Counts one call; the chosen one never returns.
void step(int kind, const char* call, const char* path)
{
    // fetch_add returns the value before the addition, hence the + 1. Two threads never get the
    // same number.
    const long n = g_counts[kind].fetch_add(1) + 1;
    // With kind "write" and VELMORA_CRASH_AT 3, the first two writes are logged and go on; for the
    // third, fetch_add returns 2, n is 3, and the process dies before the data is written.
    if (kind == g_killKind && n == g_killAt) {
        // The line must go out before the signal, because SIGKILL leaves no chance to do anything
        // afterwards. It is written straight to the descriptor, so no buffer is lost with the
        // process.
        logLine("killed ", kind, n, call, path);
        ::kill(::getpid(), SIGKILL);
        // Holds this thread until the signal takes effect, so that it cannot get back to the
        // wrapper and make the call.
        for (;;)
            ::pause();
    }
    logLine("", kind, n, call, path);
}

// Tells whether the caller passed a mode; reading one that was not passed is undefined. O_TMPFILE
// contains the O_DIRECTORY bit, so all of its bits are compared: a plain directory open must not
// pass for one.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int afterOpen(int fd, const char* path, bool counted)
{
    // Only a successful open is tracked. After a failure nothing else runs here, so the caller
    // finds errno as the real call set it.
    if (counted && fd >= 0)
        track(fd, path);
    return fd;
}

// A path relative to a descriptor that is itself in the folder counts too.
bool atInFolder(int dirfd, const char* path)
{
    // An absolute path makes the system ignore dirfd, so it is judged by its text alone. A
    // relative one counts through its directory: "part" counts if dirfd was opened from
    // "/tmp/x/sub" in folder "/tmp/x". Relative to the working directory (AT_FDCWD) it does not
    // count.
    return inFolder(path) || (path && path[0] != '/' && dirfd != AT_FDCWD && tracked(dirfd));
}

} // namespace

extern "C" {

// Defines one wrapper; #name is both the symbol to look up and the name in the log. The mode is
// read only if the flags call for one and is otherwise passed on as 0, which the real function
// ignores. The step comes before the real open, so a stopped open neither creates nor empties the
// file.
#define VELMORA_OPEN(name, signature_type)                                                                        \
    int name(const char* path, int flags, ...)                                                                    \
    {                                                                                                            \
        static const auto next = real<signature_type>(#name);                                                    \
        mode_t mode = 0;                                                                                          \
        if (takesMode(flags)) {                                                                                   \
            va_list args;                                                                                         \
            va_start(args, flags);                                                                                \
            mode = mode_t(va_arg(args, int));                                                                     \
            va_end(args);                                                                                         \
        }                                                                                                         \
        const bool counted = inFolder(path);                                                                      \
        if (counted)                                                                                              \
            step(kOpen, #name, path);                                                                             \
        return afterOpen(next(path, flags, mode), path, counted);                                                 \
    }

// The 64-bit names are symbols of their own, and which one a program calls depends on how it was
// built, so both need a wrapper. They share the counter for opens.
VELMORA_OPEN(open, int (*)(const char*, int, ...))
VELMORA_OPEN(open64, int (*)(const char*, int, ...))

#define VELMORA_OPENAT(name)                                                                                      \
    int name(int dirfd, const char* path, int flags, ...)                                                         \
    {                                                                                                            \
        static const auto next = real<int (*)(int, const char*, int, ...)>(#name);                               \
        mode_t mode = 0;                                                                                          \
        if (takesMode(flags)) {                                                                                   \
            va_list args;                                                                                         \
            va_start(args, flags);                                                                                \
            mode = mode_t(va_arg(args, int));                                                                     \
            va_end(args);                                                                                         \
        }                                                                                                         \
        const bool counted = atInFolder(dirfd, path);                                                             \
        if (counted)                                                                                              \
            step(kOpen, #name, path);                                                                             \
        return afterOpen(next(dirfd, path, flags, mode), path, counted);                                          \
    }

VELMORA_OPENAT(openat)
VELMORA_OPENAT(openat64)

// The fortified entry points that code built with _FORTIFY_SOURCE calls.
int __open_2(const char* path, int flags)
{
    // This entry has no mode argument, as it serves opens whose flags need none, so takesMode is
    // not asked here.
    static const auto next = real<int (*)(const char*, int)>("__open_2");
    const bool counted = inFolder(path);
    if (counted)
        step(kOpen, "__open_2", path);
    return afterOpen(next(path, flags), path, counted);
}

int __open64_2(const char* path, int flags)
{
    static const auto next = real<int (*)(const char*, int)>("__open64_2");
    const bool counted = inFolder(path);
    if (counted)
        step(kOpen, "__open64_2", path);
    return afterOpen(next(path, flags), path, counted);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    static const auto next = real<int (*)(int, const char*, int)>("__openat_2");
    // The directory variants use atInFolder, so that relative paths below a tracked directory are
    // counted as well.
    const bool counted = atInFolder(dirfd, path);
    if (counted)
        step(kOpen, "__openat_2", path);
    return afterOpen(next(dirfd, path, flags), path, counted);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    static const auto next = real<int (*)(int, const char*, int)>("__openat64_2");
    const bool counted = atInFolder(dirfd, path);
    if (counted)
        step(kOpen, "__openat64_2", path);
    return afterOpen(next(dirfd, path, flags), path, counted);
}

// Creating a file or emptying an existing one counts as an open. Stopped here, an existing file
// still has its old content.
int creat(const char* path, mode_t mode)
{
    static const auto next = real<int (*)(const char*, mode_t)>("creat");
    const bool counted = inFolder(path);
    if (counted)
        step(kOpen, "creat", path);
    return afterOpen(next(path, mode), path, counted);
}

int creat64(const char* path, mode_t mode)
{
    static const auto next = real<int (*)(const char*, mode_t)>("creat64");
    const bool counted = inFolder(path);
    if (counted)
        step(kOpen, "creat64", path);
    return afterOpen(next(path, mode), path, counted);
}

int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    // Untracked before the real close: once the number is free, another thread may open a file
    // under it, and clearing the entry afterwards would drop the new file's path.
    untrack(fd);
    return next(fd);
}

// The descriptor alone decides: one not opened through a counted path, such as standard output,
// goes straight through.
ssize_t write(int fd, const void* data, size_t length)
{
    if (tracked(fd))
        step(kWrite, "write", pathOf(fd));
    return rawWrite(fd, data, length);
}

// Counts as one write however many pieces it gathers, so a kill stops all of them together.
ssize_t writev(int fd, const struct iovec* iov, int count)
{
    static const auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (tracked(fd))
        step(kWrite, "writev", pathOf(fd));
    return next(fd, iov, count);
}

// Shares the counter with write: a write followed by a pwrite on tracked files are writes 1 and 2.
ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (tracked(fd))
        step(kWrite, "pwrite", pathOf(fd));
    return next(fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (tracked(fd))
        step(kWrite, "pwrite64", pathOf(fd));
    return next(fd, data, length, offset);
}

// Covers growing a file as well as cutting it, as the new length is not looked at.
int ftruncate(int fd, off_t length)
{
    static const auto next = real<int (*)(int, off_t)>("ftruncate");
    if (tracked(fd))
        step(kTruncate, "ftruncate", pathOf(fd));
    return next(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    static const auto next = real<int (*)(int, off64_t)>("ftruncate64");
    if (tracked(fd))
        step(kTruncate, "ftruncate64", pathOf(fd));
    return next(fd, length);
}

// Works on a path rather than a descriptor, so the file need not be open or tracked; the text of
// the path decides.
int truncate(const char* path, off_t length)
{
    static const auto next = real<int (*)(const char*, off_t)>("truncate");
    if (inFolder(path))
        step(kTruncate, "truncate", path);
    return next(path, length);
}

int truncate64(const char* path, off64_t length)
{
    static const auto next = real<int (*)(const char*, off64_t)>("truncate64");
    if (inFolder(path))
        step(kTruncate, "truncate64", path);
    return next(path, length);
}

// A kill here leaves what earlier writes handed to the kernel, since SIGKILL ends the process and
// not the system. The test sees the state after the writes but before the sync returned.
int fsync(int fd)
{
    static const auto next = real<int (*)(int)>("fsync");
    if (tracked(fd))
        step(kSync, "fsync", pathOf(fd));
    return next(fd);
}

int fdatasync(int fd)
{
    static const auto next = real<int (*)(int)>("fdatasync");
    if (tracked(fd))
        step(kSync, "fdatasync", pathOf(fd));
    return next(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    static const auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (tracked(fd))
        step(kSync, "sync_file_range", pathOf(fd));
    return next(fd, offset, length, flags);
}

// One step even when both ends are in the folder, and one end in it is enough. The log shows the
// target, which may therefore lie outside the folder.
int rename(const char* from, const char* to)
{
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    if (inFolder(from) || inFolder(to))
        step(kRename, "rename", to);
    return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    // Each path is judged with its own directory descriptor, as the two may differ.
    if (atInFolder(fromDir, from) || atInFolder(toDir, to))
        step(kRename, "renameat", to);
    return next(fromDir, from, toDir, to);
}

// The flags are passed on unchanged, so a rename that must not replace its target counts like any
// other.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (atInFolder(fromDir, from) || atInFolder(toDir, to))
        step(kRename, "renameat2", to);
    return next(fromDir, from, toDir, to, flags);
}

int unlink(const char* path)
{
    static const auto next = real<int (*)(const char*)>("unlink");
    if (inFolder(path))
        step(kUnlink, "unlink", path);
    return next(path);
}

// Removing a directory through the flags counts under unlink too.
int unlinkat(int dirfd, const char* path, int flags)
{
    static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
    if (atInFolder(dirfd, path))
        step(kUnlink, "unlinkat", path);
    return next(dirfd, path, flags);
}

// Handles both files and empty directories, and counts once under unlink.
int remove(const char* path)
{
    static const auto next = real<int (*)(const char*)>("remove");
    if (inFolder(path))
        step(kUnlink, "remove", path);
    return next(path);
}

// Setting and removing attributes share one counter: a set followed by a removal are attr 1 and 2.
// The log shows the file's path, not the attribute's name.
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    static const auto next = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    if (tracked(fd))
        step(kAttr, "fsetxattr", pathOf(fd));
    return next(fd, name, value, size, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags)
{
    static const auto next = real<int (*)(const char*, const char*, const void*, size_t, int)>("setxattr");
    if (inFolder(path))
        step(kAttr, "setxattr", path);
    return next(path, name, value, size, flags);
}

int fremovexattr(int fd, const char* name)
{
    static const auto next = real<int (*)(int, const char*)>("fremovexattr");
    if (tracked(fd))
        step(kAttr, "fremovexattr", pathOf(fd));
    return next(fd, name);
}

// The path form needs no open descriptor, so here inFolder decides instead of the table.
int removexattr(const char* path, const char* name)
{
    static const auto next = real<int (*)(const char*, const char*)>("removexattr");
    if (inFolder(path))
        step(kAttr, "removexattr", path);
    return next(path, name);
}

} // extern "C"
