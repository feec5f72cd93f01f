#include "json_guards.hpp"

#include "compat.hpp"

#include <cmath>
#include <initializer_list>

namespace mail {

namespace {

/// json.dumps's keyword defaults as Lib/json/__init__.py declares them
/// (3.11 to 3.15), in its order: with these, ensure_ascii=False given, it
/// builds a JSONEncoder with its default separators and calls its encode().
struct KeywordDefault {
    const char *name;
    PyObject *value;
};

/// A module that the import system has in sys.modules once `name` is
/// imported through it (not through the builtins' __import__). New
/// reference; NULL with no error set where the import fails (the error is
/// dropped: the real call is then always made).
Ref imported(const char *name)
{
    Ref package = steal(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
    if (!package) {
        PyErr_Clear();
        return Ref();
    }
    Ref full_name = steal(PyUnicode_FromString(name));
    if (!full_name)
        return Ref();
    Ref module = steal(PyImport_GetModule(full_name.get()));
    if (module && !PyModule_Check(module.get()))
        return Ref();
    return module;
}

/// `namespace_[name]`: new reference, NULL with no error set where absent.
Ref item(PyObject *namespace_, const char *name)
{
    Ref key = steal(PyUnicode_FromString(name));
    if (!key)
        return Ref();
    PyObject *value;
    if (PyDict_GetItemRef(namespace_, key.get(), &value) < 0)
        return Ref();
    return steal(value);
}

/// The items of `dict` in order, as one tuple of key, value, key, value:
/// 1 with `*items` a new reference, 0 where a key is no exact str (whose
/// lookup could run Python code), -1 with an error set. The tuple is made
/// before the dict is read under its critical section (again if its size
/// changed meanwhile), so that no allocation runs while it is read.
int items_of(PyObject *dict, PyObject **items)
{
    *items = nullptr;
    for (;;) {
        const Py_ssize_t count = PyDict_Size(dict);
        Ref flat = steal(PyTuple_New(2 * count));
        if (!flat)
            return -1;
        bool same_size = true;
        bool str_keys = true;
        Py_BEGIN_CRITICAL_SECTION(dict);
        same_size = PyDict_GET_SIZE(dict) == count;
        Py_ssize_t position = 0;
        Py_ssize_t index = 0;
        PyObject *key;
        PyObject *value;
        while (same_size && str_keys && PyDict_Next(dict, &position, &key, &value)) {
            str_keys = PyUnicode_CheckExact(key);
            PyTuple_SET_ITEM(flat.get(), index++, Py_NewRef(key));
            PyTuple_SET_ITEM(flat.get(), index++, Py_NewRef(value));
        }
        Py_END_CRITICAL_SECTION();
        if (!str_keys)
            return 0;
        if (same_size) {
            *items = flat.release();
            return 1;
        }
    }
}

/// Whether `dict` holds exactly `items` (items_of()'s form), the same
/// objects in the same order, read under the dict's critical section.
bool items_hold(PyObject *dict, PyObject *items)
{
    bool same = true;
    Py_BEGIN_CRITICAL_SECTION(dict);
    same = 2 * PyDict_GET_SIZE(dict) == PyTuple_GET_SIZE(items);
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject *key;
    PyObject *value;
    while (same && PyDict_Next(dict, &position, &key, &value)) {
        same = key == PyTuple_GET_ITEM(items, index) && value == PyTuple_GET_ITEM(items, index + 1);
        index += 2;
    }
    Py_END_CRITICAL_SECTION();
    return same;
}

/// Whether `namespace_[name]` is `expected` (NULL: that the name is absent).
bool global_is(PyObject *namespace_, PyObject *name, PyObject *expected)
{
    PyObject *value;
    if (PyDict_GetItemRef(namespace_, name, &value) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool same = value == expected;
    Py_XDECREF(value);
    return same;
}

/// Fills `record` from `function`, a Python function whose globals are
/// `globals`. 1, 0 where it is no such function, -1 with an error set.
int record_function(FunctionRecord &record, PyObject *function, PyObject *globals)
{
    if (function == nullptr || !PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != globals)
        return 0;
    record.function = Py_NewRef(function);
    record.code = Py_NewRef(PyFunction_GET_CODE(function));
    record.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(function));
    record.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(function));
    return 1;
}

/// Whether `record.function` still has its code and defaults (the same
/// objects; for dumps, whose keyword defaults are compared item by item,
/// all but those).
bool function_holds(const FunctionRecord &record, bool with_kwdefaults = true)
{
    PyObject *function = record.function;
    return PyFunction_GET_CODE(function) == record.code && PyFunction_GET_DEFAULTS(function) == record.defaults &&
           (!with_kwdefaults || PyFunction_GET_KW_DEFAULTS(function) == record.kwdefaults);
}

/// Fills `record` from `type`, a class made by `type` itself whose MRO is
/// (type, object). 1, 0 where it is no such class, -1 with an error set.
int record_class(ClassRecord &record, PyObject *type, PyObject *str_mro)
{
    if (type == nullptr || !Py_IS_TYPE(type, &PyType_Type))
        return 0;
    Ref mro = steal(PyObject_GetAttr(type, str_mro));
    if (!mro)
        return -1;
    if (!PyTuple_CheckExact(mro.get()) || PyTuple_GET_SIZE(mro.get()) != 2 ||
        PyTuple_GET_ITEM(mro.get(), 0) != type ||
        PyTuple_GET_ITEM(mro.get(), 1) != reinterpret_cast<PyObject *>(&PyBaseObject_Type))
        return 0;
    Ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(type)));
    if (!dict)
        return -1;
    const int found = items_of(dict.get(), &record.items);
    if (found <= 0)
        return found;
    record.type = Py_NewRef(type);
    record.mro = mro.release();
    return 1;
}

