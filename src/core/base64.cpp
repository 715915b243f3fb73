/*
 * Base64 with the standard alphabet and padding: encoding goes through OpenSSL in chunks, while
 * decoding is done by hand so that it can refuse malformed text with an empty optional.
 */
#include "core/base64.h"

#include <algorithm>
#include <cstdint>

#include <openssl/evp.h>

namespace qv {

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started triple: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: feed it in chunks of whole triples.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t in_off = 0, out_off = 0;
  while (in_off < bytes.size()) {
    size_t n = std::min(kChunk, bytes.size() - in_off);
    // Only the last chunk can be padded. The NUL written after each chunk is overwritten by the
    // next one, or falls on the string's own terminator.
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[out_off]),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in_off), static_cast<int>(n));
    in_off += n;
    out_off += static_cast<size_t>(w);
  }
  out.resize(out_off);
  return out;
}

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group; any other '=' reaches sextet and is
    // refused. "Zg==" has pad 2 and group 0x660000, giving "f"; "Zh==" leaves 0x1000 and is
    // refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = k >= 4 - pad ? 0 : sextet(text[i + k]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if ((pad == 1 && (group & 0xFF)) || (pad == 2 && (group & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace qv
