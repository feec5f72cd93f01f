// Savers of the pending exception, for the work that must run while one is
// pending (a traceback entry, the attachments put back) without losing it.
#pragma once

#include "compat.hpp"

namespace mail {

/// The pending exception, taken off the thread and owned: one object from
/// 3.12 on, a (type, value, traceback) triple before (the switch is here,
/// not in compat.hpp, because the storage is this class's own: before 3.12
/// it keeps the exception as it was set, not normalized, which compat.hpp's
/// PyErr_GetRaisedException would do). Empty parts stay NULL. Move-only;
/// raise() hands it back to the thread.
class RaisedError {
public:
    /// Takes the pending exception off the thread (none: all empty).
    static RaisedError fetch() noexcept
    {
        RaisedError raised;
#if MAIL_SINGLE_RAISED_EXCEPTION
        raised.error_ = steal(PyErr_GetRaisedException());
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        raised.type_ = steal(type);
        raised.value_ = steal(value);
        raised.traceback_ = steal(traceback);
#endif
        return raised;
    }

    /// A second owner of the same exception.
    RaisedError copy() const noexcept
    {
        RaisedError twin;
#if MAIL_SINGLE_RAISED_EXCEPTION
        twin.error_ = incref(error_.get());
#else
        twin.type_ = incref(type_.get());
        twin.value_ = incref(value_.get());
        twin.traceback_ = incref(traceback_.get());
#endif
        return twin;
    }

    /// Makes it the pending exception again; this one is empty afterwards.
    void raise() noexcept
    {
#if MAIL_SINGLE_RAISED_EXCEPTION
        PyErr_SetRaisedException(error_.release());
#else
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
    }

private:
    RaisedError() noexcept = default;
#if MAIL_SINGLE_RAISED_EXCEPTION
    Ref error_;
#else
    Ref type_;
    Ref value_;
    Ref traceback_;
#endif
};

/// Sets the pending exception aside and puts it back when it goes, or earlier
/// at restore(), dropping whatever error was raised in between.
class PendingError {
public:
    PendingError() noexcept : saved_(RaisedError::fetch()) {}
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    ~PendingError() { restore(); }

    /// Drops any error raised since, and puts the saved one back (once).
    void restore() noexcept
    {
        if (restored_)
            return;
        restored_ = true;
        PyErr_Clear();
        saved_.raise();
    }

private:
    RaisedError saved_;
    bool restored_ = false;
};

/// A second reference to the pending exception, which stays pending, for a
/// call that needs it pending and may fail: restore() then drops the call's
/// error and makes the saved exception, as it was, pending again.
class ErrorSnapshot {
public:
    ErrorSnapshot() noexcept : saved_(RaisedError::fetch()) { saved_.copy().raise(); }
    ErrorSnapshot(const ErrorSnapshot &) = delete;
    ErrorSnapshot &operator=(const ErrorSnapshot &) = delete;

    void restore() noexcept
    {
        PyErr_Clear();
        saved_.raise();
    }

private:
    RaisedError saved_;
};

/// The pending exception made the one being handled, as an except clause
/// makes it, for the work that the clause does: sys.exc_info() gives it, and
/// an error raised meanwhile has it as its context. When this goes, that
/// error is dropped, the exception handled before comes back, and the
/// saved one is pending again, with the traceback it holds then (as a bare
/// raise re-raises it).
class HandledError {
public:
    HandledError() noexcept
        : previous_(steal(PyErr_GetHandledException())), error_(steal(PyErr_GetRaisedException()))
    {
        PyErr_SetHandledException(error_.get());
    }
    HandledError(const HandledError &) = delete;
    HandledError &operator=(const HandledError &) = delete;
    ~HandledError()
    {
        PyErr_Clear();
        PyErr_SetHandledException(previous_.get());
        PyErr_SetRaisedException(error_.release());
    }

private:
    Ref previous_;
    Ref error_;
};

/// Raises `type` with the message PyErr_Format makes of `format` and `arg`,
/// whose cause and context are the pending exception, as the interpreter
/// raises an error from another.
inline void raise_from_pending(PyObject *type, const char *format, PyObject *arg) noexcept
{
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_Format(type, format, arg);
    PyObject *error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_XNewRef(cause));  // both steal
    PyException_SetContext(error, cause);
    PyErr_SetRaisedException(error);
}

}  // namespace mail
