/*
 * Turns text into a hex IV, a colon and hex ciphertext, and back. Both directions derive the key
 * in the same way and share one cipher routine, while padding is added and checked around it.
 * Decryption runs its checks in a fixed order and returns the first failure as text, ending with a
 * UTF-8 check of the result.
 */
#include "security/encrypted_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/random.h"
#include "security/digest.h"

namespace qv {

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kBlock = 16;

// The 32 bytes of the SHA-256 fill the key exactly. One passphrase gives one key, so only the IV
// makes two encryptions of the same text differ.
std::array<unsigned char, 32> derive_key(std::string_view passphrase) {
  const std::string digest = digest_bytes(DigestKind::Sha256, passphrase);
  std::array<unsigned char, 32> key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  return key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC over whole blocks, padding handled by the callers.
Bytes aes_cbc(bool encrypt, const std::array<unsigned char, 32>& key, const unsigned char* iv, const Bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // One block more than the input, the room OpenSSL asks for in an update; the resize below cuts
  // it to what was written.
  Bytes out(in.size() + kBlock);
  int n1 = 0, n2 = 0;
  // The chain stops at the first step that fails. With padding off the final call adds no bytes,
  // so 32 bytes in give n1 = 32 and n2 = 0.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  if (!ok) {
    // Whole blocks and a valid key cannot fail; if the cipher itself is missing, stop.
    log_line("AES-256-CBC is not available");
    std::abort();
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Takes both letter cases, although to_hex writes only lower case; -1 marks anything else.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a character literal: the byte is taken as the code point of the same value.
std::string char_literal(unsigned char b) {
  std::string body;
  switch (b) {
    case '\0': body = "\\0"; break;
    case '\t': body = "\\t"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    default:
      // Controls, the no-break space and the soft hyphen are not printable.
      if (b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        body = buf;
      } else if (b < 0x80) {
        body = std::string(1, static_cast<char>(b));
      } else {
        // Code points 0xA1 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
        body += static_cast<char>(0xC0 | (b >> 6));
        body += static_cast<char>(0x80 | (b & 0x3F));
      }
  }
  return "'" + body + "'";
}

// The even length is checked first, so s[i + 1] exists in every round. Positions count from the
// start of the part passed in, so an error in the ciphertext is counted from after the colon.
// Empty input gives empty bytes.
Result<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return make_error("Odd number of digits");
  Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(s[i]));
    if (hi < 0)
      return make_error("Invalid character " + char_literal(static_cast<unsigned char>(s[i])) + " at position " +
                        std::to_string(i));
    int lo = hex_value(static_cast<unsigned char>(s[i + 1]));
    if (lo < 0)
      return make_error("Invalid character " + char_literal(static_cast<unsigned char>(s[i + 1])) + " at position " +
                        std::to_string(i + 1));
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string random_passphrase() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabet = sizeof alphabet - 1;  // 62
  std::string out;
  // One draw of 32 bytes is normally enough, but dropped bytes can leave the text short, and then
  // another draw follows. Byte 247 is the largest one kept: 247 % 62 = 61, the last character,
  // '9'.
  while (out.size() < kPassphraseLength) {
    unsigned char b[32];
    secure_random_bytes(b, sizeof b);
    for (unsigned char c : b) {
      // 248 = 4 * 62: larger bytes are dropped so every character is equally likely.
      if (c >= 248 || out.size() == kPassphraseLength) continue;
      out += alphabet[c % kAlphabet];
    }
  }
  return out;
}

// Walks the bytes one sequence at a time and reports the first bad one by its start index. A
// sequence cut off by the end is "incomplete", a wrong byte makes it "invalid". For E2 82 41 the
// third byte is no continuation, so the text says 2 bytes from index 0; a lone C3 at the end is
// incomplete.
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t start, int len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(start);
  };
  auto incomplete = [](std::size_t start) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(start);
  };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const std::size_t start = i;
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers bytes that cannot start a sequence: continuation bytes, C0 and C1 (which
    // would only encode ASCII at greater length) and F5 upwards (beyond U+10FFFF).
    int width = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid(start, 1);
    if (i + 1 >= n) return incomplete(start);
    const unsigned char c1 = b[i + 1];
    // Four lead bytes narrow the range of the second byte. E0 and F0 need a higher minimum, which
    // rules out overlong forms; ED stops at 9F to exclude surrogates, and F4 at 8F to stay within
    // U+10FFFF.
    bool second_ok;
    if (width == 2) second_ok = cont(c1);
    else if (width == 3)
      second_ok = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(c1);
    else second_ok = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(c1);
    if (!second_ok) return invalid(start, 1);
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete(start);
      if (!cont(b[i + static_cast<std::size_t>(k)])) return invalid(start, k);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::string encrypt_text(std::string_view plaintext, std::string_view passphrase) {
  const auto key = derive_key(passphrase);
  unsigned char iv[kBlock];
  secure_random_bytes(iv, sizeof iv);
  Bytes padded(plaintext.begin(), plaintext.end());
  // Always 1 to 16, never 0: a 20-byte text gets 12 bytes of value 12, and a 16-byte or empty text
  // gets a whole extra block. Decryption can therefore rely on padding being there.
  const std::size_t pad = kBlock - plaintext.size() % kBlock;
  padded.insert(padded.end(), pad, static_cast<unsigned char>(pad));
  Bytes cipher = aes_cbc(true, key, iv, padded);
  return to_hex(iv, sizeof iv) + ":" + to_hex(cipher.data(), cipher.size());
}

Result<std::string> decrypt_text(std::string_view text, std::string_view passphrase) {
  const std::size_t colon = text.find(':');
  // Exactly one colon is allowed.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return make_error("Invalid encrypted text format");
  auto iv = from_hex(text.substr(0, colon));
  if (!iv) return iv.failure();
  // Both halves are decoded before the IV's length is looked at, so a bad digit in the ciphertext
  // is reported ahead of a wrong IV length.
  auto cipher = from_hex(text.substr(colon + 1));
  if (!cipher) return cipher.failure();
  if (iv->size() != kBlock) return make_error("Invalid IV length");
  const auto key = derive_key(passphrase);
  // At least one whole block is required, both for the cipher with padding off and for
  // plain.back() below.
  if (cipher->empty() || cipher->size() % kBlock != 0) return make_error("UnpadError");
  Bytes plain = aes_cbc(false, key, iv->data(), *cipher);
  const unsigned char pad = plain.back();
  // The range check comes before the loop: with pad at most 16 and plain at least 16 bytes long,
  // the subtraction cannot go below zero.
  if (pad < 1 || pad > kBlock) return make_error("UnpadError");
  for (std::size_t k = plain.size() - pad; k < plain.size(); ++k)
    if (plain[k] != pad) return make_error("UnpadError");
  plain.resize(plain.size() - pad);
  std::string out(plain.begin(), plain.end());
  if (auto bad = utf8_error_text(out)) return make_error(*bad);
  return out;
}

}  // namespace qv
