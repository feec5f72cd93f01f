// The bounds of the running thread's C stack, read once per thread, and the
// RecursionError of a check that finds too little of it left.
#include "stack_guard.hpp"

#if MAIL_MODULE_STACK_CHECK

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// glibc 2.32 and 2.34 gave these two calls new symbol versions, keeping the
// first ones as names of the same code; a build on a newer glibc binds to
// the new ones, so that the wheel would need glibc 2.34. Bound to x86-64's first versions
// instead (the wheels that scripts/wheels makes), the wheel keeps the
// manylinux tag of the rest; elsewhere a build binds as it finds.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace mail {

constinit thread_local std::uintptr_t stack_floor = UINTPTR_MAX;

namespace {

/// The lowest address of this thread's stack, or 0 where it is not known.
constinit thread_local std::uintptr_t stack_end = 0;

#if defined(__linux__)
/// Whether the running thread is the process's first, whose stack the
/// kernel grows on demand up to the stack's resource limit. (By the system
/// call: gettid() came to glibc only in 2.30.)
bool is_main_thread() noexcept { return syscall(SYS_gettid) == getpid(); }
#endif

/// The lowest address of the running thread's stack (its guard page
/// excluded), or 0 where it cannot be had: the frame counting of
/// frame_guard.hpp alone guards the nesting there, as it did before.
std::uintptr_t read_stack_end() noexcept
{
#if defined(__linux__)
    if (is_main_thread()) {
#if defined(__GLIBC__)
        // glibc gives the main thread a stack of the resource limit, below
        // the top of its mapping: the kernel grows the stack that far. An
        // unlimited one has no end that the kernel keeps free (glibc reports
        // the distance to the mapping below it, which mmap may fill).
        rlimit limit;
        if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return 0;
#else
        // Other C libraries (musl) report only the part of the main thread's
        // stack that is mapped so far, which is far less than it can grow to.
        return 0;
#endif
    }
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    void *lowest = nullptr;
    std::size_t size = 0;
    const int failed = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0)
        return 0;
    auto end = reinterpret_cast<std::uintptr_t>(lowest);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer fails where a thread uses more than half its stack
    // (the interpreter keeps its own bound there for the same reason).
    end += size / 2;
#endif
    return end;
#else
    // No bounds are read on other systems: their calls differ, and none of
    // them is tested here.
    return 0;
#endif
}

}  // namespace

int check_stack_below_floor(std::uintptr_t here) noexcept
{
    if (stack_floor == UINTPTR_MAX) {
        // The first check on this thread: read its bounds.
        stack_end = read_stack_end();
        stack_floor = stack_end != 0 ? stack_end + stack_margin : 0;
        if (here >= stack_floor)
            return 0;
    }
    // Below this thread's stack altogether: the code runs on a stack of
    // another's making (a coroutine library's, a signal's), whose bounds are
    // not known; as the interpreter does, nothing is checked there.
    if (here < stack_end)
        return 0;
    // The interpreters that check nothing of the C stack themselves (3.11 to
    // 3.13 on Linux) end every recursion with these words, whatever limit
    // they stop at: a stack overflow has no message of its own there.
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return -1;
}

}  // namespace mail

#endif  // MAIL_MODULE_STACK_CHECK
