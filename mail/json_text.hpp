// raw_content's text, `json.dumps(payload, ensure_ascii=False)`, made by the
// module itself where that call would do exactly what this does.
#pragma once

#include "json_guards.hpp"

namespace mail {

/// json_text() once `dumps` is the recorded json.dumps (json_text.cpp).
Ref recorded_dumps_text(const JsonGuards &guards, PyObject *dumps, PyObject *payload);

/// The text that `dumps(payload, ensure_ascii=False)` returns, character for
/// character, where `dumps` and all that it reads are as `guards` recorded
/// them and `payload` holds only exact dict, list, tuple, str, int, float,
/// bool and None, nested no deeper than the interpreter lets the real call
/// go, with keys of str, int, float, bool and None. A new str; empty, with
/// no error set, where anything differs: the caller then makes the real call,
/// whose result, error and traceback are the real ones. Borrows both.
/// Inline, so that a `dumps` of another's (a wrapper, a stand-in) costs the
/// caller one comparison.
inline Ref json_text(const JsonGuards &guards, PyObject *dumps, PyObject *payload)
{
    if (dumps != guards.dumps.function || !guards.usable)
        return Ref();
    return recorded_dumps_text(guards, dumps, payload);
}

}  // namespace mail
