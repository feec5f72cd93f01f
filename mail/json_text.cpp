// The JSON text of a payload, as the interpreter's C encoder (Modules/_json.c)
// writes it for json.dumps(payload, ensure_ascii=False) with its defaults:
// ", " between items, ": " after keys, the dict's own key order; keys of str
// as they are, of float as their text, of True, False and None as true,
// false and null, of int as int.__repr__ gives them, all then quoted; values
// of float as float.__repr__ gives them, NaN, Infinity and -Infinity as such;
// strings quoted, with '"', '\\' and the characters below U+0020 escaped
// (\" \\ \b \f \n \r \t, the others \u00XX), everything else, lone
// surrogates included, as it is.
//
// Three passes, so that no Python code runs while a container is read:
// 1. Copy: each container is read under its own critical section (free-
//    threaded builds: a payload that other threads change gives the text of
//    one state of each container) into a private sequence of tokens that
//    hold strong references; the first object of any other type, nesting
//    past max_depth and a cycle (which nests without end) end the copy, and
//    the real call is made.
// 2. Size: the length and the widest character of the text, from the
//    tokens; numbers are written out here, escapes counted.
// 3. Write: the text, from the tokens, into one new str of that size.
// Strings are immutable, so the copy holds them without copying them; the
// escaper (json_escape.hpp) works in blocks, copying the runs that need no
// escape whole.
#include "json_text.hpp"

#include "compat.hpp"
#include "json_escape.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mail {

namespace {

/// Containers nested deeper than this (the payload itself is level 1) take
/// the real call. A mail payload nests three or four levels.
constexpr int max_depth = 64;

/// Python frames that the real call has open at once (dumps, encode,
/// iterencode) and the C levels that it adds to its containers' (the
/// interpreter entered from C, the encoder's call), with a margin that
/// covers what this count leaves out: where the thread has less room than
/// these, the real call is made, and finds the limit as it would anyway.
constexpr int python_frames = 3;
constexpr int c_levels = 3;
constexpr int recursion_margin = 30;

// ---------------------------------------------------------------- memory

/// A growable array of trivially copyable items, `Inline` of them in place,
/// more in the interpreter's memory (PyMem: no Python object is made, so no
/// collection and no finalizer can run). Growth that fails leaves it as it
/// was and reports false, with no error set.
template <typename T, size_t Inline>
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer()
    {
        if (data_ != inline_)
            PyMem_Free(data_);
    }

    size_t size() const noexcept { return size_; }
    T &operator[](size_t index) noexcept { return data_[index]; }
    const T &operator[](size_t index) const noexcept { return data_[index]; }
    T *begin() noexcept { return data_; }
    T *end() noexcept { return data_ + size_; }

    /// Room for `count` items in all.
    bool reserve(size_t count) noexcept
    {
        if (count <= capacity_)
            return true;
        size_t capacity = capacity_ * 2 > count ? capacity_ * 2 : count;
        if (capacity > PY_SSIZE_T_MAX / sizeof(T))
            return false;
        T *data = static_cast<T *>(PyMem_Malloc(capacity * sizeof(T)));
        if (data == nullptr)
            return false;
        std::memcpy(data, data_, size_ * sizeof(T));
        if (data_ != inline_)
            PyMem_Free(data_);
        data_ = data;
        capacity_ = capacity;
        return true;
    }
    bool push(const T &item) noexcept
    {
        if (size_ == capacity_ && !reserve(size_ + 1))
            return false;
        data_[size_++] = item;
        return true;
    }
    /// Appends within the room that reserve() made.
    void push_reserved(const T &item) noexcept { data_[size_++] = item; }
    void shrink(size_t size) noexcept { size_ = size; }

private:
    T inline_[Inline];
    T *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = Inline;
};

// ---------------------------------------------------------------- tokens

enum class Piece : uint8_t {
    open_list,   // "[", holding the list or tuple until the end
    close_list,  // "]"
    open_dict,   // "{", holding the dict
    close_dict,  // "}"
    string,      // a str value, quoted and escaped
    number,      // an int or float value, until its text is made (then ascii)
    constant,    // None, True or False (then ascii)
    ascii,       // a value's text, `length` characters at `at` of the digits
    key_string,  // a str key, quoted and escaped, and ": "
    key_number,  // an int or float key (then key_ascii)
    key_constant,
    key_ascii,   // a key's text, quoted, and ": "
};

