// Initialisation of the extension module `mail` (imported as `pelorn.mail`).
// Importing it runs the statements of this Python module, whose line numbers
// are the ones that traceback entries report:
//
//  1  import json
//  2  from email.utils import parsedate_to_datetime
//  3  from kest_mail import Mail, MailAttachment, MailField
//  4
//  5
//  6  class PelornMail(Mail):
//     ...                         (class_statement.cpp, translation.cpp)
#include "class_statement.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "names.hpp"
#include "traceback.hpp"
#include "translation.hpp"

namespace mail {

namespace {

const CodeShape module_code = {"<module mail>", "<module mail>", 1, 0, 0, nullptr, 0};

constexpr int class_statement_line = 6;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "mail",   // the host prefixes the package while it imports the module
    nullptr,  // no docstring
    -1,       // single-phase, no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

/// One `import` statement: module name, the names that it binds in order
/// (none: bind the module itself under its own name), and its line.
struct ImportStatement {
    PyObject *const *module;
    PyObject *const *const *names;
    Py_ssize_t count;
    int line;
};

PyObject *const *const email_utils_names[] = {&str_parsedate_to_datetime};
PyObject *const *const kest_mail_names[] = {&str_Mail, &str_MailAttachment, &str_MailField};

const ImportStatement imports[] = {
    {&str_json, nullptr, 0, 1},
    {&str_email_utils, email_utils_names, 1, 2},
    {&str_kest_mail, kest_mail_names, 3, 3},
};

/// `from <module> import name`: the attribute, or else the submodule of that
/// name, as the interpreter's import statement finds it. New reference.
Ref import_from(PyObject *module, PyObject *name)
{
    Ref value = steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    Ref package = steal(PyObject_GetAttr(module, str___name__));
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
    PyObject *import = PyDict_GetItemWithError(scope.builtins, str___import__);
    if (import == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return -1;
    }
    Ref keep_import = incref(import);
    Ref fromlist;
    if (statement.count == 0) {
        fromlist = incref(Py_None);
    }
    else {
        fromlist = steal(PyTuple_New(statement.count));
        if (!fromlist)
            return -1;
        for (Py_ssize_t i = 0; i < statement.count; ++i)
            PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(*statement.names[i]));
    }
    Ref level = steal(PyLong_FromLong(0));
    if (!level)
        return -1;
    PyObject *args[] = {*statement.module, scope.globals, Py_None, fromlist.get(), level.get()};
    Ref imported = steal(PyObject_Vectorcall(import, args, 5, nullptr));
    if (!imported)
        return -1;
    if (statement.count == 0)
        return PyDict_SetItem(scope.globals, *statement.module, imported.get());
    for (Py_ssize_t i = 0; i < statement.count; ++i) {
        Ref value = import_from(imported.get(), *statement.names[i]);
        if (!value)
            return -1;
        if (PyDict_SetItem(scope.globals, *statement.names[i], value.get()) < 0)
            return -1;
    }
    return 0;
}

/// Adds the module's own traceback entry at `line` to the pending exception.
void module_traceback(const ModuleScope &scope, int line)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref code = scope.filename != nullptr ? make_code(module_code, scope.filename) : Ref();
    Ref at_line = code ? code_at_line(code.get(), line) : Ref();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (at_line)
        add_traceback_entry_in(at_line.get(), scope.globals, scope.globals);
}

/// The statements of the module, in order. 0, or -1 with the error set and
/// the traceback entry of the failing line added.
int run_statements(PyObject *globals)
{
    if (PyDict_SetItem(globals, str___doc__, Py_None) < 0)
        return -1;
    ModuleScope scope = {globals, PyEval_GetBuiltins(), nullptr};
    PyObject *name = PyDict_GetItemWithError(globals, str___name__);
    if (name == nullptr)
        return -1;
    Ref filename = source_filename(name);
    if (!filename)
        return -1;
    scope.filename = filename.get();
    for (const ImportStatement &statement : imports) {
        if (run_import(scope, statement) < 0) {
            module_traceback(scope, statement.line);
            return -1;
        }
    }
    if (run_class_statement(scope) < 0) {
        module_traceback(scope, class_statement_line);
        return -1;
    }
    return 0;
}

/// Takes the module out of sys.modules again after its statements failed,
/// keeping their exception; a failure of the removal itself is dropped.
void unregister(PyObject *globals)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref name = incref(PyDict_GetItemWithError(globals, str___name__));
    if (name && PyObject_DelItem(PyImport_GetModuleDict(), name.get()) < 0)
        PyErr_Clear();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

/// Registers the module in sys.modules and runs its statements. 0 or -1.
int initialise(PyObject *module)
{
    if (names_init() < 0 || function_type_init() < 0 || translation_init() < 0)
        return -1;
    Ref name = steal(PyModule_GetNameObject(module));
    if (!name)
        return -1;
    if (PyObject_SetItem(PyImport_GetModuleDict(), name.get(), module) < 0)
        return -1;
    PyObject *globals = PyModule_GetDict(module);
    if (run_statements(globals) < 0) {
        unregister(globals);
        return -1;
    }
    return 0;
}

}  // namespace

}  // namespace mail

PyMODINIT_FUNC PyInit_mail()
{
    mail::Ref module = mail::steal(PyModule_Create(&mail::module_def));
    if (!module)
        return nullptr;
    if (mail::initialise(module.get()) < 0)
        return nullptr;
    return module.release();
}