/// Whether `record.type` is still made by `type`, with its MRO and its
/// namespace's items as recorded. (The MRO is compared by address: a new
/// tuple is made whenever it changes, and the recorded one is kept alive.)
bool class_holds(const ClassRecord &record)
{
    auto *type = reinterpret_cast<PyTypeObject *>(record.type);
    if (!Py_IS_TYPE(record.type, &PyType_Type) || type->tp_mro != record.mro)
        return false;
    Ref dict = steal(PyType_GetDict(type));
    return dict && items_hold(dict.get(), record.items);
}

/// Whether `value` is the exact str `text`.
bool is_text(PyObject *value, const char *text)
{
    return value != nullptr && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

/// dumps, from json's namespace: a function of that namespace whose keyword
/// defaults are the declared ones. 1, 0 or -1.
int record_dumps(JsonGuards &guards, PyObject *json)
{
    PyObject *json_namespace = PyModule_GetDict(json);
    Ref dumps = item(json_namespace, "dumps");
    if (!dumps)
        return PyErr_Occurred() ? -1 : 0;
    const int found = record_function(guards.dumps, dumps.get(), json_namespace);
    if (found <= 0)
        return found;
    guards.json_namespace = Py_NewRef(json_namespace);
    const KeywordDefault declared[] = {
        {"skipkeys", Py_False}, {"ensure_ascii", Py_True}, {"check_circular", Py_True},
        {"allow_nan", Py_True}, {"cls", Py_None},          {"indent", Py_None},
        {"separators", Py_None}, {"default", Py_None},     {"sort_keys", Py_False},
    };
    PyObject *kwdefaults = guards.dumps.kwdefaults;
    constexpr Py_ssize_t count = sizeof declared / sizeof declared[0];
    if (guards.dumps.defaults != nullptr || kwdefaults == nullptr || !PyDict_CheckExact(kwdefaults) ||
        PyDict_GET_SIZE(kwdefaults) != count)
        return 0;
    for (const KeywordDefault &each : declared) {
        Ref value = item(kwdefaults, each.name);
        if (value.get() != each.value)
            return PyErr_Occurred() ? -1 : 0;
    }
    return items_of(kwdefaults, &guards.dumps_kwdefaults);
}

/// JSONEncoder, the same class in json's and json.encoder's namespaces,
/// with the default separators and its four methods, functions of
/// json.encoder that share one builtins. 1, 0 or -1.
int record_encoder_class(JsonGuards &guards, PyObject *json, PyObject *encoder)
{
    PyObject *encoder_namespace = PyModule_GetDict(encoder);
    Ref cls = item(encoder_namespace, "JSONEncoder");
    if (!cls)
        return PyErr_Occurred() ? -1 : 0;
    Ref exported = item(PyModule_GetDict(json), "JSONEncoder");
    if (exported.get() != cls.get())
        return PyErr_Occurred() ? -1 : 0;
    int found = record_class(guards.encoder_class, cls.get(), guards.str___mro__);
    if (found <= 0)
        return found;
    guards.encoder_namespace = Py_NewRef(encoder_namespace);
    Ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls.get())));
    if (!dict)
        return -1;
    if (!is_text(item(dict.get(), "item_separator").get(), ", ") ||
        !is_text(item(dict.get(), "key_separator").get(), ": "))
        return PyErr_Occurred() ? -1 : 0;
    struct Method {
        FunctionRecord &record;
        const char *name;
    };
    const Method methods[] = {
        {guards.init, "__init__"}, {guards.encode, "encode"},
        {guards.iterencode, "iterencode"}, {guards.default_, "default"},
    };
    for (const Method &method : methods) {
        Ref function = item(dict.get(), method.name);
        if (!function && PyErr_Occurred())
            return -1;
        if ((found = record_function(method.record, function.get(), encoder_namespace)) <= 0)
            return found;
        PyObject *builtins;
        if (PyObject_GetOptionalAttrString(function.get(), "__builtins__", &builtins) < 0)
            return -1;
        Ref owned = steal(builtins);
        if (guards.encoder_builtins == nullptr && owned && PyDict_CheckExact(owned.get()))
            guards.encoder_builtins = Py_NewRef(owned.get());
        if (!owned || owned.get() != guards.encoder_builtins)
            return 0;
    }
    return 1;
}

