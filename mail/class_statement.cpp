#include "class_statement.hpp"

#include "annotations.hpp"
#include "compat.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lines.hpp"
#include "pending_error.hpp"
#include "traceback.hpp"
#include "translation.hpp"

namespace mail {

namespace {

constexpr const char *class_doc = "Mail sent by pelorn mail\n    ";

const CodeShape class_body_code = {"PelornMail", "PelornMail", line::class_statement, 0, 0,
                                   nullptr, 0};

/// One method of the class body: its function, the line of its decorator
/// and the line of its `def`.
struct MethodStatement {
    PyObject *Names::*name;
    const FunctionSpec *spec;
    int decorator_line;
    int def_line;
};

const MethodStatement methods[] = {
    {&Names::str_parse_attachment, &parse_attachment_spec, line::parse_attachment_decorator,
     line::parse_attachment_def},
    {&Names::str_parse_payload, &parse_payload_spec, line::parse_payload_decorator,
     line::parse_payload_def},
};

/// getattr(object, name) into `found`, left empty where that raises
/// AttributeError, as the class statement looks up its hooks. 0 when found
/// or absent, -1 on any other error.
int lookup_optional_attribute(PyObject *object, const char *name, Ref &found)
{
    PyObject *value;
    const int status = PyObject_GetOptionalAttrString(object, name, &value);
    found = steal(value);
    return status < 0 ? -1 : 0;
}

/// Looks up `key` in the class namespace into `found`, as the class body
/// reads a name: KeyError means absent. 0 when found or absent, -1 on error.
int lookup_in_namespace(PyObject *ns, PyObject *key, Ref &found)
{
    if (PyDict_CheckExact(ns)) {
        PyObject *value;
        const int status = PyDict_GetItemRef(ns, key, &value);
        found = steal(value);
        return status < 0 ? -1 : 0;
    }
    found = steal(PyObject_GetItem(ns, key));
    if (found)
        return 0;
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        return -1;
    PyErr_Clear();
    return 0;
}

/// The bases actually used: each declared base that is not a class but has
/// __mro_entries__ is replaced by the items that it returns. New reference.
Ref resolve_bases(PyObject *declared)
{
    Ref bases = steal(PyList_New(0));
    if (!bases)
        return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); ++i) {
        PyObject *base = PyTuple_GET_ITEM(declared, i);
        Ref mro_entries;
        if (!PyType_Check(base) && lookup_optional_attribute(base, "__mro_entries__", mro_entries) < 0)
            return Ref();
        if (!mro_entries) {
            if (PyList_Append(bases.get(), base) < 0)
                return Ref();
            continue;
        }
        Ref entries = steal(PyObject_CallOneArg(mro_entries.get(), declared));
        if (!entries)
            return Ref();
        Ref items = steal(PySequence_List(entries.get()));
        if (!items)
            return Ref();
        const Py_ssize_t end = PyList_GET_SIZE(bases.get());
        if (PyList_SetSlice(bases.get(), end, end, items.get()) < 0)
            return Ref();
    }
    return steal(PyList_AsTuple(bases.get()));
}

/// Whether the bases used differ from the declared ones: in length, or at a
/// position where they are neither the same object nor equal. 1, 0 or -1.
int bases_changed(PyObject *declared, PyObject *bases)
{
    if (PyTuple_GET_SIZE(declared) != PyTuple_GET_SIZE(bases))
        return 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        const int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(declared, i),
                                                   PyTuple_GET_ITEM(bases, i), Py_EQ);
        if (equal <= 0)
            return equal < 0 ? -1 : 1;
    }
    return 0;
}

/// The most derived of the types of the bases, starting from the type of the
/// first base (`type` when there is none). New reference.
Ref most_derived_metaclass(PyObject *bases)
{
    PyTypeObject *winner = PyTuple_GET_SIZE(bases) == 0 ? &PyType_Type
                                                       : Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate))
            continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise_metaclass_conflict();
        return Ref();
    }
    return incref(reinterpret_cast<PyObject *>(winner));
}

/// Whether `ns` can serve as a class namespace: a mapping, which has item
/// lookup and keys() (a list or a str has the one but not the other). 1, 0 or -1.
int is_mapping(PyObject *ns)
{
    if (!PyMapping_Check(ns))
        return 0;
    if (PyDict_Check(ns))
        return 1;
    Ref keys;
    if (lookup_optional_attribute(ns, "keys", keys) < 0)
        return -1;
    return keys ? 1 : 0;
}

/// The class namespace: what the metaclass's __prepare__ returns, or a new
/// dict when it has none. New reference.
Ref prepare_namespace(const Names &names, PyObject *metaclass, PyObject *bases)
{
    Ref prepare;
    if (lookup_optional_attribute(metaclass, "__prepare__", prepare) < 0)
        return Ref();
    if (!prepare)
        return steal(PyDict_New());
    PyObject *args[] = {names.str_PelornMail, bases};
    Ref ns = steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    if (!ns)
        return Ref();
    const int mapping = is_mapping(ns.get());
    if (mapping < 0)
        return Ref();
    if (!mapping) {
        raise_prepare_not_mapping(metaclass, ns.get());
        return Ref();
    }
    return ns;
}

