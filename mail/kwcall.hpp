// The keyword expansion call: what Python writes as `callable(**mapping)`.
#pragma once

#include "names.hpp"

namespace mail {

/// Calls `callable` with no positional arguments and the items of `mapping`
/// as keyword arguments, as PyObject_Call calls it. The callee never gets
/// `mapping` itself, only a new dict: a copy of an exact dict, or any other
/// mapping read through its own keys() and item lookup. Borrows all; new
/// reference.
Ref call_with_mapping(const Names &names, PyObject *callable, PyObject *mapping);

}  // namespace mail
