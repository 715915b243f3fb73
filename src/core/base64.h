#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), the one encoder for data URLs and stored bytes.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);
// The bytes of padded standard base64; none for any other character, a length
// that is not a multiple of four, misplaced padding or stray bits in the last group.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv
