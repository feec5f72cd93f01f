// The one compatibility layer: what differs between the interpreter versions
// that the module builds for (3.11 to 3.15).
//
// - The current C API under the interpreter's own names, for the versions
//   that lack it, each shim behaving as the interpreter's own function does,
//   so that the call sites read as today's C API and a shim goes once the
//   oldest version has the call. A call that cannot be given its later
//   behaviour on an older version gets no shim: before 3.12 the pending
//   exception is a triple that the interpreter normalizes only where it is
//   caught, so pending_error.hpp keeps it as such (its one mechanism for
//   every version) instead of a PyErr_GetRaisedException that would
//   normalize it eagerly.
// - Every version test: other files test the named switches below
//   (MAIL_...), never the version number; a feature that the headers
//   announce themselves (Py_mod_multiple_interpreters, Py_mod_gil,
//   Py_GIL_DISABLED) is tested by its own name where it is used.
// - The rule for CPython's internals: a private call or an internal layout
//   is used only for correctness (what no public call does at all) or where
//   it saves at least 1% of a realistic end-to-end call, measured with the
//   stand-in base library (bench/). What stays for speed goes behind a
//   MAIL_USE_... switch, listed here with its figure and its test, so that
//   the module builds and passes its tests with every such switch off.
//   None is in use. The five that went (the kept class lookups under type
//   version tags, the direct call of the class's own parse_attachment, the
//   C-call count kept on the thread state, the lists made with room, the
//   list items read without a reference) saved less together: a plain
//   end-to-end call costs 0.66% more on 3.11 and 0.56% more on 3.13
//   without them (callgrind, with the record made afresh at each call).
//
// Private calls and internal formats, each for correctness, and the tests
// that watch them:
// - _PyDict_Pop (before 3.13; dict_pop below): the dict's own pop, which
//   looks the key up once and runs no Python code with the default.
//   tests/test_payload.py::test_pop_default_is_not_restored.
// - The _suggestions module (3.13 on, suggestion.cpp): the interpreter's
//   own "Did you mean" for an unexpected keyword, which no exported call
//   makes. Python/ceval.c forms its message with _Py_CalculateSuggestions
//   (Python/suggestions.c), which only Modules/_suggestions.c's
//   _generate_suggestions(candidates, item) reaches from outside the core,
//   the same on 3.13 to 3.15; before 3.13 there is no suggestion.
//   tests/test_module.py::test_argument_errors_as_python_forms_them.
// - The thread state's Python-frame counter and recursion headroom
//   (py_recursion_remaining, recursion_headroom; 3.12 on, frame_guard.hpp):
//   the count that sys.setrecursionlimit() limits, which no exported call
//   counts for a frame entered from C.
//   tests/test_compat.py::test_module_frames_count_against_the_recursion_limit,
//   tests/test_compat.py::test_module_frames_give_back_what_they_count.
// - The code object's location table (traceback.cpp): written by hand, one
//   line for every instruction, since no exported call makes a code object
//   at a given line.
//   tests/test_compat.py::test_traceback_entry_code_reports_its_line_everywhere.
// - The thread state's recursion counters (json_text.cpp): recursion_remaining
//   (3.11), py_recursion_remaining and c_recursion_remaining (3.12, 3.13),
//   py_recursion_remaining (3.14 on, where the C levels are measured on the
//   machine stack through Py_EnterRecursiveCall): whether the real
//   json.dumps call would find room for its frames and levels, which no
//   exported call tells; the text is made only where it would.
//   tests/test_json_text.py::test_recursion_limit_near.
// - A class's tp_mro and a function's code, defaults and keyword defaults
//   read in place (json_guards.cpp; fields and macros outside the limited
//   API), only to be compared by address with the recorded ones: whether
//   json.dumps would run the code that the module stands in for.
//   tests/test_json_text.py::test_changed_call_gives_its_own_text.
// - PyFrame_LocalsToFast (before 3.13, traceback.cpp's set_frame_locals):
//   a traceback entry's frame shows its locals, and before 3.13 (PEP 667) a
//   frame's locals mapping is a snapshot that each read of f_locals makes
//   afresh from the frame's fast locals, so the values set in it are copied
//   into the fast locals with this call, which the headers declare but the
//   documentation does not; no other call sets them. From 3.13 on the
//   mapping writes through and the call is gone.
//   tests/test_payload.py::test_failure (the entries' locals),
//   tests/test_attachment.py (parse_attachment's).
// - Entries deleted from an immutable heap type's dict after its creation
//   (function.cpp's remove_offset_members), where the documentation warns
//   that tp_dict is not to be changed through the dict API: the three
//   offset members, which tell the type's creation where the vectorcall
//   pointer, the instance dict and the weak references live, but would show
//   the functions' layout as attributes no Python function has. Sound
//   because the creation has already read them into the type's slots
//   (tp_vectorcall_offset, tp_dictoffset, tp_weaklistoffset), which are what
//   the interpreter reads afterwards; the deletion is on the type that the
//   creation has just returned, before any instance or other thread or
//   Python code sees it; PyType_Modified() then drops whatever the type's
//   attribute caches hold under its version tag; and an immutable type that
//   allows no subclass gets none of them back. copying.cpp reads the same
//   dict for the type's own __qualname__ descriptor (PyType_GetDict, which
//   gives that dict to be read), which nothing changes after that deletion.
//   tests/test_compat.py::test_offset_members_leave_the_function_type,
//   tests/test_hostile.py ("function objects have no slot offsets",
//   "functions copied and pickled").
// - The code object's fields read in place (PyCodeObject, not in the
//   limited API): co_firstlineno (traceback.cpp, the line table's base),
//   co_filename (traceback.cpp, the file of the comprehensions' entries) and
//   co_name (annotations.cpp, the name of an __annotate__'s code).
//   tests/test_compat.py::test_traceback_entry_code_reports_its_line_everywhere,
//   tests/test_payload.py (the tracebacks' files and lines), tests/test_module.py
//   (the annotations).
#pragma once

