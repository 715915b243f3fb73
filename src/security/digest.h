#pragma once
// Message digests over OpenSSL, in one pass or fed in pieces: SHA-256 (the
// FFmpeg download's check, the key of encrypted text) and BLAKE2b-512 (the
// prehash of signed update packages).
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

enum class DigestKind { Sha256, Blake2b512 };

// Fed in pieces; finish() answers the digest's bytes. Construction and feeding
// cannot fail short of OpenSSL itself failing, which stops the program.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  // The digest's raw bytes (32 or 64); the object is spent afterwards.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The raw digest of `bytes`.
std::string digest_bytes(DigestKind kind, std::string_view bytes);
// Lower-case hex of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// Lower-case hex of any bytes.
std::string to_hex(std::string_view bytes);

}  // namespace qv
