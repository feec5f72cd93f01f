// Savers of the pending exception, for the work that must run while one is
// pending (a traceback entry, the attachments put back) without losing it.
#pragma once

#include "compat.hpp"

#include <utility>

namespace mail {

/// The pending exception, taken off the thread and owned: one object from
/// 3.12 on, a (type, value, traceback) triple before, kept as it was set
/// (not normalized: the interpreter normalizes only where the exception is
/// caught). Empty parts stay NULL. Move-only; raise() hands it back to the
/// thread.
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

    /// Takes the pending exception off the thread as an except clause
    /// catches it: the exception object, its traceback attached to it (as
    /// it stands, with the entries of every frame it has gone through); empty
    /// if none is pending.
    static Ref catch_pending() noexcept
    {
#if MAIL_SINGLE_RAISED_EXCEPTION
        return steal(PyErr_GetRaisedException());
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr && traceback != nullptr)
            PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return steal(value);
#endif
    }

    /// Makes `error` (an exception object, or empty: none) pending again
    /// with the traceback that it holds, as a bare raise re-raises a caught
    /// exception.
    static void reraise(Ref error) noexcept
    {
#if MAIL_SINGLE_RAISED_EXCEPTION
        PyErr_SetRaisedException(error.release());
#else
        if (!error) {
            PyErr_Clear();
            return;
        }
        PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(error.get())));
        PyObject *traceback = PyException_GetTraceback(error.get());
        PyErr_Restore(type, error.release(), traceback);
#endif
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
/// error is caught and dropped (as `except BaseException: pass` does: the
/// exception gets the traceback it has gathered, which shows where the
/// handled one was re-raised meanwhile), the exception handled before comes
/// back, and the saved one is pending again, with the traceback it holds
/// then (as a bare raise re-raises it).
class HandledError {
public:
    HandledError() noexcept : previous_(steal(PyErr_GetHandledException())), error_(RaisedError::catch_pending())
    {
        PyErr_SetHandledException(error_.get());
    }
    HandledError(const HandledError &) = delete;
    HandledError &operator=(const HandledError &) = delete;
    ~HandledError()
    {
        Ref dropped = RaisedError::catch_pending();
        dropped = Ref();
        PyErr_SetHandledException(previous_.get());
        RaisedError::reraise(std::move(error_));
    }

private:
    Ref previous_;
    Ref error_;
};

}  // namespace mail
