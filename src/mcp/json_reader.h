#pragma once
// A strict reader for one JSON value per protocol line. Its fault
// descriptions ("expected value at line 1 column 1") reach the client.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace qv::mcp {

// One JSON value, nothing but JSON white space after it; nesting at most 127 deep.
Result<json> read_json_value(std::string_view text);

}  // namespace qv::mcp
