#pragma once
// Minisign key pairs and signatures made at test time with the minisign command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/temp_dir.h"

namespace qv::testing {

// Whether the minisign program can be run here.
bool have_minisign();

class MinisignKey {
 public:
  MinisignKey();  // a fresh key pair without a password
  bool ok() const { return ok_; }
  // The key line of the public key file ("RW...").
  const std::string& public_key_line() const { return line_; }
  // The whole public key file's text.
  const std::string& public_key_file() const { return file_; }
  // The .minisig text for `message`; `legacy` signs the message itself instead of its hash.
  std::string sign(const std::string& message, const std::string& trusted_comment = "test package",
                   bool legacy = false) const;

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string line_, file_;
};

// The .minisig text with its trusted comment line replaced (the global signature no longer matches).
std::string with_trusted_comment(const std::string& minisig, const std::string& comment);

}  // namespace qv::testing
