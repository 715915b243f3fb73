#pragma once
// A file-system watch on one folder (or file), optionally with its whole subtree,
// built on inotify. Results come from a reader thread of the watch's own and go
// into a sink, in the order the system reported them.
//
// With a subtree, every folder below the root has a watch of its own: a folder
// that appears later (created, or moved in) is watched at once and scanned, and
// what the scan finds is reported as created, so files that came in with the
// folder are seen. A folder renamed inside the tree keeps its watches (the two
// halves of a move are paired by their cookie); one moved out of the tree loses them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qv {

enum class FsEventKind { Created, Modified, Removed, Accessed, Other };

// Modified: Data (written), Metadata (attributes), Name (either half of a rename or move).
// Accessed: CloseWrite (a writer closed the file).
enum class FsEventDetail { None, Data, Metadata, Name, CloseWrite };

// How the watched root itself ended: from then on nothing at its path is watched.
enum class FsRootEnd { None, Deleted, Moved, Unmounted };

struct FsEvent {
  FsEventKind kind = FsEventKind::Other;
  FsEventDetail detail = FsEventDetail::None;
  std::vector<std::filesystem::path> paths;
  bool is_dir = false;                   // as the system reported it
  FsRootEnd root_end = FsRootEnd::None;  // set on the root's own end (a Removed or Other event)
};

// The kind of the error delivered for a folder below the root that could not be watched
// because the system's limit of watches is reached.
inline constexpr const char* kWatchLimitErrorKind = "Watch limit";

struct FsWatchError {
  std::string kind;  // "Io", "Queue overflow", kWatchLimitErrorKind, ...
  std::string message;
  std::vector<std::filesystem::path> paths;
  // "<kind>: <message> about [<paths>]"
  std::string describe() const;
};

using FsWatchResult = std::variant<FsEvent, FsWatchError>;
using FsWatchSink = std::function<void(FsWatchResult)>;

class DirWatcher {
 public:
  // Sets up inotify and starts the reader thread. `sink` is called on that
  // thread only, and released when the watcher is destroyed.
  static Result<std::unique_ptr<DirWatcher>> create(FsWatchSink sink);
  // Ends the watch: stops and joins the reader thread, removes every watch,
  // then drops the sink.
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches `root` (links followed), with every folder below it when `recursive`.
  // Folders below the root that cannot be watched are skipped and counted; one that comes
  // later and cannot be watched for the system's limit is also delivered as an error.
  Result<void> watch(const std::filesystem::path& root, bool recursive);

  // The folders below the root that are not watched, and the system's reason for the last
  // refusal (an errno value; ENOSPC when the limit of watches is reached).
  struct Gaps {
    std::size_t folders = 0;
    int last_error = 0;
  };
  Gaps gaps() const;
  // Folders watched now.
  std::size_t watched_folders() const;

 private:
  struct Impl;
  explicit DirWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "the system's limit of inotify watches is reached (fs.inotify.max_user_watches = N)"
std::string watch_limit_text();

// Test seam: the call that adds one inotify watch (null restores the real one).
using InotifyAddWatchFn = int (*)(int fd, const char* path, std::uint32_t mask);
void set_inotify_add_watch_for_tests(InotifyAddWatchFn fn);

}  // namespace qv
