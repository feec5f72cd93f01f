// The keyword expansion call: what Python writes as `callable(**mapping)`.
#pragma once

#include "names.hpp"

namespace mail {

/// Calls `callable` with no positional arguments and the items of `mapping`
/// as keyword arguments, as PyObject_Call calls it. The callee never gets
/// `mapping` itself: an exact dict is unpacked for a callee with a
/// vectorcall (or copied, for any other), any other mapping read through its
/// own keys() and item lookup into a new dict. Borrows all; new reference.
Ref call_with_mapping(const Names &names, PyObject *callable, PyObject *mapping);

}  // namespace mail