struct Token {
    PyObject *object;  // a strong reference, or NULL
    Py_ssize_t at;     // string: the characters that its escapes add; ascii: where its text is
    Py_ssize_t length; // ascii: its text's length
    Piece piece;
    bool after_item;   // ", " comes first
};

/// What is copied: the tokens of the text and, while a container is
/// walked, the items of it and of the containers around it that are still
/// to come. Every reference either holds is released with it, once no
/// container is being read.
class Copy {
public:
    Copy() noexcept = default;
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    ~Copy()
    {
        for (Token &token : tokens)
            Py_XDECREF(token.object);
        for (PyObject *&object : pending_)
            Py_XDECREF(object);
    }

    /// Appends the tokens of `value`, a strong reference that this takes
    /// over, of a type that is_value() admits. false: the real call must be
    /// made (no error set).
    bool add(PyObject *value, bool after_item, int depth, bool is_key = false);

    Buffer<Token, 64> tokens;
    int deepest = 0;

private:
    bool add_container(PyObject *container, bool after_item, int depth);
    /// Copies the items of `container`, read under its critical section, to
    /// the end of pending_, as key, value, key, value for a dict. false at
    /// the first item of a type that the real call would treat otherwise.
    bool snapshot(PyObject *container);

    Buffer<PyObject *, 64> pending_;
};

/// Whether the real call writes `value` as this file does: exactly the
/// types that this file writes, no subclass of them.
bool is_value(PyObject *value)
{
    PyTypeObject *type = Py_TYPE(value);
    return type == &PyUnicode_Type || type == &PyDict_Type || type == &PyList_Type || type == &PyLong_Type ||
           type == &PyFloat_Type || type == &PyTuple_Type || type == &PyBool_Type || value == Py_None;
}

/// Whether the real call converts the dict key `key` as this file does.
bool is_key(PyObject *key)
{
    PyTypeObject *type = Py_TYPE(key);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           key == Py_None;
}

bool Copy::snapshot(PyObject *container)
{
    bool admitted = true;
    if (PyTuple_CheckExact(container)) {
        // Immutable: no lock.
        const Py_ssize_t count = PyTuple_GET_SIZE(container);
        if (!pending_.reserve(pending_.size() + static_cast<size_t>(count)))
            return false;
        for (Py_ssize_t i = 0; i < count && admitted; ++i) {
            PyObject *item = PyTuple_GET_ITEM(container, i);
            if ((admitted = is_value(item)))
                pending_.push_reserved(Py_NewRef(item));
        }
        return admitted;
    }
    Py_BEGIN_CRITICAL_SECTION(container);
    if (PyList_CheckExact(container)) {
        const Py_ssize_t count = PyList_GET_SIZE(container);
        admitted = pending_.reserve(pending_.size() + static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count && admitted; ++i) {
            PyObject *item = PyList_GET_ITEM(container, i);
            if ((admitted = is_value(item)))
                pending_.push_reserved(Py_NewRef(item));
        }
    }
    else {
        const Py_ssize_t count = PyDict_GET_SIZE(container);
        admitted = pending_.reserve(pending_.size() + 2 * static_cast<size_t>(count));
        Py_ssize_t position = 0;
        PyObject *key;
        PyObject *value;
        while (admitted && PyDict_Next(container, &position, &key, &value)) {
            if ((admitted = is_key(key) && is_value(value))) {
                pending_.push_reserved(Py_NewRef(key));
                pending_.push_reserved(Py_NewRef(value));
            }
        }
    }
    Py_END_CRITICAL_SECTION();
    return admitted;
}

bool Copy::add(PyObject *value, bool after_item, int depth, bool is_key)
{
    PyTypeObject *type = Py_TYPE(value);
    Piece piece;
    if (type == &PyUnicode_Type)
        piece = is_key ? Piece::key_string : Piece::string;
    else if (type == &PyLong_Type || type == &PyFloat_Type)
        piece = is_key ? Piece::key_number : Piece::number;
    else if (type == &PyBool_Type || value == Py_None)
        piece = is_key ? Piece::key_constant : Piece::constant;
    else
        return add_container(value, after_item, depth);
    if (tokens.push({value, 0, 0, piece, after_item}))
        return true;
    Py_DECREF(value);  // an exact str, int, float or constant: no finalizer
    return false;
}

