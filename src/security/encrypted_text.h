#pragma once
// Reversible text encryption for stored secrets: AES-256-CBC with PKCS#7
// padding, the key being one SHA-256 pass over a passphrase, stored as
// "<32 hex digits of IV>:<hex ciphertext>".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

inline constexpr std::size_t kPassphraseLength = 22;

// A fresh IV per call, so two encryptions of one text differ. Never fails.
std::string encrypt_text(std::string_view plaintext, std::string_view passphrase);

// The plaintext, or the first failed check's text: "Invalid encrypted text format",
// "Odd number of digits", "Invalid character 'c' at position i", "Invalid IV length",
// "UnpadError", or the UTF-8 error of the plaintext.
Result<std::string> decrypt_text(std::string_view text, std::string_view passphrase);

// kPassphraseLength letters and digits from the cryptographic random source.
std::string random_passphrase();

// The UTF-8 check's own description of the first bad sequence, or none when `bytes` is valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace qv
