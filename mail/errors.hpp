// Raisers for the messages that the module forms itself, worded as the
// interpreter words them. Each sets the error and returns nothing: the caller
// returns its own failure value on the next line.
#pragma once

#include "ref.hpp"

namespace mail {

/// NameError "name '%s' is not defined", with its `name` attribute set.
void raise_name_error(PyObject *name);

/// ImportError "cannot import name %R from %R (%S)" for `name` missing from `from`.
void raise_cannot_import(PyObject *name, PyObject *from);

/// TypeError of a metaclass conflict among the bases of a class.
void raise_metaclass_conflict();

/// TypeError "%s.__prepare__() must return a mapping, not %s".
void raise_prepare_not_mapping(PyObject *metaclass, PyObject *ns);

/// TypeError "%s argument after ** must be a mapping, not %s"; from 3.15 on
/// "Value after ** must be a mapping, not %T", as the interpreter says it.
void raise_kwargs_not_mapping(PyObject *callable, PyObject *mapping);

/// TypeError "%s got multiple values for keyword argument '%s'".
void raise_kwargs_repeated(PyObject *callable, PyObject *key);

/// TypeError "cannot pickle 'function' object", as Python's functions raise
/// it where they are asked to reduce themselves.
void raise_cannot_pickle_function();

/// The TypeErrors of a call that does not fit a function of plain
/// positional-or-keyword parameters, named by the function's qualified name.
void raise_keywords_not_strings(PyObject *qualname);
/// The first `count` names of the tuple `names` are those that a keyword may
/// bind; from 3.13 on the message suggests the closest one, as the
/// interpreter's does.
void raise_unexpected_keyword(PyObject *qualname, PyObject *keyword, PyObject *names,
                              Py_ssize_t count);
void raise_repeated_argument(PyObject *qualname, PyObject *parameter);
void raise_too_many_positional(PyObject *qualname, Py_ssize_t argcount, Py_ssize_t given);
/// `missing` lists the names of the missing parameters, in order.
void raise_missing_arguments(PyObject *qualname, PyObject *const *missing, Py_ssize_t count);

}  // namespace mail