bool Copy::add_container(PyObject *container, bool after_item, int depth)
{
    const bool is_dict = PyDict_CheckExact(container);
    if (!tokens.push({container, 0, 0, is_dict ? Piece::open_dict : Piece::open_list, after_item})) {
        // Kept until the end, with the rest: dropping the last reference to
        // a container could run finalizers in the middle of the copy.
        if (!pending_.push(container))
            Py_DECREF(container);  // no memory left: nothing to keep it in
        return false;
    }
    if (depth > max_depth)
        return false;
    if (depth > deepest)
        deepest = depth;
    const size_t first = pending_.size();
    if (!snapshot(container))
        return false;
    const size_t end = pending_.size();
    for (size_t i = first; i < end; ++i) {
        // Taken out of pending_ (which the items' own containers may grow
        // meanwhile, so it is indexed afresh each time).
        PyObject *item = std::exchange(pending_[i], nullptr);
        const bool key = is_dict && (i - first) % 2 == 0;
        const bool separated = i > first && (!is_dict || key);
        if (!add(item, separated, depth + 1, key))
            return false;
    }
    pending_.shrink(first);
    return tokens.push({nullptr, 0, 0, is_dict ? Piece::close_dict : Piece::close_list, false});
}

// ---------------------------------------------------------------- numbers

/// Appends `text` to `digits`; false: no memory.
bool append(Buffer<char, 512> &digits, const char *text, size_t length)
{
    if (!digits.reserve(digits.size() + length))
        return false;
    for (size_t i = 0; i < length; ++i)
        digits.push_reserved(text[i]);
    return true;
}

/// Appends the text of `number`, an exact int or float, as the C encoder
/// writes it: int.__repr__, float.__repr__ (PyOS_double_to_string's 'r'
/// form with ".0" added to a whole number), NaN, Infinity, -Infinity. An int
/// beyond 64 bits gets int.__repr__ itself, and where that fails (more
/// digits than sys.set_int_max_str_digits() allows) false, its error
/// dropped: the real call raises it. false as well for no memory.
bool append_number(Buffer<char, 512> &digits, PyObject *number)
{
    if (PyFloat_CheckExact(number)) {
        const double value = PyFloat_AS_DOUBLE(number);
        if (std::isnan(value))
            return append(digits, "NaN", 3);
        if (std::isinf(value))
            return value > 0 ? append(digits, "Infinity", 8) : append(digits, "-Infinity", 9);
        char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        const bool appended = append(digits, text, std::strlen(text));
        PyMem_Free(text);
        return appended;
    }
    int overflow;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        char text[24];
        char *at = text + sizeof text;
        // The magnitude as unsigned, so that LLONG_MIN has one too.
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            *--at = '-';
        return append(digits, at, static_cast<size_t>(text + sizeof text - at));
    }
    Ref text = steal(PyLong_Type.tp_repr(number));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return append(digits, reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text.get())),
                  static_cast<size_t>(PyUnicode_GET_LENGTH(text.get())));
}

// ---------------------------------------------------------------- strings

using json_escape::copy;
using json_escape::escape_extra;
using json_escape::put_escaped;

template <typename Out>
inline Out *put(Out *out, const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<Out>(static_cast<unsigned char>(text[i]));
    return out + length;
}

/// Writes a str quoted, escaped where the size pass found escapes.
template <typename Out>
Out *put_string(Out *out, PyObject *string, Py_ssize_t extra)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(string);
    const void *data = PyUnicode_DATA(string);
    *out++ = '"';
    switch (PyUnicode_KIND(string)) {
    case PyUnicode_1BYTE_KIND:
        out = extra ? put_escaped(out, static_cast<const Py_UCS1 *>(data), length)
                    : copy(out, static_cast<const Py_UCS1 *>(data), length);
        break;
    case PyUnicode_2BYTE_KIND:
        out = extra ? put_escaped(out, static_cast<const Py_UCS2 *>(data), length)
                    : copy(out, static_cast<const Py_UCS2 *>(data), length);
        break;
    default:
        out = extra ? put_escaped(out, static_cast<const Py_UCS4 *>(data), length)
                    : copy(out, static_cast<const Py_UCS4 *>(data), length);
        break;
    }
    *out++ = '"';
    return out;
}

