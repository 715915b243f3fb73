#pragma once
// The work files this process has under way, so that an orderly stop leaves none of them
// behind, and the folders it made work files in, kept in a per-user file so that the next
// start removes what a killed process left there.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/fs.h"

namespace qv {

// The list of folders that held work files, in the home folder.
inline constexpr const char* kWorkFoldersFile = ".quorvane-work-folders.json";
// At most this many folders are kept, the latest first.
inline constexpr std::size_t kMaxWorkFolders = 200;

// A folder this process is about to make a work file in: put on the list before the file is
// made (see remember_work_folders_in), so that a kill right after leaves it listed.
void remember_work_folder(const fs::path& folder);
// A work file this process has just made.
void note_work_file(const fs::path& path);
// Whether `path` is a work file this process noted and has not forgotten.
bool is_noted_work_file(const fs::path& path);
// A work file that took its final name, was removed, or stays as the result.
void forget_work_file(const fs::path& path);
// Removes the noted work files that are still there; answers how many.
std::size_t remove_own_work_files();

// From now on every folder a work file is made in is added to `list_file` (none: no longer).
// The program turns it on; the engine alone remembers nothing.
void remember_work_folders_in(std::optional<fs::path> list_file);
// The folders in `list_file`, latest first; an unreadable list is empty.
std::vector<fs::path> remembered_work_folders(const fs::path& list_file);
// Removes the stale work files (their process gone) in every folder of `list_file`, and drops
// from the list the folders that are gone or hold no work file any more; answers how many were removed.
std::size_t sweep_remembered_work_folders(const fs::path& list_file);

// At the program's start: folders are remembered in the user's list from now on, and the
// listed folders are swept on a thread of their own (a slow share never holds up the start).
void start_work_file_upkeep();

}  // namespace qv