/// The annotations of a method's `def`, as the compiler makes them: from
/// 3.14 on its __annotate__, whose `__classdict__` is the cell `classdict`;
/// before, {parameter: dict}, `dict` read from the class namespace then.
/// New reference.
Ref method_annotations(const ModuleScope &scope, PyObject *ns, PyObject *classdict,
                       const MethodStatement &method)
{
    const CodeShape &code = method.spec->code;
#if MAIL_DEFERRED_ANNOTATIONS
    (void)ns;
    return annotate_function(code, line::class_statement, method.def_line, scope.filename,
                             scope.globals, classdict);
#else
    (void)classdict;
    Ref annotation;
    if (lookup_in_namespace(ns, scope.state->names.str_dict, annotation) < 0)
        return Ref();
    if (!annotation)
        annotation = incref(reinterpret_cast<PyObject *>(&PyDict_Type));
    Ref annotations = steal(PyDict_New());
    if (!annotations)
        return Ref();
    if (PyDict_SetItemString(annotations.get(), code.varnames[1], annotation.get()) < 0)
        return Ref();
    return annotations;
#endif
}

/// The `@classmethod def name(cls, parameter: dict)` of the class body,
/// stored in `ns`. 0, or -1 with the class body's traceback entry added.
int define_method(const ModuleScope &scope, PyObject *ns, PyObject *classdict,
                  PyObject *module_name, const MethodStatement &method)
{
    const Names &names = scope.state->names;
    int line = method.decorator_line;
    const int result = [&]() -> int {
        Ref decorator;
        if (lookup_in_namespace(ns, names.str_classmethod, decorator) < 0)
            return -1;
        if (!decorator)
            decorator = incref(reinterpret_cast<PyObject *>(&PyClassMethod_Type));
        Ref annotations = method_annotations(scope, ns, classdict, method);
        if (!annotations)
            return -1;
        Ref function = function_new(*scope.state, *method.spec, scope.globals, scope.builtins, module_name,
                                    annotations.get(), scope.filename);
        if (!function)
            return -1;
        Ref decorated = steal(PyObject_CallOneArg(decorator.get(), function.get()));
        if (!decorated)
            return -1;
        line = method.def_line;
        return PyObject_SetItem(ns, names.*method.name, decorated.get());
    }();
    if (result < 0) {
        Ref code;
        {
            PendingError pending;
            Ref body = make_code(class_body_code, scope.filename);
            code = body ? code_at_line(body.get(), line) : Ref();
        }
        if (code)
            add_traceback_entry_in(code.get(), scope.globals, ns);
    }
    return result;
}

}  // namespace

int run_class_statement(const ModuleScope &scope)
{
    const Names &names = scope.state->names;
    Ref mail_base = load_global(scope.globals, scope.builtins, names.str_Mail);
    if (!mail_base)
        return -1;
    Ref declared = steal(PyTuple_Pack(1, mail_base.get()));
    if (!declared)
        return -1;
    Ref bases = resolve_bases(declared.get());
    if (!bases)
        return -1;
    Ref metaclass = most_derived_metaclass(bases.get());
    if (!metaclass)
        return -1;
    Ref ns = prepare_namespace(names, metaclass.get(), bases.get());
    if (!ns)
        return -1;

    PyObject *found_name;
    const int found = PyDict_GetItemRef(scope.globals, names.str___name__, &found_name);
    Ref module_name = steal(found_name);
    if (found == 0)
        raise_name_error(names.str___name__);
    if (!module_name)
        return -1;
    if (PyObject_SetItem(ns.get(), names.str___module__, module_name.get()) < 0)
        return -1;
    Ref doc = steal(PyUnicode_FromString(class_doc));
    if (!doc)
        return -1;
#if MAIL_QUALNAME_BEFORE_DOC
    // As the compiler of 3.12 and later orders them: __qualname__ (and from
    // 3.13 on the class statement's line) before the body's docstring.
    if (PyObject_SetItem(ns.get(), names.str___qualname__, names.str_PelornMail) < 0)
        return -1;
#if MAIL_CLASS_LINE_AND_ATTRIBUTES
    Ref firstlineno = steal(PyLong_FromLong(line::class_statement));
    if (!firstlineno || PyObject_SetItem(ns.get(), names.str___firstlineno__, firstlineno.get()) < 0)
        return -1;
#endif
    if (PyObject_SetItem(ns.get(), names.str___doc__, doc.get()) < 0)
        return -1;
#else
    if (PyObject_SetItem(ns.get(), names.str___doc__, doc.get()) < 0)
        return -1;
    if (PyObject_SetItem(ns.get(), names.str___qualname__, names.str_PelornMail) < 0)
        return -1;
#endif
#if MAIL_DEFERRED_ANNOTATIONS
    // The cell through which the methods' __annotate__ read the class's
    // names: the namespace until the metaclass makes the class, which then
    // puts the class's own dict into it.
    Ref classdict = steal(PyCell_New(ns.get()));
    if (!classdict)
        return -1;
#else
    Ref classdict;
#endif
    for (const MethodStatement &method : methods) {
        if (define_method(scope, ns.get(), classdict.get(), module_name.get(), method) < 0)
            return -1;
    }
#if MAIL_CLASS_LINE_AND_ATTRIBUTES
    // The names that the methods assign as attributes of their first
    // argument: none.
    Ref static_attributes = steal(PyTuple_New(0));
    if (!static_attributes ||
        PyObject_SetItem(ns.get(), names.str___static_attributes__, static_attributes.get()) < 0)
        return -1;
#endif
#if MAIL_DEFERRED_ANNOTATIONS
    if (PyObject_SetItem(ns.get(), names.str___classdictcell__, classdict.get()) < 0)
        return -1;
#endif

    const int changed = bases_changed(declared.get(), bases.get());
    if (changed < 0)
        return -1;
    if (changed && PyObject_SetItem(ns.get(), names.str___orig_bases__, declared.get()) < 0)
        return -1;

    PyObject *args[] = {names.str_PelornMail, bases.get(), ns.get()};
    Ref cls = steal(PyObject_Vectorcall(metaclass.get(), args, 3, nullptr));
    if (!cls)
        return -1;
    return PyDict_SetItem(scope.globals, names.str_PelornMail, cls.get());
}

}  // namespace mail