// ---------------------------------------------------------------- size and write

/// The text's length and widest character.
struct Size {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0x7f;

    /// false where the text would be longer than a str can be.
    bool add(Py_ssize_t more)
    {
        if (more > PY_SSIZE_T_MAX - length)
            return false;
        length += more;
        return true;
    }
};

/// Makes the numbers' and constants' texts, counts the escapes and sizes
/// the text. false: the real call must be made (no error set).
bool measure(Buffer<Token, 64> &tokens, Buffer<char, 512> &digits, Size &size)
{
    for (Token &token : tokens) {
        if (token.after_item && !size.add(2))
            return false;
        switch (token.piece) {
        case Piece::open_list:
        case Piece::close_list:
        case Piece::open_dict:
        case Piece::close_dict:
            if (!size.add(1))
                return false;
            continue;
        case Piece::string:
        case Piece::key_string: {
            PyObject *string = token.object;
#if MAIL_LEGACY_STRINGS
            if (PyUnicode_READY(string) < 0) {
                PyErr_Clear();
                return false;
            }
#endif
            const Py_ssize_t length = PyUnicode_GET_LENGTH(string);
            const void *data = PyUnicode_DATA(string);
            switch (PyUnicode_KIND(string)) {
            case PyUnicode_1BYTE_KIND:
                token.at = escape_extra(static_cast<const Py_UCS1 *>(data), length);
                break;
            case PyUnicode_2BYTE_KIND:
                token.at = escape_extra(static_cast<const Py_UCS2 *>(data), length);
                break;
            default:
                token.at = escape_extra(static_cast<const Py_UCS4 *>(data), length);
                break;
            }
            const Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(string);
            if (maxchar > size.maxchar)
                size.maxchar = maxchar;
            // At most five more characters for each one: no overflow here.
            if (!size.add(length) || !size.add(token.at) || !size.add(token.piece == Piece::key_string ? 4 : 2))
                return false;
            continue;
        }
        case Piece::number:
        case Piece::key_number:
        case Piece::constant:
        case Piece::key_constant: {
            const bool key = token.piece == Piece::key_number || token.piece == Piece::key_constant;
            const size_t at = digits.size();
            PyObject *object = token.object;
            bool made;
            if (object == Py_None)
                made = append(digits, "null", 4);
            else if (object == Py_True)
                made = append(digits, "true", 4);
            else if (object == Py_False)
                made = append(digits, "false", 5);
            else
                made = append_number(digits, object);
            if (!made)
                return false;
            token.at = static_cast<Py_ssize_t>(at);
            token.length = static_cast<Py_ssize_t>(digits.size() - at);
            token.piece = key ? Piece::key_ascii : Piece::ascii;
            if (!size.add(token.length + (key ? 4 : 0)))
                return false;
            continue;
        }
        case Piece::ascii:
        case Piece::key_ascii:
            continue;  // not made by the copy
        }
    }
    return true;
}

/// Writes the text into `out`, which has room for exactly it.
template <typename Out>
Out *write(const Buffer<Token, 64> &tokens, const Buffer<char, 512> &digits, Out *out)
{
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token &token = tokens[i];
        if (token.after_item) {
            *out++ = ',';
            *out++ = ' ';
        }
        switch (token.piece) {
        case Piece::open_list:
            *out++ = '[';
            break;
        case Piece::close_list:
            *out++ = ']';
            break;
        case Piece::open_dict:
            *out++ = '{';
            break;
        case Piece::close_dict:
            *out++ = '}';
            break;
        case Piece::string:
            out = put_string(out, token.object, token.at);
            break;
        case Piece::key_string:
            out = put_string(out, token.object, token.at);
            *out++ = ':';
            *out++ = ' ';
            break;
        case Piece::ascii:
            out = put(out, &digits[static_cast<size_t>(token.at)], static_cast<size_t>(token.length));
            break;
        case Piece::key_ascii:
            *out++ = '"';
            out = put(out, &digits[static_cast<size_t>(token.at)], static_cast<size_t>(token.length));
            *out++ = '"';
            *out++ = ':';
            *out++ = ' ';
            break;
        case Piece::number:
        case Piece::key_number:
        case Piece::constant:
        case Piece::key_constant:
            break;  // made ascii by measure()
        }
    }
    return out;
}

