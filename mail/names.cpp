#include "names.hpp"

namespace mail {

#define MAIL_DEFINE_NAME(name) PyObject *str_##name = nullptr;
#define MAIL_DEFINE_TEXT(name, text) PyObject *str_##name = nullptr;
MAIL_NAMES(MAIL_DEFINE_NAME)
MAIL_TEXTS(MAIL_DEFINE_TEXT)
#undef MAIL_DEFINE_NAME
#undef MAIL_DEFINE_TEXT

namespace {

/// Interns `text` into `slot` unless an earlier import did; 0 or -1.
int intern(PyObject *&slot, const char *text)
{
    if (slot != nullptr)
        return 0;
    slot = PyUnicode_InternFromString(text);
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
    return 0;
}

}  // namespace mail
