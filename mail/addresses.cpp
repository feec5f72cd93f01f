#include "addresses.hpp"

#include "compat.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace mail {

namespace {

/// Where the scanner stands in an address header.
enum class Context { plain, angle, quoted, comment, literal };

/// Where the parenthesised comment that opens at data[i] ends (just past its
/// closing parenthesis), nested comments and backslash escapes included; one
/// left open runs to `end`.
template <typename Char>
Py_ssize_t past_comment(const Char *data, Py_ssize_t i, Py_ssize_t end)
{
    Py_ssize_t depth = 0;
    for (; i < end; ++i) {
        if (data[i] == '\\')
            ++i;
        else if (data[i] == '(')
            ++depth;
        else if (data[i] == ')' && --depth == 0)
            return i + 1;
    }
    return end;
}

/// data[i:end] from its first character that is neither white space nor
/// inside a comment.
template <typename Char>
Py_ssize_t past_blanks_and_comments(const Char *data, Py_ssize_t i, Py_ssize_t end)
{
    while (i < end) {
        if (data[i] == '(')
            i = past_comment(data, i, end);
        else if (Py_UNICODE_ISSPACE(data[i]))
            ++i;
        else
            break;
    }
    return i;
}

/// Whether the stripped piece data[start:end] holds more than comments,
/// white space and an empty "<>": a piece of nothing else names no recipient.
template <typename Char>
bool holds_address_text(const Char *data, Py_ssize_t start, Py_ssize_t end)
{
    Py_ssize_t i = past_blanks_and_comments(data, start, end);
    if (i == end || data[i] != '<')
        return i < end;
    i = past_blanks_and_comments(data, i + 1, end);
    if (i == end || data[i] != '>')
        return true;
    return past_blanks_and_comments(data, i + 1, end) < end;
}

/// Whether data[start:end], read as plain text, could be a display name: it
/// holds, outside quotes and comments, none of the characters that only an
/// address (or a stray bracket or backslash) holds. Only such a text before a
/// colon makes the colon open a group.
template <typename Char>
bool could_be_display_name(const Char *data, Py_ssize_t start, Py_ssize_t end)
{
    for (Py_ssize_t i = start; i < end; ++i) {
        switch (data[i]) {
        case '"':
            for (++i; i < end && data[i] != '"'; ++i) {
                if (data[i] == '\\')
                    ++i;
            }
            break;
        case '(':
            i = past_comment(data, i, end) - 1;
            break;
        case '@': case '<': case '>': case '[': case ']': case ')': case '\\':
            return false;
        default:
            break;
        }
    }
    return true;
}

/// Appends text[start:end] stripped of white space to `list`, unless it holds
/// no address text. 0 or -1.
template <typename Char>
int append_piece(PyObject *list, PyObject *text, const Char *data, Py_ssize_t start, Py_ssize_t end)
{
    while (start < end && Py_UNICODE_ISSPACE(data[start]))
        ++start;
    while (end > start && Py_UNICODE_ISSPACE(data[end - 1]))
        --end;
    if (start == end)
        return 0;
    // Only a piece that starts with a comment or a bracket needs a closer look.
    if ((data[start] == '(' || data[start] == '<') && !holds_address_text(data, start, end))
        return 0;
    Ref piece = steal(PyUnicode_Substring(text, start, end));
    if (!piece)
        return -1;
    return PyList_Append(list, piece.get());
}

/// The characters that mean something in each context, in the order of
/// Context; every other character is part of the piece being read.
constexpr const char *stop_sets[] = {
    ",;\"(<[:",  // plain: separators, groups, and what opens a quote, comment, address or literal
    ">\"([",     // angle: the end of the address, quotes, comments and literals inside it
    "\"\\",     // quoted: the end of the quote, an escape
    "()\\",      // comment: nesting, the end, an escape
    "]\\",       // literal: the end of the domain literal, an escape
};

constexpr unsigned char stop_bit(Context context) { return 1u << static_cast<int>(context); }

/// Whether a character below 128 means something, by context: bit 1 << context.
struct StopTable {
    unsigned char bits[128] = {};
    constexpr StopTable()
    {
        for (std::size_t context = 0; context < std::size(stop_sets); ++context) {
            for (const char *ch = stop_sets[context]; *ch != 0; ++ch)
                bits[static_cast<unsigned char>(*ch)] |= static_cast<unsigned char>(1u << context);
        }
    }
};

constexpr StopTable stops;

/// Where the next character that means something in `context` stands, from
/// `i` on; `length` when there is none.
template <typename Char>
Py_ssize_t next_stop(const Char *data, Py_ssize_t i, Py_ssize_t length, Context context)
{
    const unsigned char bit = stop_bit(context);
    while (i < length && (data[i] >= 128 || !(stops.bits[data[i]] & bit)))
        ++i;
    return i;
}

// One-byte text: a str's data always ends in a NUL, where the C library's
// strcspn stops as well, so it can skip a run many characters at a time. A
// NUL inside the text is an ordinary character.
template <>
Py_ssize_t next_stop(const Py_UCS1 *data, Py_ssize_t i, Py_ssize_t length, Context context)
{
    const char *text = reinterpret_cast<const char *>(data);
    const char *set = stop_sets[static_cast<int>(context)];
    while (i < length) {
        i += static_cast<Py_ssize_t>(std::strcspn(text + i, set));
        if (i >= length || data[i] != 0)
            break;
        ++i;
    }
    return i;
}

/// The scan over the text's code units of one width. 0 or -1.
template <typename Char>
int split(PyObject *list, PyObject *text, const Char *data, Py_ssize_t length)
{
    // A quoted string, a comment or a domain literal returns to the context
    // it was opened in: plain text, or the inside of angle brackets. A group
    // ("name: a, b;") spans plain text and brackets alike.
    Context context = Context::plain;
    Context outer = Context::plain;
    Py_ssize_t depth = 0;
    bool in_group = false;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        // Runs of characters that mean nothing in this context are skipped.
        i = next_stop(data, i, length, context);
        if (i >= length)
            break;
        const Py_UCS4 ch = data[i];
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
            else if (ch == '[') {
                outer = context;
                context = Context::literal;
            }
            else if (ch == '<') {
                context = Context::angle;
            }
            else if (ch == '>') {
                context = Context::plain;
            }
            else if (ch == ':') {
                // A group's display name and its colon belong to no entry.
                // Groups do not nest, and a colon after what no display name
                // holds (an address, say) is text.
                if (!in_group && could_be_display_name(data, start, i)) {
                    in_group = true;
                    start = i + 1;
                }
            }
            else {  // ',' or ';' in plain text; a semicolon also closes a group
                if (append_piece(list, text, data, start, i) < 0)
                    return -1;
                start = i + 1;
                if (ch == ';')
                    in_group = false;
            }
            break;
        case Context::quoted:
        case Context::literal:
            if (ch == '\\')
                ++i;
            else
                context = outer;
            break;
        case Context::comment:
            if (ch == '\\')
                ++i;
            else if (ch == '(')
                ++depth;
            else if (--depth == 0)
                context = outer;
            break;
        }
    }
    return append_piece(list, text, data, start, length);
}

}  // namespace

Ref split_addresses(PyObject *text)
{
    if (PyUnicode_READY(text) < 0)
        return Ref();
    Ref addresses = steal(PyList_New(0));
    if (!addresses)
        return Ref();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0)
        return addresses;
    const void *data = PyUnicode_DATA(text);
    int status;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        status = split(addresses.get(), text, static_cast<const Py_UCS1 *>(data), length);
        break;
    case PyUnicode_2BYTE_KIND:
        status = split(addresses.get(), text, static_cast<const Py_UCS2 *>(data), length);
        break;
    default:
        status = split(addresses.get(), text, static_cast<const Py_UCS4 *>(data), length);
        break;
    }
    if (status < 0)
        return Ref();
    return addresses;
}

}  // namespace mail
