/*
 * Makes and drops the strings and tuples that one Names holds; both functions expand the same two
 * lists, so an entry added there is created and released alike.
 */
#include "names.hpp"

namespace mail {

// Stops at the first failure with -1, leaving the members already made for names_release to drop.
int names_init(Names &names)
{
#define MAIL_INTERN_NAME(name)                                                  \
    if ((names.str_##name = PyUnicode_InternFromString(#name)) == nullptr)     \
        return -1;
#define MAIL_INTERN_TEXT(name, text)                                            \
    if ((names.str_##name = PyUnicode_InternFromString(text)) == nullptr)      \
        return -1;
    MAIL_NAMES(MAIL_INTERN_NAME)
    MAIL_TEXTS(MAIL_INTERN_TEXT)
#undef MAIL_INTERN_NAME
#undef MAIL_INTERN_TEXT
    if ((names.empty_tuple = PyTuple_New(0)) == nullptr)
        return -1;
    // The tuples come after the interning because they pack its strings.
    if ((names.kwnames_ensure_ascii = PyTuple_Pack(1, names.str_ensure_ascii)) == nullptr)
        return -1;
    names.kwnames_tzinfo = PyTuple_Pack(1, names.str_tzinfo);
    return names.kwnames_tzinfo != nullptr ? 0 : -1;
}

void names_release(Names &names)
{
// Py_CLEAR skips NULL and resets the member, so releasing twice is harmless.
#define MAIL_RELEASE_NAME(name) Py_CLEAR(names.str_##name);
#define MAIL_RELEASE_TEXT(name, text) Py_CLEAR(names.str_##name);
    MAIL_NAMES(MAIL_RELEASE_NAME)
    MAIL_TEXTS(MAIL_RELEASE_TEXT)
#undef MAIL_RELEASE_NAME
#undef MAIL_RELEASE_TEXT
    Py_CLEAR(names.empty_tuple);
    Py_CLEAR(names.kwnames_ensure_ascii);
    Py_CLEAR(names.kwnames_tzinfo);
}

}  // namespace mail
