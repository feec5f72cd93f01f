#include "kwcall.hpp"

#include "errors.hpp"
#include "names.hpp"

namespace mail {

namespace {

/// The keyword dictionary made from a mapping that is not an exact dict:
/// its keys() in order, each value read by its own item lookup. New reference.
Ref keywords_from_mapping(PyObject *callable, PyObject *mapping)
{
    Ref keys = steal(PyObject_CallMethodNoArgs(mapping, str_keys));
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
/// `keywords` as its keyword arguments. Borrows both; new reference.
Ref call_with_keywords(PyObject *callable, PyObject *keywords)
{
#if PY_VERSION_HEX < 0x030D0000  // _Py_CheckFunctionResult is internal from 3.13 on
    // A callable whose type has a call slot of its own (a class, or a type
    // such as dict) takes the dict there as it is, where a vectorcall would
    // first unpack it into keyword names and the callee make a dict again:
    // what PyObject_Call does for a callable without vectorcall.
    const ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call != nullptr && call != PyVectorcall_Call && PyDict_GET_SIZE(keywords) != 0) {
        if (Py_EnterRecursiveCall(" while calling a Python object"))
            return Ref();
        PyObject *result = call(callable, empty_tuple, keywords);
        Py_LeaveRecursiveCall();
        return steal(_Py_CheckFunctionResult(PyThreadState_Get(), callable, result, nullptr));
    }
#endif
    return steal(PyObject_VectorcallDict(callable, nullptr, 0, keywords));
}

}  // namespace

Ref call_with_mapping(PyObject *callable, PyObject *mapping)
{
    if (Py_IS_TYPE(mapping, &PyDict_Type))
        return call_with_keywords(callable, mapping);
    Ref keywords = keywords_from_mapping(callable, mapping);
    if (!keywords)
        return Ref();
    return call_with_keywords(callable, keywords.get());
}

}  // namespace mail
