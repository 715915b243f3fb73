#pragma once
// Moving a finished work file onto its final path without ever losing the old file.
#include <filesystem>
#include <functional>

#include "core/result.h"

namespace qv {

// Moves `work` onto `final_path`. Equal paths succeed untouched. First a rename
// (atomic, replaces a file there); when that fails, the work file is copied to a
// fresh name beside the target, synced and renamed onto it. The target is never
// removed before its replacement is in place. An existing target's permission
// bits are kept. The error is the fallback's.
Status replace_file(const std::filesystem::path& work, const std::filesystem::path& final_path);

// Copies `source` over `target` through a work file beside the target and a rename.
Status copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Test seam: the system calls replace_file and copy_file_replacing lean on.
struct ReplaceOps {
  std::function<int(const char* from, const char* to)> rename;          // 0 or -1 with errno
  std::function<int(const char* path, int flags, unsigned mode)> open;  // fd or -1 with errno
};
ReplaceOps& replace_ops();  // the ops in use
void reset_replace_ops();   // back to the system calls

}  // namespace qv
