#include "traceback.hpp"

#include <frameobject.h>

#include "compat.hpp"
#include "pending_error.hpp"

namespace mail {

namespace {

/// The location table that maps `units` code units to one line, `delta` past
/// the code's first line, with no column information. New reference.
Ref line_table(int delta, Py_ssize_t units)
{
    // Entries of the interpreter's location table, an internal format that
    // compat.hpp lists: a header byte (entry start,
    // kind 13 "line only", length - 1, at most 8 units), then the line delta as
    // a zigzag varint in 6-bit groups.
    unsigned char table[64];
    Py_ssize_t size = 0;
    while (units > 0 && size + 8 <= static_cast<Py_ssize_t>(sizeof table)) {
        const Py_ssize_t length = units < 8 ? units : 8;
        table[size++] = static_cast<unsigned char>(0x80 | (13 << 3) | (length - 1));
        unsigned value = delta >= 0 ? static_cast<unsigned>(delta) << 1
                                    : (static_cast<unsigned>(-delta) << 1) | 1;
        while (value >= 64) {
            table[size++] = static_cast<unsigned char>(0x40 | (value & 63));
            value >>= 6;
        }
        table[size++] = static_cast<unsigned char>(value);
        delta = 0;
        units -= length;
    }
    return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(table), size));
}

/// `code.replace(**changes)`. New reference.
Ref replace_code(PyObject *code, PyObject *changes)
{
    Ref replace = steal(PyObject_GetAttrString(code, "replace"));
    if (!replace)
        return Ref();
    Ref no_args = steal(PyTuple_New(0));
    if (!no_args)
        return Ref();
    return steal(PyObject_Call(replace.get(), no_args.get(), changes));
}

/// Fills the fast locals of `frame` from `values`, one per local name.
int set_frame_locals(PyFrameObject *frame, PyCodeObject *code, PyObject *const *values)
{
    Ref names = steal(PyCode_GetVarnames(code));
    if (!names)
        return -1;
    // The frame's locals mapping writes through to its fast locals from 3.13 on;
    // before that, the mapping is a snapshot copied back with LocalsToFast.
    Ref locals = steal(PyFrame_GetLocals(frame));
    if (!locals)
        return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
        if (values[i] == nullptr)
            continue;
        if (PyObject_SetItem(locals.get(), PyTuple_GET_ITEM(names.get(), i), values[i]) < 0)
            return -1;
    }
#if !MAIL_FRAME_LOCALS_WRITE_THROUGH
    PyFrame_LocalsToFast(frame, 0);
#endif
    return 0;
}

/// Adds the entry; `values` or `ns` gives the frame's locals (see header).
void add_entry(PyObject *code, PyObject *globals, PyObject *const *values, PyObject *ns)
{
    Ref frame;
    {
        PendingError pending;
        frame = steal(reinterpret_cast<PyObject *>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, ns)));
        if (frame && values != nullptr &&
            set_frame_locals(reinterpret_cast<PyFrameObject *>(frame.get()),
                             reinterpret_cast<PyCodeObject *>(code), values) < 0)
            frame = Ref();
    }
    if (!frame)
        return;
    // A failure leaves a new error with the pending one as its context; the
    // pending one goes back as it was instead, without this entry.
    ErrorSnapshot pending;
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get())) < 0)
        pending.restore();
}

}  // namespace

Ref make_code(const CodeShape &shape, PyObject *filename)
{
    Ref empty = steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty("", shape.name, shape.firstlineno)));
    if (!empty)
        return Ref();
    Ref varnames = steal(PyTuple_New(shape.nvarnames));
    if (!varnames)
        return Ref();
    for (int i = 0; i < shape.nvarnames; ++i) {
        PyObject *name = PyUnicode_InternFromString(shape.varnames[i]);
        if (name == nullptr)
            return Ref();
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    Ref qualname = steal(PyUnicode_FromString(shape.qualname));
    if (!qualname)
        return Ref();
    Ref changes = steal(Py_BuildValue("{sOsOsisisisisO}", "co_filename", filename,
                                      "co_varnames", varnames.get(), "co_argcount",
                                      shape.argcount, "co_nlocals", shape.nvarnames,
                                      "co_flags", shape.flags, "co_firstlineno",
                                      shape.firstlineno, "co_qualname", qualname.get()));
    if (!changes)
        return Ref();
    return replace_code(empty.get(), changes.get());
}

