#pragma once
// The signed-in user's stored record.
#include <optional>

#include "core/json.h"

namespace qv {
// The stored user-info value, or none when nobody is signed in or it cannot be read.
std::optional<json> read_user_info();
}  // namespace qv
