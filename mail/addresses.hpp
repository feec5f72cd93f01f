// The address list of a To, Cc or Bcc header value.
#pragma once

#include "ref.hpp"

namespace mail {

/// The addresses of `text` (a str, borrowed), in header order: split at each
/// comma or semicolon that stands outside a double-quoted string, angle
/// brackets, a bracketed domain literal and a parenthesised comment (an
/// unclosed one runs to the end); a group ("display name: member, member;",
/// where the text before the colon could be a display name) gives its
/// members, without its name and colon; each piece stripped as str.strip()
/// strips it; pieces of nothing but white space, comments and an empty "<>"
/// dropped. A new list of exact str.
Ref split_addresses(PyObject *text);

}  // namespace mail
