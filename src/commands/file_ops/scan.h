#pragma once
// Scanning: turns dropped or picked files and folders into a flat list of
// media files for the page's queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace qv {

struct ScannedFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> relative_path;
  std::optional<std::string> source_folder;
  std::optional<std::string> full_source_path;

  // The six keys in their fixed order: name, path, size, relativePath, sourceFolder, fullSourcePath.
  ordered_json to_json() const;
  bool operator==(const ScannedFile&) const = default;
};

// The scans' name and extension tests ("._" files, our work files and non-media extensions fail).
bool passes_media_tests(const std::string& file_name);

// Names in the order a file manager shows them: without regard to ASCII case, runs of digits by
// their value (img_2 before img_10); names equal so are ordered by their bytes.
bool natural_name_less(std::string_view a, std::string_view b);
// Paths below one folder ('/'-separated) in the walk's order: a folder's own files in name order,
// then its subfolders in name order, each walked the same way.
bool scan_order_less(std::string_view a, std::string_view b);

// Depth-first walk in scan order (see above); links below the root are neither followed
// nor reported; unreadable entries are skipped.
std::vector<ScannedFile> walk_media_folder(const std::string& folder, bool include_subfolders);

std::vector<ScannedFile> scan_paths(const std::vector<std::string>& paths, bool include_subfolders);

ordered_json scanned_files_json(const std::vector<ScannedFile>& files);

namespace cmd {
CommandOutcome scan_dropped_paths(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
