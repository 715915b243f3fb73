/*
 * Stores one JSON value encrypted under a fixed passphrase, or under a random one kept in a key
 * file beside it. Writing, removing and conditional replacing hold the data file's lock for their
 * whole run, while reading takes none and so can also be called with the lock held. The free
 * functions at the end build a fresh object for the standard file on each call.
 */
#include "services/user_info.h"

#include "core/fs.h"
#include "core/user_file.h"
#include "security/encrypted_text.h"
#include "services/account_service.h"

namespace qv {

namespace {

// A key file ending in a newline fails both tests: it is one byte too long, and 0x0A lies below
// 0x20. The next write then puts a new key in its place.
bool is_usable_passphrase(const std::string& p) {
  if (p.size() != kPassphraseLength) return false;
  for (unsigned char c : p)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// With the replace handler, invalid UTF-8 inside a string becomes U+FFFD; the default handler
// would make dump throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

UserInfoFile::UserInfoFile(std::filesystem::path file, std::optional<std::string> passphrase)
    : file_(std::move(file)), fixed_passphrase_(std::move(passphrase)) {}

UserInfoFile UserInfoFile::standard() {
  return UserInfoFile(user_file(".quorvane-userinfo"), configured_user_info_passphrase());
}

std::filesystem::path UserInfoFile::key_path() const {
  // += extends the file name itself, giving ".quorvane-userinfo.key"; /= would look for a file
  // inside it.
  std::filesystem::path p = file_;
  p += ".key";
  return p;
}

std::optional<std::string> UserInfoFile::passphrase_for_reading() const {
  if (fixed_passphrase_) return fixed_passphrase_;
  auto key = UserFile(key_path()).read();
  if (!key || !is_usable_passphrase(*key)) return std::nullopt;
  return key;
}

// Called with the data file's lock held, so two writers cannot each create a key and leave data
// encrypted under the one that was overwritten.
Result<std::string> UserInfoFile::passphrase_for_writing() const {
  if (auto p = passphrase_for_reading()) return *p;
  // No usable key yet: whatever file there was cannot be read anyway.
  std::string fresh = random_passphrase();
  // The key is stored before anything is encrypted with it: if this fails, the data file is still
  // untouched.
  if (auto st = UserFile(key_path()).write(fresh); !st) return st.failure();
  return fresh;
}

std::optional<json> UserInfoFile::read() const {
  auto pass = passphrase_for_reading();
  if (!pass) return std::nullopt;
  auto content = UserFile(file_).read();
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  auto plain = decrypt_text(*content, *pass);
  if (!plain) return std::nullopt;
  return parse_json(*plain);
}

Status UserInfoFile::write_locked(const json& value) const {
  auto pass = passphrase_for_writing();
  if (!pass) return pass.failure();
  return UserFile(file_).write(encrypt_text(compact(value), *pass));
}

Status UserInfoFile::write(const json& value) const {
  const UserFile::Lock held = UserFile(file_).lock();
  return write_locked(value);
}

Status UserInfoFile::remove() const {
  const UserFile file(file_);
  const UserFile::Lock held = file.lock();
  return file.remove();
}

Result<bool> UserInfoFile::replace_if_unchanged(const json& expected, const std::optional<json>& value) const {
  const UserFile file(file_);
  const UserFile::Lock held = file.lock();
  // Compared as parsed JSON, because the encrypted bytes say nothing of equality. A missing or
  // unreadable file matches nothing, so the answer is false even when deletion was asked for.
  auto now = read();
  if (!now || *now != expected) return false;
  // write_locked, not write: the lock is already held here, and must stay held from the comparison
  // to the change.
  if (auto st = value ? write_locked(*value) : file.remove(); !st) return st.failure();
  return true;
}

std::optional<json> read_user_info() { return UserInfoFile::standard().read(); }
Status write_user_info(const json& value) { return UserInfoFile::standard().write(value); }
Status delete_user_info() { return UserInfoFile::standard().remove(); }

}  // namespace qv
