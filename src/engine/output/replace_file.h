#pragma once
// Moving a finished work file onto its final path without ever losing the old file.
#include <filesystem>
#include <functional>

#include "core/result.h"

namespace qv {

// Moves `work` onto `final_path`, replacing a file there. Equal paths succeed untouched. First a
// rename (atomic); when that fails, the work file is copied to a fresh name beside the target,
// synced and renamed onto it. The target is never removed before its replacement is in place.
// The moved file keeps the permission bits the work file has. The error is the fallback's.
Status replace_file(const std::filesystem::path& work, const std::filesystem::path& final_path);

// Copies `source` over `target` through a work file beside the target and a rename; the copy
// takes the source's permission bits.
Status copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Test seam: the system calls the delivery of outputs leans on.
struct ReplaceOps {
  std::function<int(const char* from, const char* to)> rename;            // 0 or -1 with errno
  std::function<int(const char* from, const char* to)> rename_noreplace;  // fails with EEXIST on a taken name
  std::function<int(const char* path, int flags, unsigned mode)> open;    // fd or -1 with errno
  std::function<int(int fd)> fsync;                                       // 0 or -1 with errno
};
ReplaceOps& replace_ops();  // the ops in use
void reset_replace_ops();   // back to the system calls

}  // namespace qv
