// The timestamp of the Date header, from what the date parser returned.
#pragma once

#include "state.hpp"

namespace mail {

/// Fills `dates` from the interpreter's datetime C API, or from the classes
/// of its datetime module where that has none. 0, or -1 with an error set;
/// what was made is released with the module's state.
int dates_init(DateTypes &dates);

/// `parsed.timestamp()`, where a datetime without a zone (or with -0000,
/// which the parser gives as none) is read as Universal Time instead of the
/// host's local time. Anything that is not a datetime gets its own
/// timestamp() called. Borrows `parsed`; new reference.
Ref mail_timestamp(const State &state, PyObject *parsed);

}  // namespace mail
