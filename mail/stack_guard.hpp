// The C stack left to the running thread, checked before each level of the
// module's own nesting where the interpreter checks none: a nesting of
// translations too deep for the thread's stack ends in RecursionError
// instead of a crash.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>

namespace mail {

#if MAIL_MODULE_STACK_CHECK

/// What a level must find free below it: one level and the deepest of what
/// runs below it before the next check (a translation's callees, or the
/// traceback entry and messages of a failure, each on its first call), as
/// bench/stack_depth.py measures them, twice over, in whole 8 KiB. The
/// figures are in docs/interpreters.md ("Deep nesting and threads"). With
/// the address sanitizer each local keeps a place of its own between red
/// zones, and a level of parse_payload takes more than ten times as much.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t stack_margin = 72 * 1024;
#else
inline constexpr std::size_t stack_margin = 16 * 1024;
#endif

/// The lowest address that a check passes at on this thread, `stack_margin`
/// above the end of its stack: 0 where the stack's bounds are not known
/// (every check passes), UINTPTR_MAX until they are read.
extern constinit thread_local std::uintptr_t stack_floor;

/// The slow path of check_stack(), below the floor: 0, or -1 with
/// RecursionError set.
int check_stack_below_floor(std::uintptr_t here) noexcept;

/// 0 where the thread's stack has `stack_margin` free below the caller, -1
/// with RecursionError set where it has not.
inline int check_stack() noexcept
{
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here >= stack_floor) [[likely]]
        return 0;
    return check_stack_below_floor(here);
}

#else

/// The interpreter checks the C stack itself: nothing to do.
inline int check_stack() noexcept { return 0; }

#endif

}  // namespace mail
