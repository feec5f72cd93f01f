// The two operations of the class, as function specs for the class statement.
#pragma once

#include "function.hpp"

namespace mail {

extern const FunctionSpec parse_attachment_spec;
extern const FunctionSpec parse_payload_spec;

/// Imports what the operations use besides their global names (the datetime
/// C API), once per process; 0, or -1 with an error set.
int translation_init();

}  // namespace mail
