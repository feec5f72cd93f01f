// Initialisation of the extension module `mail` (imported as `pelorn.mail`),
// in the multi-phase form: each interpreter that imports it gets a module of
// its own, with its own state. Executing it runs the statements at the top
// of pelorn/_source/mail.py, its imports and the class statement
// (class_statement.cpp), at the lines of the generated line constants.
//
// Interpreters. The module declares that it may load in an interpreter with
// a GIL of its own (and so in every other kind), since nothing of one
// interpreter is reached from another:
// - No Python object lives in static storage. What the module keeps is in
//   its state (state.hpp), made by each interpreter's execution of it: the
//   interned strings, the heap type of its functions, the datetime module
//   and its C API's types,
//   what json.dumps reads (json_guards.hpp) and a plain object that stands
//   for a missing key. The statics are constant tables (this file's, the
//   names' spelling, the function type's spec, the line constants) and
//   PyModuleDef, which CPython itself sets up once.
// - json, email.utils, kest_mail and datetime are imported by the
//   statements in each interpreter, as that interpreter's own modules (and
//   json.encoder and _json read from its sys.modules); the datetime C API table is read from that interpreter's own capsule into
//   a local (dates.cpp), never into datetime.h's process-wide pointer.
//   Where _datetime does not load there (3.12, whose _datetime refuses such
//   interpreters, or one where its import fails), datetime is the
//   pure-Python module, and the types are read as its classes and used
//   through their methods only.
// - The function type is registered in that interpreter's own
//   copyreg.dispatch_table (copying.hpp) for as long as the module lives.
// - What the module reads of the interpreter's internals is per thread or
//   per object: the thread state's recursion counters, a code object's
//   fields. Its private calls (_PyDict_Pop before 3.13, the _suggestions
//   module from 3.13 on, imported at each use) act on what they are given,
//   in the calling interpreter.
// - A borrowed reference is never kept across calls: every lookup gives a
//   strong one (free-threaded builds need the same).
#include "class_statement.hpp"
#include "compat.hpp"
#include "copying.hpp"
#include "dates.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "lines.hpp"
#include "pending_error.hpp"
#include "traceback.hpp"

namespace mail {

namespace {

const CodeShape module_code = {"<module mail>", "<module mail>", line::import_json, 0, 0,
                                nullptr, 0};

/// One `import` statement: module name, the names that it binds in order
/// (none: bind the module itself under its own name), and its line.
struct ImportStatement {
    PyObject *Names::*module;
    PyObject *Names::*const *names;
    Py_ssize_t count;
    int line;
};

PyObject *Names::*const email_utils_names[] = {&Names::str_parsedate_to_datetime};
PyObject *Names::*const kest_mail_names[] = {&Names::str_Mail, &Names::str_MailAttachment,
                                             &Names::str_MailField};

const ImportStatement imports[] = {
    {&Names::str_json, nullptr, 0, line::import_json},
    {&Names::str_email_utils, email_utils_names, 1, line::import_email_utils},
    {&Names::str_kest_mail, kest_mail_names, 3, line::import_kest_mail},
};

/// `from <module> import name`: the attribute, or else the submodule of that
/// name, as the interpreter's import statement finds it. New reference.
Ref import_from(const Names &names, PyObject *module, PyObject *name)
{
    Ref value = steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    Ref package = steal(PyObject_GetAttr(module, names.str___name__));
    if (package && PyUnicode_Check(package.get())) {
        Ref full_name = steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full_name)
            return Ref();
        value = steal(PyImport_GetModule(full_name.get()));
        if (value || PyErr_Occurred())
            return value;
    }
    PyErr_Clear();
    raise_cannot_import(name, module);
    return Ref();
}

/// Runs one import statement through the builtins' __import__. 0 or -1.
int run_import(const ModuleScope &scope, const ImportStatement &statement)
{
    const Names &names = scope.state->names;
    PyObject *found_import;
    const int found = PyDict_GetItemRef(scope.builtins, names.str___import__, &found_import);
    Ref import = steal(found_import);
    if (found == 0)
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    if (!import)
        return -1;
    PyObject *module_name = names.*statement.module;
    Ref fromlist;
    if (statement.count == 0) {
        fromlist = incref(Py_None);
    }
    else {
        fromlist = steal(PyTuple_New(statement.count));
        if (!fromlist)
            return -1;
        for (Py_ssize_t i = 0; i < statement.count; ++i)
            PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(names.*statement.names[i]));
    }
    Ref level = steal(PyLong_FromLong(0));
    if (!level)
        return -1;
    PyObject *args[] = {module_name, scope.globals, Py_None, fromlist.get(), level.get()};
    Ref imported = steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
    if (!imported)
        return -1;
    if (statement.count == 0)
        return PyDict_SetItem(scope.globals, module_name, imported.get());
    for (Py_ssize_t i = 0; i < statement.count; ++i) {
        PyObject *name = names.*statement.names[i];
        Ref value = import_from(names, imported.get(), name);
        if (!value)
            return -1;
        if (PyDict_SetItem(scope.globals, name, value.get()) < 0)
            return -1;
    }
    return 0;
}

