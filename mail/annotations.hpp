// Deferred annotations (3.14 on, PEP 649): a function's annotations are
// evaluated when first read, by its __annotate__, a function that the
// compiler makes beside it. The module's methods get that very function:
// compiled from their def statements, at the listing's lines, so that its
// code, names, closure and evaluation are the compiler's own.
#pragma once

#include "compat.hpp"
#include "traceback.hpp"

namespace mail {

#if MAIL_DEFERRED_ANNOTATIONS

/// The __annotate__ of the method of `code` (its parameters `code.varnames`,
/// the second annotated `dict`), defined at `def_line` in the body of the
/// class PelornMail at `class_line`, in file `filename`, with globals
/// `globals`; its `__classdict__` is the cell `classdict`, which the class
/// statement puts into the namespace as __classdictcell__. Borrows all; new
/// reference.
Ref annotate_function(const CodeShape &code, int class_line, int def_line, PyObject *filename,
                      PyObject *globals, PyObject *classdict);

#endif

}  // namespace mail
