// The frame accounting of the module's Python-level functions: each counts
// against the recursion limit where a Python frame would, and finds the C
// stack that one more level needs.
#pragma once

#include "compat.hpp"
#include "stack_guard.hpp"

namespace mail {

/// Counts one Python-level frame against the recursion limit while it lives,
/// as the interpreter counts the frame of a Python function called from C.
class FrameGuard {
public:
    FrameGuard() noexcept = default;
    FrameGuard(const FrameGuard &) = delete;
    FrameGuard &operator=(const FrameGuard &) = delete;
    ~FrameGuard()
    {
        if (!entered_)
            return;
        Py_LeaveRecursiveCall();
#if MAIL_PYTHON_FRAME_COUNTER
        ++thread_->py_recursion_remaining;
#endif
    }

    /// 0, or -1 with RecursionError "maximum recursion depth exceeded" set
    /// (from 3.14 on, the interpreter's own where the C stack runs out).
    int enter() noexcept
    {
        if (check_stack() < 0)
            return -1;
#if MAIL_PYTHON_FRAME_COUNTER
        // Python frames have a counter of their own, the one that
        // sys.setrecursionlimit() sets; C calls count against another. A
        // Python function entered from C counts against both. No exported
        // call counts the first (compat.hpp lists these fields).
        thread_ = PyThreadState_Get();
        if (thread_->py_recursion_remaining-- <= 0 && thread_->recursion_headroom == 0) {
            ++thread_->py_recursion_remaining;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            return -1;
        }
        if (Py_EnterRecursiveCall("")) {
            ++thread_->py_recursion_remaining;
            return -1;
        }
#else
        // One counter for every frame and every guarded C call.
        if (Py_EnterRecursiveCall(""))
            return -1;
#endif
        entered_ = true;
        return 0;
    }

private:
    bool entered_ = false;
#if MAIL_PYTHON_FRAME_COUNTER
    PyThreadState *thread_ = nullptr;
#endif
};

}  // namespace mail