/// Adds the module's own traceback entry at `line` to the pending exception.
void module_traceback(const ModuleScope &scope, int line)
{
    Ref at_line;
    {
        PendingError pending;
        Ref code = make_code(module_code, scope.filename);
        at_line = code ? code_at_line(code.get(), line) : Ref();
    }
    if (at_line)
        add_traceback_entry_in(at_line.get(), scope.globals, scope.globals);
}

/// The statements of the module, in order. 0, or -1 with the error set and
/// the traceback entry of the failing line added.
int run_statements(State &state, PyObject *globals, PyObject *filename)
{
    if (PyDict_SetItem(globals, state.names.str___doc__, Py_None) < 0)
        return -1;
    Ref builtins = steal(PyEval_GetFrameBuiltins());
    if (!builtins)
        return -1;
    const ModuleScope scope = {&state, globals, builtins.get(), filename};
    for (const ImportStatement &statement : imports) {
        if (run_import(scope, statement) < 0) {
            module_traceback(scope, statement.line);
            return -1;
        }
    }
    if (run_class_statement(scope) < 0) {
        module_traceback(scope, line::class_statement);
        return -1;
    }
    return 0;
}

/// Executes the module: its state, then its statements, then the function
/// type's registration for copy and pickle. The import system has put the
/// module into sys.modules under its name already, and takes it out again
/// where this fails (importlib._bootstrap._load_unlocked, the same on every
/// version), as it does a Python module whose statements fail. 0 or -1.
int exec_module(PyObject *module)
{
    Ref filename = source_filename(module);
    if (!filename)
        return -1;
    State &state = module_state(module);
    if (state_init(state, module) < 0)
        return -1;
    state.function_type = function_type_new();
    if (state.function_type == nullptr)
        return -1;
    // The datetime module and json's objects are read once the statements
    // have imported json and email.utils, and so datetime: no import may
    // come before theirs.
    if (run_statements(state, PyModule_GetDict(module), filename.get()) < 0 ||
        dates_init(state.dates) < 0 || json_guards_init(state.json) < 0 ||
        copying_register(state) < 0)
        return -1;
    return 0;
}

int module_traverse(PyObject *module, visitproc visit, void *arg)
{
    return state_traverse(module_state(module), visit, arg);
}

// The functions refer back to the module, so a collection of the module
// breaks those cycles here, once the functions are garbage as well: the
// function type's entry in copyreg's table goes with them. The rest is
// released only with the module itself: nothing else holds a cycle through
// it.
int module_clear(PyObject *module)
{
    State &state = module_state(module);
    copying_release(state);
    state_clear(state);
    return 0;
}

void module_free(void *module)
{
    State &state = module_state(static_cast<PyObject *>(module));
    copying_release(state);
    state_free(state);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // Each interpreter gets a module of its own, one with a GIL of its own
    // too: see the notes at the top of this file.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#ifdef Py_mod_gil
    // Safe without the GIL: every lookup takes a strong reference, the
    // functions' own attributes are read and set under their lock, nothing
    // is cached lazily and nothing process-wide is written.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "mail",   // the import system names the module after its spec
    nullptr,  // no docstring
    sizeof(State),
    nullptr,  // no module-level functions
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

}  // namespace mail

PyMODINIT_FUNC PyInit_mail()
{
    return PyModuleDef_Init(&mail::module_def);
}