#include "ref.hpp"

// ---------------------------------------------------------------- switches

/// 3.12 (PEP 709): list comprehensions run inline, in the function's frame.
#define MAIL_INLINED_COMPREHENSIONS (PY_VERSION_HEX >= 0x030C0000)
/// 3.12 (PEP 695): functions have __type_params__.
#define MAIL_TYPE_PARAMS (PY_VERSION_HEX >= 0x030C0000)
/// 3.12: a class body binds __qualname__ before its docstring.
#define MAIL_QUALNAME_BEFORE_DOC (PY_VERSION_HEX >= 0x030C0000)
/// 3.13: a class body binds __firstlineno__ and __static_attributes__.
#define MAIL_CLASS_LINE_AND_ATTRIBUTES (PY_VERSION_HEX >= 0x030D0000)
/// 3.12: Python frames count against a limit of their own (the one that
/// sys.setrecursionlimit() sets), C calls against another.
#define MAIL_PYTHON_FRAME_COUNTER (PY_VERSION_HEX >= 0x030C0000)
/// Before 3.14 the interpreter counts calls but never looks at the C stack
/// (on Linux): the module checks what is left of it before each level of its
/// own (stack_guard.hpp). From 3.14 on every Py_EnterRecursiveCall(), the
/// one that each level of the module makes, checks the stack against the
/// thread's bounds, and that suffices: the room that it leaves before it
/// gives up exceeds what one level and the deepest of its callees take
/// (docs/interpreters.md, "Deep nesting and threads").
#define MAIL_MODULE_STACK_CHECK (PY_VERSION_HEX < 0x030E0000)
/// 3.12: the pending exception is one object, not a (type, value,
/// traceback) triple.
#define MAIL_SINGLE_RAISED_EXCEPTION (PY_VERSION_HEX >= 0x030C0000)
/// 3.13 (PEP 667): a frame's locals mapping writes through to the frame.
#define MAIL_FRAME_LOCALS_WRITE_THROUGH (PY_VERSION_HEX >= 0x030D0000)
/// 3.13: an unexpected keyword's message ends in "Did you mean ...?".
#define MAIL_KEYWORD_SUGGESTIONS (PY_VERSION_HEX >= 0x030D0000)
/// 3.14 (PEP 649): a function's annotations are evaluated when first read,
/// by its __annotate__.
#define MAIL_DEFERRED_ANNOTATIONS (PY_VERSION_HEX >= 0x030E0000)
/// 3.12: the ImportError of "cannot import name" has the name as name_from.
#define MAIL_IMPORT_ERROR_NAME_FROM (PY_VERSION_HEX >= 0x030C0000)
/// 3.13: the calls that give strong references (PyDict_GetItemRef,
/// PyList_GetItemRef, PyDict_SetDefaultRef), PyObject_GetOptionalAttrString,
/// PyEval_GetFrameBuiltins and the critical sections; shims below before.
#define MAIL_CURRENT_API_313 (PY_VERSION_HEX >= 0x030D0000)
/// 3.13: PyDict_Pop, the dict's own pop in the public API.
#define MAIL_PUBLIC_DICT_POP (PY_VERSION_HEX >= 0x030D0000)
/// 3.12 (PEP 623): every str is ready; before, one made by the legacy API
/// gets its data only when PyUnicode_READY() is called.
#define MAIL_LEGACY_STRINGS (PY_VERSION_HEX < 0x030C0000)
/// 3.14: C calls are limited by the machine stack that is left, which
/// Py_EnterRecursiveCall() measures, instead of by a count.
#define MAIL_MEASURED_C_STACK (PY_VERSION_HEX >= 0x030E0000)
/// 3.12: PyType_GetDict; a shim below before.
#define MAIL_TYPE_GET_DICT (PY_VERSION_HEX >= 0x030C0000)
/// 3.15: `**` of something without keys() is "Value after ** must be a
/// mapping, not %T", and an error raised by keys() propagates as it is.
#define MAIL_KWARGS_VALUE_ERRORS (PY_VERSION_HEX >= 0x030F0000)

