// The keyword expansion call: what Python writes as `callable(**mapping)`.
#pragma once

#include "names.hpp"

namespace mail {

/// Calls `callable` with no positional arguments and the items of `mapping`
/// as keyword arguments. An exact dict is passed on as it is; any other
/// mapping is read through its own keys() and item lookup into a new dict.
/// Borrows all; new reference.
Ref call_with_mapping(const Names &names, PyObject *callable, PyObject *mapping);

}  // namespace mail
