// The class statement `class PelornMail(Mail): ...`, run as the interpreter
// runs one: the bases and their __mro_entries__, the most derived metaclass,
// its __prepare__, the class body, and the call of the metaclass.
#pragma once

#include "state.hpp"

namespace mail {

/// What the module's statements share while they run (all borrowed).
struct ModuleScope {
    State *state;         // the module's own
    PyObject *globals;    // the module namespace
    PyObject *builtins;   // the interpreter's builtins
    PyObject *filename;   // the file that traceback entries name
};

/// Creates the class and binds it as PelornMail in the module namespace.
/// 0, or -1 with the error set; a failure inside the class body carries the
/// body's own traceback entry.
int run_class_statement(const ModuleScope &scope);

}  // namespace mail
