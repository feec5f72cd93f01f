#include "suggestion.hpp"

#include "compat.hpp"

namespace mail {

Ref keyword_suggestion(PyObject *names, Py_ssize_t count, PyObject *keyword)
{
#if MAIL_KEYWORD_SUGGESTIONS
    // The algorithm is reachable from an extension only through the
    // interpreter's module _suggestions (compat.hpp lists it). A suggestion
    // that cannot be made is none.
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
