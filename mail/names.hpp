// Interned strings, made once per process at the first import and never
// released: plain pointers, valid once names_init() has succeeded.
#pragma once

#include "ref.hpp"

namespace mail {

// Strings whose text is their identifier.
#define MAIL_NAMES(X)                                                              \
    X(__doc__) X(__firstlineno__) X(__import__) X(__module__) X(__mro_entries__)   \
    X(__name__) X(__static_attributes__) X(__orig_bases__) X(__prepare__)          \
    X(__qualname__) X(__setstate__) X(Mail) X(MailAttachment) X(MailField)         \
    X(PelornMail) X(attachments) X(bcc) X(cc) X(classmethod) X(content) X(date)    \
    X(dict) X(dumps) X(email) X(ensure_ascii) X(from) X(from_display) X(get)       \
    X(get_sender_dict) X(headers) X(html) X(is_html) X(json) X(kest_mail) X(keys)  \
    X(mail_bcc) X(mail_cc) X(mail_date) X(mail_from) X(mail_recipients) X(mail_to) \
    X(parse_attachment) X(parse_payload) X(parsedate_to_datetime) X(plain) X(pop)  \
    X(raw_content) X(replace) X(split) X(strip) X(subject) X(timestamp) X(to)      \
    X(tzinfo) X(utcoffset) X(validate)

// Strings whose text is not an identifier.
#define MAIL_TEXTS(X)                \
    X(email_utils, "email.utils")    \
    X(empty, "")                     \
    X(comma, ",")

#define MAIL_DECLARE_NAME(name) extern PyObject *str_##name;
#define MAIL_DECLARE_TEXT(name, text) extern PyObject *str_##name;
MAIL_NAMES(MAIL_DECLARE_NAME)
MAIL_TEXTS(MAIL_DECLARE_TEXT)
#undef MAIL_DECLARE_NAME
#undef MAIL_DECLARE_TEXT

// The empty tuple, and the keyword-name tuples of the calls that pass
// keywords, made with the strings.
extern PyObject *empty_tuple;
extern PyObject *kwnames_ensure_ascii;   // ("ensure_ascii",)
extern PyObject *kwnames_tzinfo;         // ("tzinfo",)

/// Makes every interned string and tuple once per process; 0, or -1 with an error set.
int names_init();

}  // namespace mail
