// The interned strings and constant tuples of one interpreter's copy of the
// module: made when the module is executed, released with its state.
#pragma once

#include "ref.hpp"

namespace mail {

// Strings whose text is their identifier.
#define MAIL_NAMES(X)                                                              \
    X(__classdictcell__) X(__doc__) X(__firstlineno__) X(__import__) X(__module__) X(__mro_entries__)   \
    X(__name__) X(__static_attributes__) X(__orig_bases__) X(__prepare__)          \
    X(__qualname__) X(__setstate__) X(Mail) X(MailAttachment) X(MailField)         \
    X(PelornMail) X(attachments) X(bcc) X(cc) X(classmethod) X(content) X(date)    \
    X(datetime) X(dict) X(dumps) X(email) X(ensure_ascii) X(from) X(from_display) X(get)       \
    X(get_sender_dict) X(headers) X(html) X(is_html) X(json) X(kest_mail) X(keys)  \
    X(mail_bcc) X(mail_cc) X(mail_date) X(mail_from) X(mail_recipients) X(mail_to) \
    X(__deepcopy__) X(__dir__) X(__get__) X(copyreg) X(dispatch_table) X(pickle)  \
    X(parse_attachment) X(parse_payload) X(parsedate_to_datetime) X(plain) X(pop)  \
    X(raw_content) X(replace) X(split) X(strip) X(subject) X(timestamp) X(to)      \
    X(timezone) X(tzinfo) X(utc) X(utcoffset) X(validate)

// Strings whose text is not an identifier.
#define MAIL_TEXTS(X)                \
    X(email_utils, "email.utils")    \
    X(empty, "")                     \
    X(comma, ",")

/// Plain pointers, each owning one reference once names_init() has made it.
struct Names {
#define MAIL_NAME_FIELD(name) PyObject *str_##name;
#define MAIL_TEXT_FIELD(name, text) PyObject *str_##name;
    MAIL_NAMES(MAIL_NAME_FIELD)
    MAIL_TEXTS(MAIL_TEXT_FIELD)
#undef MAIL_NAME_FIELD
#undef MAIL_TEXT_FIELD
    PyObject *empty_tuple;
    PyObject *kwnames_ensure_ascii;  // ("ensure_ascii",)
    PyObject *kwnames_tzinfo;        // ("tzinfo",)
};

/// Makes every string and tuple of `names`, which starts all NULL. 0, or -1
/// with an error set; what was made stays for names_release().
int names_init(Names &names);

/// Releases what names_init() made, leaving every pointer NULL.
void names_release(Names &names);

}  // namespace mail