// Switches of a patch release: the releases of one version share their ABI,
// so these read the running interpreter's version, not the headers'.

namespace mail {

/// 3.13.1: "cannot import name" names the origin of the module's spec where
/// the spec has a location.
inline bool import_error_names_origin() { return Py_Version >= 0x030D0100; }
/// 3.13.2: and else its __file__ again, as before 3.13.1.
inline bool import_error_names_file() { return Py_Version < 0x030D0100 || Py_Version >= 0x030D0200; }

}  // namespace mail

// ---------------------------------------------------------------- the current API

#if !MAIL_CURRENT_API_313

/// 1 with `*result` a new reference to mp[key], 0 with NULL if absent, -1
/// with NULL and an error set (3.13).
static inline int PyDict_GetItemRef(PyObject *mp, PyObject *key, PyObject **result)
{
    PyObject *item = PyDict_GetItemWithError(mp, key);
    *result = Py_XNewRef(item);
    if (item != nullptr)
        return 1;
    return PyErr_Occurred() ? -1 : 0;
}

/// A new reference to list[index], or NULL with IndexError set (3.13).
static inline PyObject *PyList_GetItemRef(PyObject *list, Py_ssize_t index)
{
    return Py_XNewRef(PyList_GetItem(list, index));
}

/// dict.setdefault(key, default_value): 1 if the key was there (whatever
/// its value), 0 if the default went in, -1 with an error set; `*result`
/// (where not NULL) the value, new, or NULL on error (3.13).
static inline int PyDict_SetDefaultRef(PyObject *d, PyObject *key, PyObject *default_value,
                                       PyObject **result)
{
    PyObject *value;
    int found = PyDict_GetItemRef(d, key, &value);
    if (found == 0) {
        // Absent: setdefault() puts the default in, or gives what the key's
        // own comparison code put there meanwhile.
        value = Py_XNewRef(PyDict_SetDefault(d, key, default_value));
        found = value == nullptr ? -1 : value != default_value;
    }
    if (result != nullptr)
        *result = value;
    else
        Py_XDECREF(value);
    return found;
}

/// getattr(obj, name): 1 with `*result` a new reference, 0 with NULL where
/// it raises AttributeError (cleared) or gives NULL with no error, -1 with
/// NULL on any other error (3.13).
static inline int PyObject_GetOptionalAttrString(PyObject *obj, const char *name, PyObject **result)
{
    *result = PyObject_GetAttrString(obj, name);
    if (*result != nullptr)
        return 1;
    if (!PyErr_Occurred())
        return 0;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

/// The builtins of the running frame, or of the interpreter when none runs:
/// new reference (3.13).
static inline PyObject *PyEval_GetFrameBuiltins() { return Py_XNewRef(PyEval_GetBuiltins()); }

// A section that no other thread's critical section on the same object runs
// beside (3.13): no free-threaded build comes before, so it is a block.
#define Py_BEGIN_CRITICAL_SECTION(op) { (void)(op);
#define Py_END_CRITICAL_SECTION() }

#endif  // !MAIL_CURRENT_API_313

#if !MAIL_TYPE_GET_DICT

/// The namespace of `type`: new reference (3.12).
static inline PyObject *PyType_GetDict(PyTypeObject *type) { return Py_XNewRef(type->tp_dict); }

#endif  // !MAIL_TYPE_GET_DICT

// ---------------------------------------------------------------- across versions

namespace mail {

/// d.pop(key, fallback) of a dict, looking the key up once: a new reference
/// to the value, or to `fallback` where the key is absent; NULL with an
/// error set. Before 3.13 the interpreter's own _PyDict_Pop, which takes the
/// fallback itself; from 3.13 on PyDict_Pop.
inline PyObject *dict_pop(PyObject *d, PyObject *key, PyObject *fallback)
{
#if MAIL_PUBLIC_DICT_POP
    PyObject *value;
    const int found = PyDict_Pop(d, key, &value);
    if (found < 0)
        return nullptr;
    return found ? value : Py_NewRef(fallback);
#else
    return _PyDict_Pop(d, key, fallback);
#endif
}

}  // namespace mail
