// The interpreter's "Did you mean ...?" for an unexpected keyword argument.
#pragma once

#include "ref.hpp"

namespace mail {

/// The parameter name that the interpreter suggests for an unexpected keyword
/// argument `keyword` (a str) among the first `count` names of the tuple
/// `names`, or None where the interpreter makes no suggestion (before 3.13)
/// or none can be made. Borrows all; new reference.
Ref keyword_suggestion(PyObject *names, Py_ssize_t count, PyObject *keyword);

}  // namespace mail
