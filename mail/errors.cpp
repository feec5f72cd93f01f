#include "errors.hpp"

#include "compat.hpp"
#include "suggestion.hpp"

namespace mail {

namespace {

/// `__name__` of the type of `object`, read as an attribute. New reference.
Ref type_name(PyObject *object)
{
    return steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(object)), "__name__"));
}

/// Raises TypeError with the message `format % (first, second)`, both values
/// rendered by str(); a failure to form the message propagates instead.
void raise_type_error_pair(const char *format, PyObject *first, PyObject *second)
{
    Ref message = steal(PyUnicode_FromFormat(format, first, second));
    if (!message)
        return;
    PyErr_SetObject(PyExc_TypeError, message.get());
}

/// How the interpreter names a callable in its call errors, "module.qualname()"
/// ("qualname()" for builtins or no module, str() of it without a
/// __qualname__), formed from its attributes as the listing's _function_str
/// forms it. New reference; empty with an error set.
Ref function_str(PyObject *callable)
{
    PyObject *found;
    if (PyObject_GetOptionalAttrString(callable, "__qualname__", &found) < 0)
        return Ref();
    Ref qualname = steal(found);
    if (!qualname)
        return steal(PyObject_Str(callable));
    if (PyObject_GetOptionalAttrString(callable, "__module__", &found) < 0)
        return Ref();
    Ref module = steal(found);
    if (module && module.get() != Py_None) {
        Ref builtins = steal(PyUnicode_FromString("builtins"));
        if (!builtins)
            return Ref();
        const int other = PyObject_RichCompareBool(module.get(), builtins.get(), Py_NE);
        if (other < 0)
            return Ref();
        if (other)
            return steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
    }
    return steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

}  // namespace

void raise_name_error(PyObject *name)
{
    Ref message = steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message)
        return;
    Ref error = steal(PyObject_CallOneArg(PyExc_NameError, message.get()));
    if (!error)
        return;
    // The name lets the interpreter suggest a close match when it prints the error.
    if (PyObject_SetAttrString(error.get(), "name", name) < 0)
        return;
    PyErr_SetObject(PyExc_NameError, error.get());
}

namespace {

/// The location that "cannot import name" names for the module `from`, as
/// the running interpreter finds it: the origin of its spec where the spec
/// has a location (3.13.1 on), else its file. Empty without an error when
/// there is none, empty with an error when reading the spec failed.
Ref import_error_location(PyObject *from)
{
    if (import_error_names_origin()) {
        PyObject *found;
        if (PyObject_GetOptionalAttrString(from, "__spec__", &found) < 0)
            return Ref();
        Ref spec = steal(found);
        if (!spec)
            return Ref();
        if (PyObject_GetOptionalAttrString(spec.get(), "has_location", &found) < 0)
            return Ref();
        Ref has_location = steal(found);
        const int located = has_location ? PyObject_IsTrue(has_location.get()) : 0;
        if (located < 0)
            return Ref();
        Ref origin;
        if (located) {
            if (PyObject_GetOptionalAttrString(spec.get(), "origin", &found) < 0)
                return Ref();
            origin = steal(found);
            if (origin && !PyUnicode_Check(origin.get()))
                origin = Ref();
        }
        if (origin || !PyModule_Check(from) || !import_error_names_file())
            return origin;
    }
    Ref path = steal(PyModule_GetFilenameObject(from));
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        return Ref();
    }
    return path;
}

}  // namespace

void raise_cannot_import(PyObject *name, PyObject *from)
{
    Ref from_name = steal(PyObject_GetAttrString(from, "__name__"));
    if (!from_name || !PyUnicode_Check(from_name.get())) {
        PyErr_Clear();
        from_name = Ref();
    }
    Ref shown_name;
    if (from_name) {
        shown_name = incref(from_name.get());
    }
    else {
        shown_name = steal(PyUnicode_FromString("<unknown module name>"));
        if (!shown_name)
            return;
    }
    Ref path = import_error_location(from);
    if (!path && PyErr_Occurred())
        return;
    Ref message = path ? steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                    shown_name.get(), path.get()))
                       : steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                    name, shown_name.get()));
    if (!message)
        return;
    PyErr_SetImportError(message.get(), from_name.get(), path.get());
#if MAIL_IMPORT_ERROR_NAME_FROM
    // The name that was not found, for the interpreter's "Did you mean".
    Ref error = steal(PyErr_GetRaisedException());
    if (PyObject_SetAttrString(error.get(), "name_from", name) < 0)
        return;
    PyErr_SetRaisedException(error.release());
#endif
}

void raise_metaclass_conflict()
{
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases");
}

void raise_prepare_not_mapping(PyObject *metaclass, PyObject *ns)
{
    Ref metaclass_name = steal(PyObject_GetAttrString(metaclass, "__name__"));
    if (!metaclass_name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return;
        PyErr_Clear();
        metaclass_name = steal(PyUnicode_FromString("<metaclass>"));
        if (!metaclass_name)
            return;
    }
    Ref ns_type_name = type_name(ns);
    if (!ns_type_name)
        return;
    raise_type_error_pair("%S.__prepare__() must return a mapping, not %S",
                          metaclass_name.get(), ns_type_name.get());
}

void raise_kwargs_not_mapping(PyObject *callable, PyObject *mapping)
{
#if MAIL_KWARGS_VALUE_ERRORS
    (void)callable;
    PyErr_Format(PyExc_TypeError, "Value after ** must be a mapping, not %T", mapping);
#else
    Ref description = function_str(callable);
    if (!description)
        return;
    Ref mapping_type_name = type_name(mapping);
    if (!mapping_type_name)
        return;
    raise_type_error_pair("%S argument after ** must be a mapping, not %S", description.get(),
                          mapping_type_name.get());
#endif
}

void raise_kwargs_repeated(PyObject *callable, PyObject *key)
{
    Ref description = function_str(callable);
    if (!description)
        return;
    raise_type_error_pair("%S got multiple values for keyword argument '%S'", description.get(),
                          key);
}

void raise_cannot_pickle_function()
{
    PyErr_SetString(PyExc_TypeError, "cannot pickle 'function' object");
}

void raise_keywords_not_strings(PyObject *qualname)
{
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname);
}

void raise_unexpected_keyword(PyObject *qualname, PyObject *keyword, PyObject *names,
                              Py_ssize_t count)
{
    // Held across the suggestion, whose import can run Python code that sets
    // the function's __qualname__.
    Ref name = incref(qualname);
    Ref suggestion = keyword_suggestion(names, count, keyword);
    if (suggestion.get() != Py_None) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", name.get(),
                     keyword, suggestion.get());
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", name.get(),
                 keyword);
}

void raise_repeated_argument(PyObject *qualname, PyObject *parameter)
{
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname,
                 parameter);
}

void raise_too_many_positional(PyObject *qualname, Py_ssize_t argcount, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                 qualname, argcount, argcount == 1 ? "" : "s", given,
                 given == 1 ? "was" : "were");
}

void raise_missing_arguments(PyObject *qualname, PyObject *const *missing, Py_ssize_t count)
{
    // Listed as the interpreter lists them: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    Ref names = steal(PyUnicode_FromString(""));
    if (!names)
        return;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const char *separator = i == 0 ? "" : (count == 2 ? " and " : (i + 1 == count ? ", and " : ", "));
        Ref joined = steal(PyUnicode_FromFormat("%U%s%R", names.get(), separator, missing[i]));
        if (!joined)
            return;
        names = std::move(joined);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", qualname,
                 count, count == 1 ? "" : "s", names.get());
}

}  // namespace mail