Ref code_at_line(PyObject *code, int line)
{
    auto *typed = reinterpret_cast<PyCodeObject *>(code);
    Ref bytecode = steal(PyCode_GetCode(typed));
    if (!bytecode)
        return Ref();
    const Py_ssize_t units = PyBytes_GET_SIZE(bytecode.get()) / 2;
    Ref table = line_table(line - typed->co_firstlineno, units);
    if (!table)
        return Ref();
    Ref changes = steal(Py_BuildValue("{sO}", "co_linetable", table.get()));
    if (!changes)
        return Ref();
    return replace_code(code, changes.get());
}

int EntryCodes::make(PyObject *code, [[maybe_unused]] const char *qualname,
                     std::span<const EntryLine> lines)
{
    for (const EntryLine &entry : lines) {
        if (entry.line < 0 || entry.line > line::last) {
            PyErr_Format(PyExc_SystemError, "no traceback entry at line %d", entry.line);
            return -1;
        }
        body_[entry.line] = code_at_line(code, entry.line);
        if (!body_[entry.line])
            return -1;
#if !MAIL_INLINED_COMPREHENSIONS
        if (entry.loop_variable == nullptr)
            continue;
        // As the compiler names it: after the function's qualified name as
        // written, whatever __qualname__ is set to later.
        Ref listcomp_qualname = steal(PyUnicode_FromFormat("%s.<locals>.<listcomp>", qualname));
        if (!listcomp_qualname)
            return -1;
        const char *const varnames[] = {".0", entry.loop_variable};
        const CodeShape shape = {"<listcomp>", PyUnicode_AsUTF8(listcomp_qualname.get()), entry.line, 1,
                                 CO_OPTIMIZED | CO_NEWLOCALS | CO_NESTED, varnames, 2};
        if (shape.qualname == nullptr)
            return -1;
        listcomp_[entry.line] = make_code(shape, reinterpret_cast<PyCodeObject *>(code)->co_filename);
        if (!listcomp_[entry.line])
            return -1;
#endif
    }
    return 0;
}

void EntryCodes::add_entry(int line, PyObject *globals, PyObject *const *values) const
{
    // Every line that the function's body reports is one of its entry lines.
    assert(line >= 0 && line <= line::last && body_[line]);
    if (line >= 0 && line <= line::last && body_[line])
        add_traceback_entry(body_[line].get(), globals, values);
}

void EntryCodes::add_listcomp_entry(int line, PyObject *globals, PyObject *iterator, PyObject *item) const
{
    assert(line >= 0 && line <= line::last && listcomp_[line]);
    PyObject *const values[] = {iterator, item};
    if (line >= 0 && line <= line::last && listcomp_[line])
        add_traceback_entry(listcomp_[line].get(), globals, values);
}

void add_traceback_entry(PyObject *code, PyObject *globals, PyObject *const *values)
{
    add_entry(code, globals, values, nullptr);
}

void add_traceback_entry_in(PyObject *code, PyObject *globals, PyObject *ns)
{
    add_entry(code, globals, nullptr, ns);
}

Ref source_filename(PyObject *module)
{
    // Beside the extension's own file: <its folder>/_source/mail.py. Worked
    // out here, not by os.path, because nothing may be imported before the
    // module's own statements run.
    Ref file = steal(PyModule_GetFilenameObject(module));
    if (file) {
#ifdef MS_WINDOWS
        constexpr Py_UCS4 separator = '\\';  // where '/' separates too
#else
        constexpr Py_UCS4 separator = '/';
#endif
        Py_ssize_t end = PyUnicode_GET_LENGTH(file.get());
        while (end > 0) {
            const Py_UCS4 ch = PyUnicode_READ_CHAR(file.get(), end - 1);
            if (ch == '/' || ch == separator)
                break;
            --end;
        }
        Ref folder = steal(PyUnicode_Substring(file.get(), 0, end));
        if (!folder)
            return Ref();
        return steal(PyUnicode_FromFormat("%U_source%cmail.py", folder.get(),
                                          static_cast<int>(separator)));
    }
    if (!PyErr_ExceptionMatches(PyExc_SystemError))
        return Ref();
    // A module made without a file: the dotted name as a path, with ".py".
    PyErr_Clear();
    Ref name = steal(PyModule_GetNameObject(module));
    if (!name)
        return Ref();
    Ref dot = steal(PyUnicode_FromString("."));
    if (!dot)
        return Ref();
    Ref slash = steal(PyUnicode_FromString("/"));
    if (!slash)
        return Ref();
    Ref path = steal(PyUnicode_Replace(name.get(), dot.get(), slash.get(), -1));
    if (!path)
        return Ref();
    return steal(PyUnicode_FromFormat("%U.py", path.get()));
}

}  // namespace mail