// ---------------------------------------------------------------- recursion

#if MAIL_MEASURED_C_STACK
/// The machine stack that the real call takes at most: two frames of the
/// interpreter's loop (dumps, and JSONEncoder.__init__ called from C), the
/// encoder's call, and its functions for each container; measured on 3.14
/// and 3.15 at 130 to 360 bytes a level (the debug interpreter's the most),
/// here with room to spare.
constexpr size_t stack_fixed = 48 * 1024;
constexpr size_t stack_per_level = 1024;
/// The stack is probed in slices of this size, each well within the
/// interpreter's margin below its limit (16 KiB at least), so that no probe
/// steps past the point where it checks without checking.
constexpr size_t stack_slice = 8 * 1024;

/// Whether `slices` more slices of stack are above the interpreter's limit:
/// the check of Py_EnterRecursiveCall, made one slice further down each time.
[[gnu::noinline]] bool stack_room(size_t slices)
{
    volatile char slice[stack_slice];
    slice[stack_slice - 1] = 0;
    if (Py_EnterRecursiveCall("")) {
        PyErr_Clear();
        return false;
    }
    Py_LeaveRecursiveCall();
    const bool room = slices <= 1 || stack_room(slices - 1);
    // Read after the call, so that it is no tail call and the slice stays.
    return room && slice[stack_slice - 1] == 0;
}
#endif

/// Whether the thread has room for the real call's frames and the C levels
/// of `depth` nested containers, with recursion_margin to spare (the
/// counters that the interpreter checks; compat.hpp lists them).
bool recursion_room(int depth)
{
    PyThreadState *thread = PyThreadState_Get();
#if !MAIL_PYTHON_FRAME_COUNTER
    // One counter for Python frames and C levels alike.
    return thread->recursion_remaining >= python_frames + c_levels + depth + recursion_margin;
#else
    if (thread->py_recursion_remaining < python_frames + recursion_margin)
        return false;
#if MAIL_MEASURED_C_STACK
    const size_t bytes = stack_fixed + stack_per_level * static_cast<size_t>(depth);
    return stack_room((bytes + stack_slice - 1) / stack_slice);
#else
    return thread->c_recursion_remaining >= c_levels + depth + recursion_margin;
#endif
#endif
}

}  // namespace

Ref recorded_dumps_text(const JsonGuards &guards, PyObject *dumps, PyObject *payload)
{
    if (!json_guards_hold(guards, dumps) || !is_value(payload))
        return Ref();
    Copy copy;
    if (!copy.add(Py_NewRef(payload), false, 1) || !recursion_room(copy.deepest))
        return Ref();
    Buffer<char, 512> digits;
    Size size;
    if (!measure(copy.tokens, digits, size))
        return Ref();
    Ref text = steal(PyUnicode_New(size.length, size.maxchar));
    if (!text) {
        PyErr_Clear();
        return Ref();
    }
    void *data = PyUnicode_DATA(text.get());
    [[maybe_unused]] Py_ssize_t written;
    switch (PyUnicode_KIND(text.get())) {
    case PyUnicode_1BYTE_KIND:
        written = write(copy.tokens, digits, static_cast<Py_UCS1 *>(data)) - static_cast<Py_UCS1 *>(data);
        break;
    case PyUnicode_2BYTE_KIND:
        written = write(copy.tokens, digits, static_cast<Py_UCS2 *>(data)) - static_cast<Py_UCS2 *>(data);
        break;
    default:
        written = write(copy.tokens, digits, static_cast<Py_UCS4 *>(data)) - static_cast<Py_UCS4 *>(data);
        break;
    }
    assert(written == size.length);
    return text;
}

}  // namespace mail
