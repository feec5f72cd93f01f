// The two operations of the class, as function specs for the class statement.
#pragma once

#include "function.hpp"

namespace mail {

extern const FunctionSpec parse_attachment_spec;
extern const FunctionSpec parse_payload_spec;

}  // namespace mail
