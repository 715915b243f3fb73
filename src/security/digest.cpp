/*
 * Wraps OpenSSL's EVP digest interface in an object that is built, fed in pieces and finished
 * once, with one-call helpers and a hex printer on top. Every OpenSSL step that fails ends the
 * program through one shared exit, so callers have no error to handle.
 */
#include "security/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/log.h"

namespace qv {

namespace {

[[noreturn]] void digest_failed() {
  log_line("The message digest failed");
  std::abort();
}

const EVP_MD* algorithm(DigestKind kind) { return kind == DigestKind::Sha256 ? EVP_sha256() : EVP_blake2b512(); }

}  // namespace

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, algorithm(kind), nullptr) != 1) digest_failed();
}

// Defaulted here, where Impl is complete: unique_ptr needs the full type to delete it.
Digest::~Digest() = default;

void Digest::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) digest_failed();
}

std::string Digest::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the real size, 32 or 64, while md has room for the largest digest.
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) digest_failed();
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string digest_bytes(DigestKind kind, std::string_view bytes) {
  Digest d(kind);
  d.update(bytes);
  return d.finish();
}

std::string to_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes.
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(digest_bytes(DigestKind::Sha256, bytes)); }

}  // namespace qv
