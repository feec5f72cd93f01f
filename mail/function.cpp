#include "function.hpp"

#include <structmember.h>

#include <new>
#include <utility>

#include "copying.hpp"
#include "errors.hpp"
#include "frame_guard.hpp"
#include "pending_error.hpp"

namespace mail {

namespace {

constexpr Py_ssize_t parameter_count = 2;

Function *as_function(PyObject *self) { return reinterpret_cast<Function *>(self); }

/// A strong reference to the object attribute in `slot` of `self` (or
/// empty, with no error, for NULL), read under the function's lock: another
/// thread may set it at the same time.
Ref held_slot([[maybe_unused]] PyObject *self, PyObject *const &slot)
{
    Ref text;
    Py_BEGIN_CRITICAL_SECTION(self);
    text = incref(slot);
    Py_END_CRITICAL_SECTION();
    return text;
}

/// The name of parameter `index` (borrowed from the code's local names).
PyObject *parameter_name(Function *self, Py_ssize_t index)
{
    return PyTuple_GET_ITEM(self->varnames, index);
}

/// The call's own references to its arguments. A Python frame owns what it
/// was passed; so does a call of these functions, since a caller's references
/// can go away while the body runs Python code (a partial whose arguments are
/// replaced from inside the call, for one).
class HeldArguments {
public:
    /// 0, or -1 with an error set.
    int hold(PyObject *const *args, Py_ssize_t count, PyObject *kwnames)
    {
        kwnames_ = incref(kwnames);
        if (count <= parameter_count) {
            for (Py_ssize_t i = 0; i < count; ++i)
                few_[i] = incref(args[i]);
            return 0;
        }
        // More than the function takes: the binding rejects the call, but its
        // message may still run Python code that reads them.
        many_ = steal(PyTuple_New(count));
        if (!many_)
            return -1;
        for (Py_ssize_t i = 0; i < count; ++i)
            PyTuple_SET_ITEM(many_.get(), i, Py_NewRef(args[i]));
        return 0;
    }

private:
    Ref kwnames_;
    Ref few_[parameter_count];
    Ref many_;
};

/// Binds a call's arguments to the two parameters as the interpreter binds a
/// Python function's: positionals first, then keywords, then the checks for
/// surplus and missing arguments, in that order. `bound` borrows; 0 or -1.
int bind_arguments(Function *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject *bound[parameter_count])
{
    bound[0] = bound[1] = nullptr;
    const Py_ssize_t positional = nargs < parameter_count ? nargs : parameter_count;
    for (Py_ssize_t i = 0; i < positional; ++i)
        bound[i] = args[i];
    const Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkwargs; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            raise_keywords_not_strings(function_qualname(self).get());
            return -1;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t j = 0; j < parameter_count && index < 0; ++j) {
            if (parameter_name(self, j) == keyword)
                index = j;
        }
        for (Py_ssize_t j = 0; j < parameter_count && index < 0; ++j) {
            const int equal = PyObject_RichCompareBool(keyword, parameter_name(self, j), Py_EQ);
            if (equal < 0)
                return -1;
            if (equal)
                index = j;
        }
        if (index < 0) {
            raise_unexpected_keyword(function_qualname(self).get(), keyword, self->varnames, parameter_count);
            return -1;
        }
        if (bound[index] != nullptr) {
            raise_repeated_argument(function_qualname(self).get(), keyword);
            return -1;
        }
        bound[index] = args[nargs + k];
    }
    if (nargs > parameter_count) {
        raise_too_many_positional(function_qualname(self).get(), parameter_count, nargs);
        return -1;
    }
    PyObject *missing[parameter_count];
    Py_ssize_t nmissing = 0;
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        if (bound[i] == nullptr)
            missing[nmissing++] = parameter_name(self, i);
    }
    if (nmissing > 0) {
        raise_missing_arguments(function_qualname(self).get(), missing, nmissing);
        return -1;
    }
    return 0;
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames)
{
    Ref keep_self = incref(callable);
    Function *self = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    HeldArguments held;
    if (held.hold(args, nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0), kwnames) < 0)
        return nullptr;
    PyObject *bound[parameter_count];
    if (bind_arguments(self, args, nargs, kwnames, bound) < 0)
        return nullptr;
    // The frame is entered once the arguments are bound, as the interpreter
    // enters a Python function's; a frame that cannot be entered has no
    // traceback entry of its own.
    FrameGuard frame;
    if (frame.enter() < 0)
        return nullptr;
    PyObject *result = self->spec->body(self, bound[0], bound[1]);
    assert(result != nullptr || PyErr_Occurred());
    return result;
}

