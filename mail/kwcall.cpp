#include "kwcall.hpp"

#include "errors.hpp"

namespace mail {

namespace {

/// The keyword dictionary made from a mapping that is not an exact dict:
/// its keys() in order, each value read by its own item lookup. New reference.
Ref keywords_from_mapping(const Names &names, PyObject *callable, PyObject *mapping)
{
    Ref keys = steal(PyObject_CallMethodNoArgs(mapping, names.str_keys));
    if (!keys) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_kwargs_not_mapping(callable, mapping);
        }
        return Ref();
    }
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

/// Calls `callable` with no positional arguments and the exact dict
/// `keywords` as its keyword arguments. A callable without vectorcall (a
/// class, the usual case) gets the dict through its type's call slot as it
/// is; one with vectorcall gets it unpacked into keyword names. Borrows
/// both; new reference.
Ref call_with_keywords(PyObject *callable, PyObject *keywords)
{
    return steal(PyObject_VectorcallDict(callable, nullptr, 0, keywords));
}

}  // namespace

Ref call_with_mapping(const Names &names, PyObject *callable, PyObject *mapping)
{
    if (Py_IS_TYPE(mapping, &PyDict_Type))
        return call_with_keywords(callable, mapping);
    Ref keywords = keywords_from_mapping(names, callable, mapping);
    if (!keywords)
        return Ref();
    return call_with_keywords(callable, keywords.get());
}

}  // namespace mail
