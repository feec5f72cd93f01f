// What differs between the interpreter versions that the module builds for
// (3.11 to 3.13), and the few private calls it makes: each switch and each
// private name lives here, with the reason for it, and nowhere else.
#pragma once

#include "ref.hpp"

#include <structmember.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace mail {

/// The pending exception as the interpreter hands it over: one object from
/// 3.12 on, a (type, value, traceback) triple before. Owned, or all NULL.
struct RaisedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *error = nullptr;

    static RaisedError fetch() noexcept { return {PyErr_GetRaisedException()}; }
    RaisedError copy() const noexcept { return {Py_XNewRef(error)}; }
    /// Makes it the pending exception again, which then owns it.
    void raise() noexcept { PyErr_SetRaisedException(std::exchange(error, nullptr)); }
    void release() noexcept { Py_CLEAR(error); }
#else
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;

    static RaisedError fetch() noexcept
    {
        RaisedError raised;
        PyErr_Fetch(&raised.type, &raised.value, &raised.traceback);
        return raised;
    }
    RaisedError copy() const noexcept
    {
        return {Py_XNewRef(type), Py_XNewRef(value), Py_XNewRef(traceback)};
    }
    /// Makes it the pending exception again, which then owns it.
    void raise() noexcept
    {
        PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr),
                      std::exchange(traceback, nullptr));
    }
    void release() noexcept
    {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(traceback);
    }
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
    ~ErrorSnapshot() { saved_.release(); }

    void restore() noexcept
    {
        PyErr_Clear();
        saved_.raise();
    }

private:
    RaisedError saved_;
};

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
#if PY_VERSION_HEX >= 0x030C0000
        ++thread_->py_recursion_remaining;
#endif
    }

    /// 0, or -1 with RecursionError "maximum recursion depth exceeded" set.
    int enter() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 on Python frames have a counter of their own, the one that
        // sys.setrecursionlimit() sets; C calls count against another. A
        // Python function entered from C counts against both.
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
        // 3.11 counts every frame and every guarded C call against one limit.
        if (Py_EnterRecursiveCall(""))
            return -1;
#endif
        entered_ = true;
        return 0;
    }

private:
    bool entered_ = false;
#if PY_VERSION_HEX >= 0x030C0000
    PyThreadState *thread_ = nullptr;
#endif
};

/// `dict.pop(key, fallback)` of an exact dict, which runs no Python code but
/// the key's own hash and equality. Borrows all; new reference.
inline Ref dict_pop(PyObject *dict, PyObject *key, PyObject *fallback)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *value = nullptr;
    const int found = PyDict_Pop(dict, key, &value);
    if (found < 0)
        return Ref();
    return found ? steal(value) : incref(fallback);
#else
    // Public only from 3.13 on; before, the dict's own pop is this private call.
    return steal(_PyDict_Pop(dict, key, fallback));
#endif
}

/// Makes a str's data readable: a 3.11 str made by the legacy API may hold
/// its text elsewhere until this has run. 0, or -1 with an error set.
inline int unicode_ready(PyObject *text)
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;  // every str is ready from 3.12 on
    return 0;
#endif
}

/// "module.qualname()": how the interpreter names a callable in its call
/// errors, the text of the keyword-expansion errors. New reference.
inline Ref function_description(PyObject *callable)
{
    return steal(_PyObject_FunctionStr(callable));
}

/// `result` of calling `callable` through its type's call slot, checked as
/// the interpreter checks what a C callable returns: a result with an error
/// set, or no result without one, is a SystemError. (The interpreter's own
/// check, _Py_CheckFunctionResult, is internal from 3.13 on.)
inline Ref checked_call_result(PyObject *callable, Ref result)
{
    if (!result && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
        return Ref();
    }
    if (result && PyErr_Occurred()) {
        result = Ref();
        PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callable);
    }
    return result;
}

/// The version tag of an exact dict, which changes with each change of its
/// content: true with `version` set where the interpreter keeps one that an
/// extension may read (3.11; from 3.12 on it is deprecated), else false.
inline bool dict_version(PyObject *dict, uint64_t &version)
{
#if PY_VERSION_HEX < 0x030C0000
    version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    return true;
#else
    (void)dict;
    version = 0;
    return false;
#endif
}

/// What type(cls).__getattribute__ finds in the dicts of `type`'s MRO for
/// `name`, without calling a descriptor: borrowed, or NULL, never with an
/// error set. The interpreter's own lookup (and its cache), private but part
/// of its exported API on every version the module builds for.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name)
{
    return _PyType_Lookup(type, name);
}

/// Where a classmethod keeps the callable that it wraps, read from the
/// member table of the classmethod type (its __func__): -1 when the table
/// does not say.
inline Py_ssize_t classmethod_callable_offset()
{
    for (PyMemberDef *member = PyClassMethod_Type.tp_members; member != nullptr && member->name != nullptr;
         ++member) {
        if (std::strcmp(member->name, "__func__") == 0 && member->type == T_OBJECT)
            return member->offset;
    }
    return -1;
}

/// The parameter name that the interpreter suggests for an unexpected keyword
/// argument `keyword` (a str) among the first `count` names of the tuple
/// `names`, or None. From 3.13 on, its message ends in "Did you mean ...?";
/// the algorithm is reachable from an extension only through its module
/// _suggestions. A suggestion that cannot be made is none. New reference.
inline Ref keyword_suggestion(PyObject *names, Py_ssize_t count, PyObject *keyword)
{
#if PY_VERSION_HEX >= 0x030D0000
    Ref candidates = steal(PyList_New(count));
    for (Py_ssize_t i = 0; candidates && i < count; ++i)
        PyList_SET_ITEM(candidates.get(), i, Py_NewRef(PyTuple_GET_ITEM(names, i)));
    Ref module = candidates ? steal(PyImport_ImportModule("_suggestions")) : Ref();
    Ref suggestion = module ? steal(PyObject_CallMethod(module.get(), "_generate_suggestions", "OO",
                                                        candidates.get(), keyword))
                            : Ref();
    if (suggestion && PyUnicode_Check(suggestion.get()))
        return suggestion;
    PyErr_Clear();
#else
    (void)names;
    (void)count;
    (void)keyword;
#endif
    return incref(Py_None);
}

}  // namespace mail
