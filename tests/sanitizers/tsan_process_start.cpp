// Linked into the test executables of the ThreadSanitizer build only.
//
// QProcess starts a program (nginx, openssl, the program under test) with glibc's clone() and
// CLONE_VM | CLONE_VFORK: the child runs in the parent's memory until it execs. ThreadSanitizer's
// clone() wrapper assumes a child with memory of its own: it marks "forked from a multi-threaded
// process, ignore everything until exec" in the child, which here is the parent's own state. The
// test then ignores every memory access and lock of the thread that started the program, so that
// races go unreported, and dies at the next thread it starts ("starting new threads after
// multi-threaded fork is not supported").
//
// This clone() takes the call first and asks for a copy of the memory instead, as the sanitizer
// already does for vfork() itself. The child still runs QProcess's code up to exec with the
// parent held (CLONE_VFORK); it only no longer writes into the parent. QProcess reports a failed
// start through a pipe, not through shared memory, so it sees the same outcomes.

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    // glibc's clone() takes up to three more arguments; which ones count depends on the flags,
    // and passing all three on is what its callers' registers hold anyway.
    va_list more;
    va_start(more, arg);
    auto* parentTid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    auto* childTid = va_arg(more, pid_t*);
    va_end(more);

    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    // The next clone() in line is the sanitizer's, which then calls glibc's.
    static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD))
        flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
