#include "kwcall.hpp"

#include "compat.hpp"
#include "errors.hpp"

namespace mail {

namespace {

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

}  // namespace

Ref call_with_mapping(const Names &names, PyObject *callable, PyObject *mapping)
{
    // Python's `f(**mapping)` always builds a new dict first, even from an
    // exact dict, and hands the callee only that: CPython's call machinery
    // (unpacking the dict onto a vectorcall's stack) walks it unlocked,
    // sized before an allocation that can run a finalizer, so the caller's
    // own dict, which another thread or a finalizer may change, never goes
    // there. An exact dict is merged into a new one, as the interpreter's
    // own `**` does it (under both locks where there is no GIL): not
    // PyDict_Copy, whose fast copy on 3.11 allocates the new dict, which can
    // run the collector and so a finalizer that changes the entry, between
    // copying the entry's table and reading its size, and so makes a dict
    // whose size is not its table's.
    Ref keywords;
    if (Py_IS_TYPE(mapping, &PyDict_Type)) {
        keywords = steal(PyDict_New());
        if (keywords && PyDict_Merge(keywords.get(), mapping, 1) < 0)
            return Ref();
    } else {
        keywords = keywords_from_mapping(names, callable, mapping);
    }
    if (!keywords)
        return Ref();
    // The way of calling is chosen at the call, as the interpreter chooses
    // it there: the mapping's own methods, which have just run, may have
    // changed the callee.
    return steal(PyObject_Call(callable, names.empty_tuple, keywords.get()));
}

}  // namespace mail