/// What json.encoder reads besides JSONEncoder: _json's make_encoder and
/// encode_basestring (from _json itself, whatever json.encoder holds now),
/// its INFINITY, and the builtins' isinstance. 1, 0 or -1.
int record_encoder_globals(JsonGuards &guards)
{
    Ref c_json = imported("_json");
    if (!c_json)
        return PyErr_Occurred() ? -1 : 0;
    PyObject *c_namespace = PyModule_GetDict(c_json.get());
    Ref make_encoder = item(c_namespace, "make_encoder");
    if (!make_encoder)
        return PyErr_Occurred() ? -1 : 0;
    const int found = record_class(guards.make_encoder, make_encoder.get(), guards.str___mro__);
    if (found <= 0)
        return found;
    Ref encode_basestring = item(c_namespace, "encode_basestring");
    if (!encode_basestring || !PyCFunction_CheckExact(encode_basestring.get()))
        return PyErr_Occurred() ? -1 : 0;
    guards.encode_basestring = encode_basestring.release();
    Ref infinity = item(guards.encoder_namespace, "INFINITY");
    if (!infinity || !PyFloat_CheckExact(infinity.get()) || !std::isinf(PyFloat_AS_DOUBLE(infinity.get())) ||
        PyFloat_AS_DOUBLE(infinity.get()) < 0)
        return PyErr_Occurred() ? -1 : 0;
    guards.infinity = infinity.release();
    // The builtin function isinstance: one of the builtins module's own.
    Ref isinstance = item(guards.encoder_builtins, "isinstance");
    if (!isinstance || !PyCFunction_CheckExact(isinstance.get()))
        return PyErr_Occurred() ? -1 : 0;
    PyObject *owner = PyCFunction_GET_SELF(isinstance.get());
    if (owner == nullptr || !PyModule_Check(owner))
        return 0;
    Ref owner_name = steal(PyModule_GetNameObject(owner));
    if (!owner_name || !is_text(owner_name.get(), "builtins"))
        return PyErr_Occurred() ? -1 : 0;
    guards.isinstance = isinstance.release();
    return 1;
}

}  // namespace

