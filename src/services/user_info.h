#pragma once
// The signed-in user's stored record: one JSON value, encrypted, in
// ~/.quorvane-userinfo. A file that cannot be read, decrypted or parsed means
// nobody is signed in. Writers go through a work file renamed into place under
// an in-process lock and an flock, so a reader never meets a partial file.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv {

class UserInfoFile {
 public:
  // `passphrase`: a fixed one set by the build; none: a random one per user,
  // created on the first write and kept 0600 in "<file>.key".
  UserInfoFile(std::filesystem::path file, std::optional<std::string> passphrase);
  // ~/.quorvane-userinfo (./ without a home folder) under the build's passphrase.
  static UserInfoFile standard();

  const std::filesystem::path& path() const { return file_; }
  std::filesystem::path key_path() const;

  // The stored value, of whatever JSON type; none for any failure, silently.
  std::optional<json> read() const;
  // Replaces the content with the encrypted compact JSON of `value` (0600).
  // The error is the operating system's description of the failed step.
  Status write(const json& value) const;
  // Deletes the file; a missing file is not an error.
  Status remove() const;
  // Writes `value`, or deletes the file when `value` is none, only while the file
  // still holds `expected`: a sign-in or sign-out made meanwhile is never undone.
  // Answers whether the file was changed.
  Result<bool> replace_if_unchanged(const json& expected, const std::optional<json>& value) const;

 private:
  std::optional<std::string> passphrase_for_reading() const;
  Result<std::string> passphrase_for_writing() const;
  Status write_locked(const json& value) const;

  std::filesystem::path file_;
  std::optional<std::string> fixed_passphrase_;
};

// The standard file's operations.
std::optional<json> read_user_info();
Status write_user_info(const json& value);
Status delete_user_info();

}  // namespace qv
