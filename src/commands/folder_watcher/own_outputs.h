#pragma once
// What the watchers wrote and what they compressed, kept in one per-user record so that a
// restart forgets neither.
//
// The outputs: no watcher ever takes one for a new file, however late it is touched (a sync
// client, a backup tool) and whatever its name. Each is known by its identity (device and inode)
// and by its path, with the size it was written with; a file at either whose size is another was
// written anew since, and is a new file.
//
// The sources (compressed beside, not in place): each by its path, with its identity, size,
// modification time and a digest of its content. A change of its attributes alone (a touch, a
// chmod, an indexer's extended attribute) or the same bytes put in its place is no new content,
// so it is not compressed again.
//
// The record is one line per file, appended to, or written whole beside and renamed into place;
// never through a link it did not make (a link at its name is replaced, and the file it leads to
// stays as it is). A record that cannot be read is not written over.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// In the home folder.
inline constexpr std::string_view kOwnOutputsFileName = ".quorvane-watch-outputs";
// Files kept at most; the oldest go first.
inline constexpr std::size_t kOwnOutputsMax = 200000;

// Records the output now at `path` (as the file system has it); nothing when it cannot be read.
void remember_own_output(const std::filesystem::path& path);
// Whether the file at `path`, whose status (links followed) is `st`, is an output a watcher wrote.
bool is_own_output(const std::filesystem::path& path, const struct stat& st);
bool is_own_output(const std::filesystem::path& path);

// Records that a watcher compressed the file at `path` whose status was `st` and whose content
// has the digest `digest` (content_digest).
void remember_compressed_source(const std::filesystem::path& path, const struct stat& st, const std::string& digest);
// Whether the file at `path` (status `st`) is a source a watcher compressed that is still the same
// file, of the same size and modification time: only its attributes changed since.
bool is_unchanged_source(const std::filesystem::path& path, const struct stat& st);
// The digest recorded for the source at `path` when it was compressed at `size` bytes; none when
// it was never compressed, or at another size.
std::optional<std::string> compressed_source_digest(const std::filesystem::path& path, std::uint64_t size);
// The digest of a file's bytes (SHA-256, hex); none when it cannot be read.
std::optional<std::string> content_digest(const std::filesystem::path& path);

// What keeps the record from being read or written now, as the watchers' status says it; none
// while all is well. A record in trouble is tried again here, every few seconds at most.
std::optional<std::string> own_outputs_trouble();
inline constexpr const char* kRecordUnreadableText = "The record of the watchers' outputs cannot be read: ";
inline constexpr const char* kRecordUnwritableText = "The record of the watchers' outputs cannot be written: ";

}  // namespace qv
