#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), the one encoder for data URLs and stored bytes.
#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);

}  // namespace qv