int json_guards_init(JsonGuards &guards)
{
#define MAIL_JSON_INTERN(name)                                                       \
    if ((guards.str_##name = PyUnicode_InternFromString(#name)) == nullptr)          \
        return -1;
    MAIL_JSON_NAMES(MAIL_JSON_INTERN)
#undef MAIL_JSON_INTERN
    Ref json = imported("json");
    Ref encoder = json ? imported("json.encoder") : Ref();
    if (!encoder)
        return PyErr_Occurred() ? -1 : 0;
    int found = record_dumps(guards, json.get());
    if (found > 0)
        found = record_encoder_class(guards, json.get(), encoder.get());
    if (found > 0)
        found = record_encoder_globals(guards);
    if (found < 0)
        return -1;
    guards.usable = found > 0;
    return 0;
}

void json_guards_release(JsonGuards &guards)
{
    guards.usable = false;
#define MAIL_JSON_RELEASE_FUNCTION(name)   \
    Py_CLEAR(guards.name.function);        \
    Py_CLEAR(guards.name.code);            \
    Py_CLEAR(guards.name.defaults);        \
    Py_CLEAR(guards.name.kwdefaults);
#define MAIL_JSON_RELEASE_CLASS(name) \
    Py_CLEAR(guards.name.type);       \
    Py_CLEAR(guards.name.mro);        \
    Py_CLEAR(guards.name.items);
#define MAIL_JSON_RELEASE_OBJECT(name) Py_CLEAR(guards.name);
#define MAIL_JSON_RELEASE_NAME(name) Py_CLEAR(guards.str_##name);
    MAIL_JSON_FUNCTIONS(MAIL_JSON_RELEASE_FUNCTION)
    MAIL_JSON_CLASSES(MAIL_JSON_RELEASE_CLASS)
    MAIL_JSON_OBJECTS(MAIL_JSON_RELEASE_OBJECT)
    MAIL_JSON_NAMES(MAIL_JSON_RELEASE_NAME)
#undef MAIL_JSON_RELEASE_FUNCTION
#undef MAIL_JSON_RELEASE_CLASS
#undef MAIL_JSON_RELEASE_OBJECT
#undef MAIL_JSON_RELEASE_NAME
}

bool json_guards_hold(const JsonGuards &guards, PyObject *dumps)
{
    if (!guards.usable || dumps != guards.dumps.function || !function_holds(guards.dumps, false))
        return false;
    // dumps(obj, *, skipkeys=False, ensure_ascii=True, ...): its keyword
    // defaults, a dict that anyone may change in place.
    Ref kwdefaults = incref(PyFunction_GET_KW_DEFAULTS(dumps));
    if (!kwdefaults || !PyDict_CheckExact(kwdefaults.get()) ||
        !items_hold(kwdefaults.get(), guards.dumps_kwdefaults))
        return false;
    // cls = JSONEncoder, found in json's namespace (not the builtins).
    if (!global_is(guards.json_namespace, guards.str_JSONEncoder, guards.encoder_class.type) ||
        !class_holds(guards.encoder_class))
        return false;
    for (const FunctionRecord *method : {&guards.init, &guards.encode, &guards.iterencode, &guards.default_}) {
        if (!function_holds(*method))
            return false;
    }
    // encode() and iterencode(): json.encoder's globals, then its builtins.
    PyObject *const namespace_ = guards.encoder_namespace;
    if (!global_is(namespace_, guards.str_c_make_encoder, guards.make_encoder.type) ||
        !global_is(namespace_, guards.str_encode_basestring, guards.encode_basestring) ||
        !global_is(namespace_, guards.str_INFINITY, guards.infinity))
        return false;
    struct Builtin {
        PyObject *name;
        PyObject *value;
    };
    const Builtin builtins[] = {
        {guards.str_isinstance, guards.isinstance},
        {guards.str_str, reinterpret_cast<PyObject *>(&PyUnicode_Type)},
        {guards.str_list, reinterpret_cast<PyObject *>(&PyList_Type)},
        {guards.str_tuple, reinterpret_cast<PyObject *>(&PyTuple_Type)},
        {guards.str_float, reinterpret_cast<PyObject *>(&PyFloat_Type)},
    };
    for (const Builtin &builtin : builtins) {
        if (!global_is(namespace_, builtin.name, nullptr) ||
            !global_is(guards.encoder_builtins, builtin.name, builtin.value))
            return false;
    }
    // c_make_encoder(...)(o, 0): the C encoder's class, as _json made it.
    return class_holds(guards.make_encoder);
}

}  // namespace mail
