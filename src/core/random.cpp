/*
 * Turns bytes from OpenSSL's generator into hex strings and UUIDs; both draw on one function that
 * aborts rather than return without random bytes.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.h"

namespace qv {

void secure_random_bytes(unsigned char* p, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    log_line("the cryptographic random source failed");
    std::abort();
  }
}

std::string random_hex(size_t n) {
  std::vector<unsigned char> b(n);
  secure_random_bytes(b.data(), n);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // High half first: 0xAF gives "af", so the text is 2n characters long.
  for (auto c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string uuid_v4() {
  unsigned char b[16];
  secure_random_bytes(b, sizeof b);
  // Sets the version digit to 4 and, on the next line, the top variant bits to 10: 0xFF becomes
  // 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace qv
