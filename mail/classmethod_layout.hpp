// Where a built-in classmethod keeps the callable that it wraps: read from
// the member table of the classmethod type (its __func__), so that the
// callable can be compared without an attribute lookup. An internal layout,
// which compat.hpp lists.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <atomic>
#include <cstring>

namespace mail {

/// The offset of a classmethod's callable, or -1 when the member table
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

/// The callable of `classmethod`, an exact classmethod, at `offset` (not
/// -1); borrowed. It is read atomically: another thread may run the
/// classmethod's __init__ again and give it another callable.
inline PyObject *classmethod_callable(PyObject *classmethod, Py_ssize_t offset)
{
    return std::atomic_ref<PyObject *>(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(classmethod) + offset))
        .load(std::memory_order_relaxed);
}

}  // namespace mail
