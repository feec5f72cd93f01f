// The address list of a To, Cc or Bcc header value.
#pragma once

#include "ref.hpp"

namespace mail {

/// The addresses of `text` (a str, borrowed), in header order: split at each
/// comma that stands outside a double-quoted string, angle brackets and a
/// parenthesised comment (an unclosed one runs to the end); a group
/// ("display name: member, member;") gives its members, without its name,
/// colon and semicolon; each piece stripped as str.strip() strips it;
/// pieces blank after stripping dropped. A new list of exact str.
Ref split_addresses(PyObject *text);

}  // namespace mail
