#pragma once
#include <string>

namespace qv {
// A random UUID version 4 in its lower-case text form.
std::string uuid_v4();
// `n` random bytes as lower-case hex.
std::string random_hex(size_t n);
}  // namespace qv
