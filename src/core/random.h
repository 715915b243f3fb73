#pragma once
#include <string>

namespace qv {
// Fills `p` from the cryptographic random source; stops the program if it fails
// (nothing here may go on with guessable bytes).
void secure_random_bytes(unsigned char* p, size_t n);
// A random UUID version 4 in its lower-case text form.
std::string uuid_v4();
// `n` random bytes as lower-case hex.
std::string random_hex(size_t n);
}  // namespace qv
