// The frame accounting of the module's Python-level functions: each counts
// against the recursion limit where a Python frame would.
#pragma once

#include "compat.hpp"

// 3.12 and 3.13 (without the stack checks of some Windows builds):
// Py_EnterRecursiveCall counts C calls down in the thread state's
// c_recursion_remaining and checks only once that is spent, and
// Py_LeaveRecursiveCall counts it up again. The guard, which has read the
// thread state already, counts there itself, and leaves the check to
// Py_EnterRecursiveCall; the count is the same, without a second lookup of
// the thread state each way.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(USE_STACKCHECK)
#define MAIL_C_RECURSION_COUNTER 1
#else
#define MAIL_C_RECURSION_COUNTER 0
#endif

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
#if MAIL_C_RECURSION_COUNTER
        ++thread_->c_recursion_remaining;
#else
        Py_LeaveRecursiveCall();
#endif
#if MAIL_PYTHON_FRAME_COUNTER
        ++thread_->py_recursion_remaining;
#endif
    }

    /// 0, or -1 with RecursionError "maximum recursion depth exceeded" set.
    int enter() noexcept
    {
#if MAIL_PYTHON_FRAME_COUNTER
        // Python frames have a counter of their own, the one that
        // sys.setrecursionlimit() sets; C calls count against another. A
        // Python function entered from C counts against both. No exported
        // call counts the first (compat.hpp lists this field).
        thread_ = PyThreadState_Get();
        if (thread_->py_recursion_remaining-- <= 0 && thread_->recursion_headroom == 0) {
            ++thread_->py_recursion_remaining;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            return -1;
        }
#if MAIL_C_RECURSION_COUNTER
        if (thread_->c_recursion_remaining > 0)
            --thread_->c_recursion_remaining;
        else if (Py_EnterRecursiveCall("")) {
            ++thread_->py_recursion_remaining;
            return -1;
        }
#else
        if (Py_EnterRecursiveCall("")) {
            ++thread_->py_recursion_remaining;
            return -1;
        }
#endif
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
