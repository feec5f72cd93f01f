#include "kwcall.hpp"

#include "compat.hpp"
#include "errors.hpp"
#include "pending_error.hpp"

#include <utility>

namespace mail {

namespace {

/// `result` of calling `callable` through its type's call slot, checked as
/// the interpreter checks what a C callable returns (its own check,
/// _Py_CheckFunctionResult, is internal from 3.13 on): no result without
/// an error, or a result with one, is a SystemError, which in the second
/// case has the error as its cause.
Ref checked_call_result(PyObject *callable, Ref result)
{
    if (!result && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
        return Ref();
    }
    if (result && PyErr_Occurred()) {
        result = Ref();
        raise_from_pending(PyExc_SystemError, "%R returned a result with an exception set", callable);
    }
    return result;
}

/// The keyword dictionary made from a mapping that is not an exact dict:
/// its keys() in order, each value read by its own item lookup. New reference.
Ref keywords_from_mapping(const Names &names, PyObject *callable, PyObject *mapping)
{
#if MAIL_KWARGS_VALUE_ERRORS
    // Only a mapping without keys is not one; what keys() raises propagates.
    PyObject *found_keys;
    if (PyObject_GetOptionalAttr(mapping, names.str_keys, &found_keys) < 0)
        return Ref();
    Ref keys_method = steal(found_keys);
    if (!keys_method) {
        raise_kwargs_not_mapping(callable, mapping);
        return Ref();
    }
    Ref keys = steal(PyObject_CallNoArgs(keys_method.get()));
    if (!keys)
        return Ref();
#else
    // An AttributeError, of the lookup or raised inside keys(), says that
    // it is not a mapping.
    Ref keys = steal(PyObject_CallMethodNoArgs(mapping, names.str_keys));
    if (!keys) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_kwargs_not_mapping(callable, mapping);
        }
        return Ref();
    }
#endif
    Ref keywords = steal(PyDict_New());
    if (!keywords)
        return Ref();
    Ref iterator = steal(PyObject_GetIter(keys.get()));
    if (!iterator)
        return Ref();
    while (Ref key = steal(PyIter_Next(iterator.get()))) {
        const int repeated = PyDict_Contains(keywords.get(), key.get());
        if (repeated < 0)
            return Ref();
        if (repeated) {
            raise_kwargs_repeated(callable, key.get());
            return Ref();
        }
        Ref value = steal(PyObject_GetItem(mapping, key.get()));
        if (!value)
            return Ref();
        if (PyDict_SetItem(keywords.get(), key.get(), value.get()) < 0)
            return Ref();
        if (PyErr_CheckSignals() < 0)
            return Ref();
    }
    if (PyErr_Occurred())
        return Ref();
    return keywords;
}

/// The call slot of `callable`'s type where it is one of its own (a class, a
/// type such as dict, functools.partial), which takes a dict of keywords as
/// it is; else NULL: the call goes by vectorcall.
ternaryfunc own_call_slot(PyObject *callable)
{
    const ternaryfunc slot = Py_TYPE(callable)->tp_call;
    return slot == PyVectorcall_Call ? nullptr : slot;
}

}  // namespace

Ref call_with_mapping(const Names &names, PyObject *callable, PyObject *mapping)
{
    // Python hands every callee of `f(**mapping)` a new dict. A callee with a
    // call slot of its own takes the dict there, and could keep it: it gets a
    // copy, through that slot, as the interpreter calls it (where a
    // vectorcall would unpack the dict into keyword names, and the callee
    // make a dict of them again). Any other callee is called by vectorcall,
    // which unpacks the dict onto its stack: it never sees the dict, so the
    // caller's own can go there as it is.
    Ref keywords;
    if (Py_IS_TYPE(mapping, &PyDict_Type)) {
        if (own_call_slot(callable) == nullptr)
            return steal(PyObject_VectorcallDict(callable, nullptr, 0, mapping));
        keywords = steal(PyDict_Copy(mapping));
    }
    else {
        keywords = keywords_from_mapping(names, callable, mapping);
    }
    if (!keywords)
        return Ref();
    // Read now, as the interpreter reads it at the call: the mapping's own
    // methods, which have just run, may have changed the callee's type.
    const ternaryfunc slot = own_call_slot(callable);
    if (slot == nullptr)
        return steal(PyObject_VectorcallDict(callable, nullptr, 0, keywords.get()));
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return Ref();
    Ref result = steal(slot(callable, names.empty_tuple, keywords.get()));
    Py_LeaveRecursiveCall();
    return checked_call_result(callable, std::move(result));
}

}  // namespace mail
