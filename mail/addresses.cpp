#include "addresses.hpp"

namespace mail {

namespace {

/// Where the scanner stands in an address header.
enum class Context { plain, angle, quoted, comment };

/// Appends text[start:end] stripped of white space to `list`, unless blank. 0 or -1.
int append_piece(PyObject *list, PyObject *text, int kind, const void *data, Py_ssize_t start,
                 Py_ssize_t end)
{
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start)))
        ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
        --end;
    if (start == end)
        return 0;
    Ref piece = steal(PyUnicode_Substring(text, start, end));
    if (!piece)
        return -1;
    return PyList_Append(list, piece.get());
}

}  // namespace

Ref split_addresses(PyObject *text)
{
    Ref addresses = steal(PyList_New(0));
    if (!addresses)
        return Ref();
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);

    // A quoted string or a comment returns to the context it was opened in:
    // plain text, or the inside of angle brackets.
    Context context = Context::plain;
    Context outer = Context::plain;
    Py_ssize_t depth = 0;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        switch (context) {
        case Context::plain:
        case Context::angle:
            if (ch == '"') {
                outer = context;
                context = Context::quoted;
            }
            else if (ch == '(') {
                outer = context;
                context = Context::comment;
                depth = 1;
            }
            else if (context == Context::plain && ch == '<') {
                context = Context::angle;
            }
            else if (context == Context::angle && ch == '>') {
                context = Context::plain;
            }
            else if (context == Context::plain && ch == ',') {
                if (append_piece(addresses.get(), text, kind, data, start, i) < 0)
                    return Ref();
                start = i + 1;
            }
            break;
        case Context::quoted:
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                context = outer;
            break;
        case Context::comment:
            if (ch == '\\')
                ++i;
            else if (ch == '(')
                ++depth;
            else if (ch == ')' && --depth == 0)
                context = outer;
            break;
        }
    }
    if (append_piece(addresses.get(), text, kind, data, start, length) < 0)
        return Ref();
    return addresses;
}

}  // namespace mail
