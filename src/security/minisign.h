#pragma once
// Minisign signatures checked with OpenSSL's Ed25519: the public key (its key
// line, or the base64 of its whole file), the signature file, the key id, the
// trusted comment's global signature, and the signature over the message,
// either the message itself (legacy "Ed") or its BLAKE2b-512 ("ED").
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::minisign {

struct PublicKey {
  std::string key_id;  // 8 bytes, as stored
  std::string key;     // 32 bytes of Ed25519 public key
};

struct Signature {
  bool prehashed = false;  // "ED": the message's BLAKE2b-512 was signed
  std::string key_id;      // 8 bytes
  std::string signature;   // 64 bytes over the message (or its hash)
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes over signature + trusted comment
};

// The key line ("RW..."), or the base64 text of a whole public key file.
Result<PublicKey> parse_public_key(std::string_view text);
// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it: upper-case hex, without leading zeros.
std::string key_id_text(std::string_view key_id);

// What needs no message: the key id, then the trusted comment's signature.
Status verify_signature_header(const PublicKey& key, const Signature& sig);
// The whole check of a message held in memory.
Status verify(const PublicKey& key, const Signature& sig, std::string_view message);
// The whole check of a file, read from `fd` from its start; a legacy signature
// needs the file in memory, so it is refused above `max_legacy_bytes`.
Status verify_fd(const PublicKey& key, const Signature& sig, int fd, std::uint64_t max_legacy_bytes);

}  // namespace qv::minisign
