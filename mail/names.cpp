#include "names.hpp"

namespace mail {

#define MAIL_DEFINE_NAME(name) PyObject *str_##name = nullptr;
#define MAIL_DEFINE_TEXT(name, text) PyObject *str_##name = nullptr;
MAIL_NAMES(MAIL_DEFINE_NAME)
MAIL_TEXTS(MAIL_DEFINE_TEXT)
#undef MAIL_DEFINE_NAME
#undef MAIL_DEFINE_TEXT

PyObject *empty_tuple = nullptr;
PyObject *kwnames_ensure_ascii = nullptr;
PyObject *kwnames_tzinfo = nullptr;

namespace {

/// Interns `text` into `slot` unless an earlier import did; 0 or -1.
int intern(PyObject *&slot, const char *text)
{
    if (slot != nullptr)
        return 0;
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr ? 0 : -1;
}

/// Makes the one-name tuple (`name`,) into `slot` unless an earlier import did.
int one_name_tuple(PyObject *&slot, PyObject *name)
{
    if (slot != nullptr)
        return 0;
    slot = PyTuple_Pack(1, name);
    return slot != nullptr ? 0 : -1;
}

}  // namespace

int names_init()
{
#define MAIL_INTERN_NAME(name)                 \
    if (intern(str_##name, #name) < 0)         \
        return -1;
#define MAIL_INTERN_TEXT(name, text)           \
    if (intern(str_##name, text) < 0)          \
        return -1;
    MAIL_NAMES(MAIL_INTERN_NAME)
    MAIL_TEXTS(MAIL_INTERN_TEXT)
#undef MAIL_INTERN_NAME
#undef MAIL_INTERN_TEXT
    if (empty_tuple == nullptr && (empty_tuple = PyTuple_New(0)) == nullptr)
        return -1;
    if (one_name_tuple(kwnames_ensure_ascii, str_ensure_ascii) < 0)
        return -1;
    return one_name_tuple(kwnames_tzinfo, str_tzinfo);
}

}  // namespace mail
