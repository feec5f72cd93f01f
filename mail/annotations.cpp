#include "annotations.hpp"

#include <cstdio>
#include <cstring>

namespace mail {

#if MAIL_DEFERRED_ANNOTATIONS

namespace {

/// The first code object among the constants of `code` whose co_name is
/// `name`, or NULL with an error set. New reference.
Ref nested_code(PyObject *code, const char *name)
{
    Ref consts = steal(PyObject_GetAttrString(code, "co_consts"));
    if (!consts)
        return Ref();
    if (!PyTuple_Check(consts.get())) {
        PyErr_SetString(PyExc_SystemError, "co_consts is not a tuple");
        return Ref();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *item = PyTuple_GET_ITEM(consts.get(), i);
        if (!PyCode_Check(item))
            continue;
        const char *item_name = PyUnicode_AsUTF8(reinterpret_cast<PyCodeObject *>(item)->co_name);
        if (item_name == nullptr)
            return Ref();
        if (std::strcmp(item_name, name) == 0)
            return incref(item);
    }
    PyErr_Format(PyExc_SystemError, "the compiler made no code named %s", name);
    return Ref();
}

}  // namespace

Ref annotate_function(const CodeShape &code, int class_line, int def_line, PyObject *filename,
                      PyObject *globals, PyObject *classdict)
{
    // The def on its line inside the class statement on its own, blank lines
    // before each, so that the code's lines are the listing's.
    constexpr int most_lines = 64;
    char blank[most_lines + 1];
    std::memset(blank, '\n', most_lines);
    blank[most_lines] = '\0';
    const int before_class = class_line - 1;
    const int before_def = def_line - class_line - 1;
    if (before_class < 0 || before_def < 0 || before_class > most_lines || before_def > most_lines) {
        PyErr_SetString(PyExc_SystemError, "annotated def out of place");
        return Ref();
    }
    char source[512];
    const int length = std::snprintf(source, sizeof source,
                                     "%sclass PelornMail:\n%s    def %s(%s, %s: dict): pass\n",
                                     blank + most_lines - before_class,
                                     blank + most_lines - before_def, code.name, code.varnames[0],
                                     code.varnames[1]);
    if (length < 0 || length >= static_cast<int>(sizeof source)) {
        PyErr_SetString(PyExc_SystemError, "annotated def too long");
        return Ref();
    }
    Ref module = steal(Py_CompileStringObject(source, filename, Py_file_input, nullptr, -1));
    if (!module)
        return Ref();
    Ref body = nested_code(module.get(), "PelornMail");
    if (!body)
        return Ref();
    Ref annotate_code = nested_code(body.get(), "__annotate__");
    if (!annotate_code)
        return Ref();
    Ref annotate = steal(PyFunction_New(annotate_code.get(), globals));
    if (!annotate)
        return Ref();
    // The code's qualified name is the class's; the function's is the def's,
    // which the compiler sets as it makes the function.
    Ref qualname = steal(PyUnicode_FromFormat("%s.__annotate__", code.qualname));
    if (!qualname || PyObject_SetAttrString(annotate.get(), "__qualname__", qualname.get()) < 0)
        return Ref();
    Ref closure = steal(PyTuple_Pack(1, classdict));
    if (!closure || PyFunction_SetClosure(annotate.get(), closure.get()) < 0)
        return Ref();
    return annotate;
}

#endif

}  // namespace mail
