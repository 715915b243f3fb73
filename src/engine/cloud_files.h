#pragma once
// Files whose content may live only in a cloud-storage service: the folder
// test, the placeholder test and a local temporary copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv {

// Windows-style attribute bits. Linux reports none, but the decision keeps them
// so it stays one function for every platform.
inline constexpr std::uint32_t kPlaceholderAttributeMask = 0x441000;  // recall on data access / on open, offline
inline constexpr std::uint32_t kReparsePointAttribute = 0x400;
inline constexpr int HYDRATE_ATTEMPTS = 3;
inline constexpr const char* kHydratePrefix = "qv_hydrate_";

// The path lies in a cloud-storage folder, by its text alone.
bool is_cloud_sync_path(const std::string& path);

// An error that says the content cannot be reached right now (a dead sync
// daemon or network mount), judged by meaning rather than by number.
bool is_content_unreachable_error(int err);

// What the placeholder decision looks at.
struct PlaceholderFacts {
  bool metadata_readable = true;
  std::uint32_t attributes = 0;
  bool in_sync_path = false;
  // The errno of a failed open or one-byte read (0: a failure with no OS code);
  // none when the byte was read (or the file is empty).
  std::optional<int> read_error;
};
bool decide_cloud_placeholder(const PlaceholderFacts& facts);

// Gathers the facts from the file system; reads at most one byte. The folder test
// is made only where the decision looks at it (metadata or content unreadable).
PlaceholderFacts probe_placeholder(const std::string& path);
bool is_cloud_placeholder(const std::string& path);

struct HydrateResult {
  bool success = false;
  std::string temp_path;
  std::string error;
  json to_json() const;  // {success, tempPath} or {error, success}
};

// Copies `src` into `dst`, which must not exist yet (no file or link is reused);
// created 0600. A partial copy is removed. The error is the OS text.
Status copy_into_new_file(const std::string& src, const std::string& dst);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Copies the file into a new, exclusively created file in the temp folder,
// trying HYDRATE_ATTEMPTS times with waits of 0.8 s and 1.6 s in between.
HydrateResult hydrate_cloud_file(const std::string& path, const Sleeper& sleep = {});

// Removes `path` only when it is one of our own hydrated copies in the temp
// folder (a regular file of ours, named with the hydrate prefix); true when removed.
bool remove_hydrated_copy(const std::string& path);

}  // namespace qv