/// Binds the function to an instance, as a Python function does.
PyObject *function_descr_get(PyObject *self, PyObject *instance, PyObject *)
{
    if (instance == nullptr || instance == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self)
{
    Ref qualname = function_qualname(as_function(self));
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

int function_traverse(PyObject *object, visitproc visit, void *arg)
{
    Function *self = as_function(object);
    Py_VISIT(Py_TYPE(object));
#define MAIL_VISIT_FIELD(field) Py_VISIT(self->field);
    MAIL_FUNCTION_FIELDS(MAIL_VISIT_FIELD)
#undef MAIL_VISIT_FIELD
    return 0;
}

int function_clear(PyObject *object)
{
    Function *self = as_function(object);
#define MAIL_CLEAR_FIELD(field) Py_CLEAR(self->field);
    MAIL_FUNCTION_FIELDS(MAIL_CLEAR_FIELD)
#undef MAIL_CLEAR_FIELD
    return 0;
}

void function_dealloc(PyObject *object)
{
    PyTypeObject *type = Py_TYPE(object);
    Function *self = as_function(object);
    PyObject_GC_UnTrack(object);
    if (self->weakreflist != nullptr)
        PyObject_ClearWeakRefs(object);
    function_clear(object);
    // The entry codes stay until the function goes, not cleared by
    // function_clear: a traceback entry made during a collection's clear may
    // still need them.
    self->entry_codes.~EntryCodes();
    type->tp_free(object);
    Py_DECREF(type);
}

/// Sets the object attribute in `slot` of `self` to `value` (new reference)
/// under the function's lock, releasing the old value after it.
void set_slot([[maybe_unused]] PyObject *self, PyObject *&slot, PyObject *value)
{
    PyObject *old;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = slot;
    slot = value;
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

/// Setter of a text attribute (`__name__`, `__qualname__`), as functions check it.
int set_text(PyObject *self, PyObject *&slot, PyObject *value, const char *attribute)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    set_slot(self, slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return held_slot(self, as_function(self)->name).release(); }
int set_name(PyObject *self, PyObject *value, void *)
{
    return set_text(self, as_function(self)->name, value, "__name__");
}

PyObject *get_qualname(PyObject *self, void *) { return function_qualname(as_function(self)).release(); }
int set_qualname(PyObject *self, PyObject *value, void *)
{
    return set_text(self, as_function(self)->qualname, value, "__qualname__");
}

#if MAIL_DEFERRED_ANNOTATIONS
// As a function's: __annotations__ are what __annotate__(1) returns, made at
// the first read and kept; with no callable __annotate__, an empty dict.
// Setting them sets __annotate__ to None; setting a callable __annotate__
// drops them.
PyObject *get_annotations_locked(PyObject *object)
{
    Function *self = as_function(object);
    if (self->annotations != nullptr)
        return Py_NewRef(self->annotations);
    Ref annotate = incref(self->annotate);
    Ref annotations;
    if (annotate && annotate.get() != Py_None && PyCallable_Check(annotate.get())) {
        Ref format = steal(PyLong_FromLong(1));  // annotationlib.Format.VALUE
        if (!format)
            return nullptr;
        annotations = steal(PyObject_CallOneArg(annotate.get(), format.get()));
        if (!annotations)
            return nullptr;
        if (!PyDict_Check(annotations.get())) {
            PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                         Py_TYPE(annotations.get())->tp_name);
            return nullptr;
        }
    }
    else {
        annotations = steal(PyDict_New());
        if (!annotations)
            return nullptr;
    }
    Py_XSETREF(self->annotations, Py_NewRef(annotations.get()));
    return annotations.release();
}
int set_annotations_locked(PyObject *object, PyObject *value)
{
    Function *self = as_function(object);
    if (value == Py_None)
        value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(self->annotations, Py_XNewRef(value));
    Py_XSETREF(self->annotate, Py_NewRef(Py_None));
    return 0;
}

PyObject *get_annotate_locked(PyObject *self)
{
    PyObject *annotate = as_function(self)->annotate;
    return Py_NewRef(annotate != nullptr ? annotate : Py_None);
}
int set_annotate_locked(PyObject *object, PyObject *value)
{
    Function *self = as_function(object);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_XSETREF(self->annotate, Py_NewRef(value));
    if (value != Py_None)
        Py_CLEAR(self->annotations);
    return 0;
}
#else
PyObject *get_annotations_locked(PyObject *self)
{
    return Py_NewRef(as_function(self)->annotations);
}
int set_annotations_locked(PyObject *self, PyObject *value)
{
    if (value == Py_None)
        value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Ref annotations = value != nullptr ? incref(value) : steal(PyDict_New());
    if (!annotations)
        return -1;
    Py_XSETREF(as_function(self)->annotations, annotations.release());
    return 0;
}
#endif

// The annotations' accessors run under the function's lock: another thread
// may read or set them at the same time.
PyObject *get_annotations(PyObject *self, void *)
{
    PyObject *annotations;
    Py_BEGIN_CRITICAL_SECTION(self);
    annotations = get_annotations_locked(self);
    Py_END_CRITICAL_SECTION();
    return annotations;
}
int set_annotations(PyObject *self, PyObject *value, void *)
{
    int status;
    Py_BEGIN_CRITICAL_SECTION(self);
    status = set_annotations_locked(self, value);
    Py_END_CRITICAL_SECTION();
    return status;
}
#if MAIL_DEFERRED_ANNOTATIONS
PyObject *get_annotate(PyObject *self, void *)
{
    PyObject *annotate;
    Py_BEGIN_CRITICAL_SECTION(self);
    annotate = get_annotate_locked(self);
    Py_END_CRITICAL_SECTION();
    return annotate;
}
int set_annotate(PyObject *self, PyObject *value, void *)
{
    int status;
    Py_BEGIN_CRITICAL_SECTION(self);
    status = set_annotate_locked(self, value);
    Py_END_CRITICAL_SECTION();
    return status;
}
#endif

/// The function has no defaults, no keyword-only defaults and no closure.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

#if MAIL_TYPE_PARAMS
/// `__type_params__` (3.12 and later): the empty tuple until a tuple is set.
PyObject *get_type_params(PyObject *self, void *)
{
    Ref type_params = held_slot(self, as_function(self)->type_params);
    return type_params ? type_params.release() : PyTuple_New(0);
}
int set_type_params(PyObject *self, PyObject *value, void *)
{
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    set_slot(self, as_function(self)->type_params, Py_NewRef(value));
    return 0;
}
#endif

// __reduce_ex__ is object's, which calls this __reduce__ (copying.hpp).
PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__dir__", function_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if MAIL_DEFERRED_ANNOTATIONS
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
#if MAIL_TYPE_PARAMS
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__deepcopy__", function_get_deepcopy, function_set_deepcopy, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset members tell the type's creation where the vectorcall
// pointer, the instance dict and the weak references live; they are taken
// off the finished type again (remove_offset_members), since a Python
// function has no such attributes and the vectorcall one would show the
// address of the module's code.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(Function, builtins), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "pelorn.mail.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

/// Takes the offset members off the type's dict (see function_members), on
/// the type that its creation has just returned (compat.hpp says why that is
/// sound). 0 or -1.
int remove_offset_members(PyTypeObject *type)
{
    Ref type_dict = steal(PyType_GetDict(type));
    if (!type_dict)
        return -1;
    for (const char *name : {"__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"}) {
        // Versions differ in which of them the type's creation keeps.
        Ref key = steal(PyUnicode_FromString(name));
        if (!key)
            return -1;
        const int present = PyDict_Contains(type_dict.get(), key.get());
        if (present < 0 || (present && PyDict_DelItem(type_dict.get(), key.get()) < 0))
            return -1;
    }
    PyType_Modified(type);
    return 0;
}

}  // namespace

Ref function_qualname(Function *self)
{
    return held_slot(reinterpret_cast<PyObject *>(self), self->qualname);
}

PyTypeObject *function_type_new()
{
    Ref type = steal(PyType_FromSpec(&function_spec));
    if (!type) {
        // 3.11 returns NULL without an error when its copy of the type's name
        // cannot be allocated.
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    auto *typed = reinterpret_cast<PyTypeObject *>(type.get());
    if (remove_offset_members(typed) < 0)
        return nullptr;
    return reinterpret_cast<PyTypeObject *>(type.release());
}

Ref function_new(const State &state, const FunctionSpec &spec, PyObject *globals,
                 PyObject *builtins, PyObject *module_name, PyObject *annotations,
                 PyObject *filename)
{
    Ref code = make_code(spec.code, filename);
    if (!code)
        return Ref();
    EntryCodes entry_codes;
    if (entry_codes.make(code.get(), spec.code.qualname, spec.entry_lines) < 0)
        return Ref();
    Ref varnames = steal(PyCode_GetVarnames(reinterpret_cast<PyCodeObject *>(code.get())));
    if (!varnames)
        return Ref();
    Ref name = steal(PyUnicode_InternFromString(spec.code.name));
    if (!name)
        return Ref();
    Ref qualname = steal(PyUnicode_FromString(spec.code.qualname));
    if (!qualname)
        return Ref();
    Ref object = steal(reinterpret_cast<PyObject *>(PyObject_GC_New(Function, state.function_type)));
    if (!object)
        return Ref();
    Function *self = as_function(object.get());
    self->vectorcall = function_vectorcall;
    self->spec = &spec;
    self->state = &state;
#define MAIL_NO_FIELD(field) self->field = nullptr;
    MAIL_FUNCTION_FIELDS(MAIL_NO_FIELD)
#undef MAIL_NO_FIELD
    self->weakreflist = nullptr;
    new (&self->entry_codes) EntryCodes(std::move(entry_codes));
    self->name = name.release();
    self->qualname = qualname.release();
    self->owner = Py_NewRef(state.module);
    self->module = Py_NewRef(module_name);
    self->doc = Py_NewRef(Py_None);
#if MAIL_DEFERRED_ANNOTATIONS
    self->annotate = Py_NewRef(annotations);
#else
    self->annotations = Py_NewRef(annotations);
#endif
    self->code = code.release();
    self->varnames = varnames.release();
    self->globals = Py_NewRef(globals);
    self->builtins = Py_NewRef(builtins);
    PyObject_GC_Track(object.get());
    return object;
}

}  // namespace mail
