/*
 * Parses minisign public keys and signature files and checks Ed25519 signatures with them. The
 * parsers fix the length of each binary field, and the verifiers work on the parsed structs. A
 * whole check goes through the header first, meaning the key id and then the signed comment, and
 * only then through the message or its BLAKE2b-512. The in-memory and descriptor variants end in
 * the same message step.
 */
#include "security/minisign.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/fs.h"
#include "core/text.h"
#include "security/digest.h"

namespace qv::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a space, because what follows the prefix must be exactly the comment that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The text's lines without their line ends (LF or CR LF); a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing and takes the message in one call. A
  // key that OpenSSL does not accept gives false, just as a wrong signature does.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Status verify_message_bytes(const PublicKey& key, const Signature& sig, std::string_view signed_bytes) {
  if (!ed25519_verify(key.key, sig.signature, signed_bytes)) return make_error("The signature does not verify");
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto bad = [] { return make_error("Not a minisign public key"); };
  text = trim(text);
  auto raw = base64_decode(text);
  if (!raw) return bad();
  // The base64 of a whole key file: its last line is the key line.
  if (raw->starts_with(kUntrusted)) {
    auto lines = lines_of(*raw);
    // A key file is exactly two lines, the comment and the key.
    if (lines.size() != 2) return bad();
    raw = base64_decode(trim(lines[1]));
    if (!raw) return bad();
  }
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad();
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

Result<Signature> parse_signature(std::string_view text) {
  const auto bad = [] { return make_error("Not a minisign signature"); };
  auto lines = lines_of(text);
  // The line count is tested first, so the indexes into lines are valid.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return bad();
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all.
  if (!sig || !global || sig->size() != 74 || global->size() != 64) return bad();
  Signature s;
  const std::string alg = sig->substr(0, 2);
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") return make_error("The signature uses an unknown algorithm");
  s.key_id = sig->substr(2, 8);
  s.signature = sig->substr(10, 64);
  // Kept byte for byte after the prefix, untrimmed, since the global signature covers this text.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = std::move(*global);
  return s;
}

// Walks the bytes from last to first. The two bytes 2A 01 give "012A", printed as "12A".
std::string key_id_text(std::string_view key_id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Stored little-endian; printed as a number.
  for (size_t i = key_id.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(key_id[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  // minisign prints the number without leading zeros, so the text matches the .pub file's comment.
  const auto first = out.find_first_not_of('0');
  // An id of zeros only still prints one digit.
  return first == std::string::npos ? std::string("0") : out.substr(first);
}

Status verify_signature_header(const PublicKey& key, const Signature& sig) {
  // Compared before any cryptography, so a signature by another key gets an error naming both ids.
  if (sig.key_id != key.key_id)
    return make_error("The signature was made with another key (key id " + key_id_text(sig.key_id) + ", expected " +
                      key_id_text(key.key_id) + ")");
  // The signed bytes are the signature followed directly by the comment, which ties the comment to
  // this one signature.
  if (!ed25519_verify(key.key, sig.global_signature, sig.signature + sig.trusted_comment))
    return make_error("The signature's trusted comment does not verify");
  return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (auto st = verify_signature_header(key, sig); !st) return st;
  if (sig.prehashed) return verify_message_bytes(key, sig, digest_bytes(DigestKind::Blake2b512, message));
  return verify_message_bytes(key, sig, message);
}

Status verify_fd(const PublicKey& key, const Signature& sig, int fd, std::uint64_t max_legacy_bytes) {
  // The header needs no file data, so a wrong key is refused before anything is read.
  if (auto st = verify_signature_header(key, sig); !st) return st;
  // Rewinds whatever the caller read before; after a full read the descriptor is left at the end
  // of the file.
  if (::lseek(fd, 0, SEEK_SET) < 0) return make_error(os_error_text(errno));
  Digest hash(DigestKind::Blake2b512);
  std::string whole;
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is tried again. Short reads do no harm, as only 0 ends the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(os_error_text(errno));
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (sig.prehashed) {
      hash.update(chunk);
    } else {
      // Tested before appending, so the held text never passes the limit. With 65536 bytes held
      // and a limit of 100000, a chunk of 34464 still fits and one of 34465 is refused.
      if (whole.size() + chunk.size() > max_legacy_bytes)
        return make_error("The file is too large for a legacy signature");
      whole.append(chunk);
    }
  }
  return verify_message_bytes(key, sig, sig.prehashed ? hash.finish() : whole);
}

}  // namespace qv::minisign
