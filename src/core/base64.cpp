#include "core/base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace qv {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: feed it in chunks of whole triples.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t in_off = 0, out_off = 0;
  while (in_off < bytes.size()) {
    size_t n = std::min(kChunk, bytes.size() - in_off);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[out_off]),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in_off), static_cast<int>(n));
    in_off += n;
    out_off += static_cast<size_t>(w);
  }
  out.resize(out_off);
  return out;
}

}  // namespace qv
